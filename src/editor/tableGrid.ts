// A table drawn as a grid in live preview and reading view. Cells are selected by pointer or
// arrow keys (Shift extends the selection to a range); row and column handles open menus of the
// table operations (Shift+F10 or the context-menu key opens both for the focused cell); Enter
// or a double click puts the caret into the cell's text, which shows the table as text again.
// Copy and paste work on the selected cells in the three clipboard forms.
//
// The grid holds no state the text does not: every change is a transaction that rewrites the
// table, and the new grid takes the focus where the operation left it.
//
// Callable from the page's thread.

import { WidgetType, type EditorView } from "@codemirror/view";
import { copyCells, TABLE_CLIPBOARD_TYPE, type CellRange } from "./tables/clipboard";
import { parseTableLines, type TableModel } from "./tables/model";
import { TABLE_OPERATIONS, type Cell, type TableOperationId } from "./tables/operations";
import { cellStart, tableOperation, tablePaste, tableStartingAt } from "./tables/inState";
import { openPopupMenu, type PopupMenu } from "./popupMenu";

/** Where the focus goes in the grid drawn after an operation: the table's start and its cell. */
const focusAfter = new WeakMap<EditorView, { from: number; cell: Cell }>();

const BR = /<br\s*\/?>/i;

function fillCell(el: HTMLElement, text: string): void {
  text.split(BR).forEach((part, i) => {
    if (i > 0) el.appendChild(document.createElement("br"));
    if (part !== "") el.appendChild(document.createTextNode(part));
  });
}

function handle(label: string, className: string): HTMLButtonElement {
  const button = document.createElement("button");
  button.type = "button";
  button.className = `cm-table-handle ${className}`;
  button.tabIndex = -1;
  button.setAttribute("aria-label", label);
  button.setAttribute("aria-haspopup", "menu");
  button.appendChild(dots());
  return button;
}

const SVG = "http://www.w3.org/2000/svg";

/**
 * The handle's mark, three dots drawn as a picture. Not the text "⋮": with accessibility on (a
 * screen reader, or WebDriver asking for a label), WebKitGTK's page process aborted as the grid
 * was drawn under a heading with that glyph in it.
 */
function dots(): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 4 14");
  svg.setAttribute("width", "4");
  svg.setAttribute("height", "14");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  for (const cy of [2, 7, 12]) {
    const dot = document.createElementNS(SVG, "circle");
    dot.setAttribute("cx", "2");
    dot.setAttribute("cy", String(cy));
    dot.setAttribute("r", "1.4");
    dot.setAttribute("fill", "currentColor");
    svg.appendChild(dot);
  }
  return svg;
}

export class TableGrid extends WidgetType {
  constructor(
    readonly source: string,
    readonly readOnly: boolean,
  ) {
    super();
  }

  override eq(other: TableGrid): boolean {
    return other.source === this.source && other.readOnly === this.readOnly;
  }

  override ignoreEvent(): boolean {
    return true;
  }

  toDOM(view: EditorView): HTMLElement {
    const model = parseTableLines(this.source.split("\n"));
    const wrap = document.createElement("div");
    wrap.className = "cm-table-wrap";
    if (model === null) return wrap;
    new GridControl(view, wrap, model, this.readOnly);
    return wrap;
  }
}

class GridControl {
  private readonly cells: HTMLTableCellElement[][] = [];
  private anchor: Cell = { row: 0, col: 0 };
  private focus: Cell = { row: 0, col: 0 };
  private menu: PopupMenu | null = null;

  constructor(
    private readonly view: EditorView,
    private readonly wrap: HTMLElement,
    private readonly model: TableModel,
    private readonly readOnly: boolean,
  ) {
    const table = document.createElement("table");
    table.className = "cm-table-grid";
    table.setAttribute("role", "grid");
    table.setAttribute("aria-label", "Table");
    if (readOnly) table.setAttribute("aria-readonly", "true");
    const head = document.createElement("thead");
    const body = document.createElement("tbody");
    if (!readOnly) head.appendChild(this.columnHandles());
    model.rows.forEach((row, r) => {
      const tr = document.createElement("tr");
      if (!readOnly) {
        const cell = document.createElement("td");
        cell.className = "cm-table-handle-cell";
        const button = handle(`Row ${r + 1} actions`, "cm-table-row-handle");
        button.addEventListener("click", () => this.openMenu(button, "row", { row: r, col: this.focus.col }));
        cell.appendChild(button);
        tr.appendChild(cell);
      }
      const cells = row.map((text, c) => {
        const cell = document.createElement(r === 0 ? "th" : "td");
        cell.className = "cm-table-cell";
        cell.tabIndex = r === 0 && c === 0 ? 0 : -1;
        const align = model.aligns[c];
        if (align !== undefined && align !== "default") cell.style.textAlign = align;
        fillCell(cell, text);
        cell.addEventListener("mousedown", (event) => {
          if (event.button !== 0) return;
          event.preventDefault();
          this.select({ row: r, col: c }, event.shiftKey);
        });
        cell.addEventListener("dblclick", () => this.edit({ row: r, col: c }));
        tr.appendChild(cell);
        return cell;
      });
      this.cells.push(cells);
      (r === 0 ? head : body).appendChild(tr);
    });
    table.append(head, body);
    // A wide table scrolls by itself; its menus hang outside that scroller, never clipped by it.
    const scroller = document.createElement("div");
    scroller.className = "cm-table-scroll";
    scroller.appendChild(table);
    wrap.appendChild(scroller);
    wrap.addEventListener("keydown", (event) => this.key(event));
    wrap.addEventListener("copy", (event) => this.copy(event));
    wrap.addEventListener("paste", (event) => this.paste(event));
    this.paint();
    // The grid drawn after an operation takes the focus where the operation left it.
    requestAnimationFrame(() => {
      const wanted = focusAfter.get(view);
      if (wanted === undefined || !wrap.isConnected || view.posAtDOM(wrap) !== wanted.from) return;
      focusAfter.delete(view);
      this.select(wanted.cell, false);
    });
  }

  private columnHandles(): HTMLTableRowElement {
    const tr = document.createElement("tr");
    tr.className = "cm-table-column-handles";
    tr.appendChild(document.createElement("td"));
    this.model.aligns.forEach((_, c) => {
      const cell = document.createElement("td");
      const button = handle(`Column ${c + 1} actions`, "cm-table-column-handle");
      button.addEventListener("click", () => this.openMenu(button, "col", { row: this.focus.row, col: c }));
      cell.appendChild(button);
      tr.appendChild(cell);
    });
    return tr;
  }

  private range(): CellRange {
    return { from: this.anchor, to: this.focus };
  }

  private paint(): void {
    const top = Math.min(this.anchor.row, this.focus.row);
    const bottom = Math.max(this.anchor.row, this.focus.row);
    const left = Math.min(this.anchor.col, this.focus.col);
    const right = Math.max(this.anchor.col, this.focus.col);
    const multiple = top !== bottom || left !== right;
    this.cells.forEach((row, r) =>
      row.forEach((cell, c) => {
        const inside = r >= top && r <= bottom && c >= left && c <= right;
        cell.classList.toggle("cm-table-selected", inside && multiple);
        cell.setAttribute("aria-selected", String(inside));
        cell.tabIndex = r === this.focus.row && c === this.focus.col ? 0 : -1;
      }),
    );
  }

  private select(cell: Cell, extend: boolean): void {
    const row = Math.max(0, Math.min(cell.row, this.cells.length - 1));
    const col = Math.max(0, Math.min(cell.col, (this.cells[row]?.length ?? 1) - 1));
    this.focus = { row, col };
    if (!extend) this.anchor = this.focus;
    this.paint();
    const el = this.cells[row]?.[col];
    if (el === undefined) return;
    el.focus();
    // Copy and paste go to the element holding the document's selection: hold it in the cell.
    window.getSelection()?.selectAllChildren(el);
  }

  private block() {
    return tableStartingAt(this.view.state, this.view.posAtDOM(this.wrap));
  }

  private edit(cell: Cell): void {
    if (this.readOnly) return;
    const table = this.block();
    if (table === null) return;
    this.view.focus();
    this.view.dispatch({ selection: { anchor: cellStart(this.view.state, table, cell) }, scrollIntoView: true });
  }

  private run(id: TableOperationId, at: Cell): void {
    const table = this.block();
    if (table === null) return;
    const result = tableOperation(this.view.state, table, id, at);
    if (result === null) return;
    focusAfter.set(this.view, { from: table.from, cell: result.focus });
    this.view.dispatch(result.spec);
  }

  private key(event: KeyboardEvent): void {
    if (this.menu !== null && this.menu.element.contains(event.target as Node)) return;
    const { row, col } = this.focus;
    const moves: Record<string, Cell> = {
      ArrowUp: { row: row - 1, col },
      ArrowDown: { row: row + 1, col },
      ArrowLeft: { row, col: col - 1 },
      ArrowRight: { row, col: col + 1 },
      Home: { row, col: 0 },
      End: { row, col: this.model.aligns.length - 1 },
    };
    const move = moves[event.key];
    if (move !== undefined && !event.altKey && !event.ctrlKey && !event.metaKey) {
      this.select(move, event.shiftKey);
    } else if ((event.key === "Enter" || event.key === "F2") && !event.shiftKey) {
      this.edit(this.focus);
    } else if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      const cell = this.cells[row]?.[col];
      if (cell !== undefined) this.openMenu(cell, "both", this.focus);
    } else if (event.key === "Escape") {
      this.view.focus();
    } else return;
    event.preventDefault();
    event.stopPropagation();
  }

  private copy(event: ClipboardEvent): void {
    if (event.clipboardData === null) return;
    const copied = copyCells(this.model, this.range());
    event.clipboardData.setData("text/plain", copied.text);
    event.clipboardData.setData("text/html", copied.html);
    event.clipboardData.setData(TABLE_CLIPBOARD_TYPE, copied.json);
    event.preventDefault();
    event.stopPropagation();
  }

  private paste(event: ClipboardEvent): void {
    event.preventDefault();
    event.stopPropagation();
    if (this.readOnly || event.clipboardData === null) return;
    const table = this.block();
    if (table === null) return;
    const at = { row: Math.min(this.anchor.row, this.focus.row), col: Math.min(this.anchor.col, this.focus.col) };
    const spec = tablePaste(this.view.state, table, at, { json: event.clipboardData.getData(TABLE_CLIPBOARD_TYPE), text: event.clipboardData.getData("text/plain") });
    if (spec === null) return;
    focusAfter.set(this.view, { from: table.from, cell: at });
    this.view.dispatch(spec);
  }

  private openMenu(opener: HTMLElement, which: "row" | "col" | "both", at: Cell): void {
    if (this.readOnly) return;
    this.menu?.close();
    const label = which === "col" ? `Column ${at.col + 1}` : which === "row" ? `Row ${at.row + 1}` : "Table";
    const items = TABLE_OPERATIONS.filter((op) => which === "both" || op.id.startsWith(which + "-")).map((op) => ({ label: op.label, run: () => this.run(op.id, at) }));
    this.menu = openPopupMenu(this.wrap, opener, label, items, (byKey) => {
      this.menu = null;
      if (byKey) this.select(this.focus, false);
    });
  }
}
