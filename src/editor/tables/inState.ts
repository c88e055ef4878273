// Tables as they stand in an editor state: where a table's text is, which cell a position is in
// and where a cell's text starts, and table operations and pastes as transactions. The grid
// widget and the table commands both work through these, so both are tested on states alone.
//
// Pure; callable from the editor's thread.

import { syntaxTree } from "@codemirror/language";
import type { EditorState, StateCommand, TransactionSpec } from "@codemirror/state";
import type { SyntaxNode } from "@lezer/common";
import { pasteCells } from "./clipboard";
import { parseTableLines, writeTable, type TableModel } from "./model";
import { applyTableOperation, type Cell, type TableOperationId } from "./operations";

export interface TableBlock {
  /** The table's text: from the start of its header line to the end of its last row. */
  from: number;
  to: number;
  model: TableModel;
}

/** The table whose text starts at `from` (a Table node's start), or null when none does. */
export function tableStartingAt(state: EditorState, from: number): TableBlock | null {
  const table = tableAround(state, from);
  return table !== null && table.from === state.doc.lineAt(from).from ? table : null;
}

/** The table holding position `pos` (at any depth: in a list item or a quote too), or null. */
export function tableAround(state: EditorState, pos: number): TableBlock | null {
  for (const side of [-1, 1] as const) {
    for (let node: SyntaxNode | null = syntaxTree(state).resolveInner(pos, side); node; node = node.parent) {
      if (node.name === "Table") return readTable(state, node.from, node.to);
    }
  }
  return null;
}

function readTable(state: EditorState, from: number, to: number): TableBlock | null {
  const start = state.doc.lineAt(from);
  const end = state.doc.lineAt(to);
  const lines: string[] = [];
  for (let n = start.number; n <= end.number; n++) lines.push(state.doc.line(n).text);
  const model = parseTableLines(lines);
  return model === null ? null : { from: start.from, to: end.to, model };
}

/** The line a model row is written on: the delimiter row sits between the header and the body. */
function lineOfRow(state: EditorState, table: TableBlock, row: number) {
  const first = state.doc.lineAt(table.from).number;
  return state.doc.line(first + (row === 0 ? 0 : row + 1));
}

/** The unescaped bars of a table line, as offsets in it. */
function bars(text: string): number[] {
  const out: number[] = [];
  for (let i = 0; i < text.length; i++) {
    if (text[i] === "\\" && text[i + 1] === "|") i++;
    else if (text[i] === "|") out.push(i);
  }
  return out;
}

/** Where the text of `cell` starts (after its blanks): where the caret goes to edit it. */
export function cellStart(state: EditorState, table: TableBlock, cell: Cell): number {
  const line = lineOfRow(state, table, Math.max(0, Math.min(cell.row, table.model.rows.length - 1)));
  const marks = bars(line.text);
  const leading = line.text.trimStart().startsWith("|") ? 1 : 0;
  // A short row has no text for the later cells: its end stands in for them.
  const before = marks[cell.col - 1 + leading];
  const at = cell.col === 0 && leading === 0 ? /^[ \t]*/.exec(line.text)![0].length : before === undefined ? line.text.length : before + 1;
  let text = at;
  while (text < line.text.length && line.text[text] === " ") text++;
  // An empty cell takes the caret after its first blank, where typing reads naturally.
  const empty = text >= line.text.length || line.text[text] === "|";
  return line.from + (empty ? Math.min(at + 1, text) : text);
}

/** The cell position `pos` is in, within `table`. */
export function cellAt(state: EditorState, table: TableBlock, pos: number): Cell {
  const line = state.doc.lineAt(pos);
  const first = state.doc.lineAt(table.from).number;
  const index = line.number - first;
  // The delimiter row belongs to the header for this purpose.
  const row = index <= 1 ? 0 : index - 1;
  const leading = line.text.trimStart().startsWith("|") ? 1 : 0;
  const col = bars(line.text).filter((b) => b < pos - line.from).length - leading;
  const columns = table.model.aligns.length;
  return { row: Math.min(row, table.model.rows.length - 1), col: Math.max(0, Math.min(col, columns - 1)) };
}

/** A rewritten table as a transaction, with the caret (when asked) at the start of `focus`. */
function rewrite(state: EditorState, table: TableBlock, model: TableModel, focus: Cell, caret: boolean): TransactionSpec {
  const text = writeTable(model);
  const changes = { from: table.from, to: table.to, insert: text };
  if (!caret) return { changes, userEvent: "input.table" };
  const next = state.update({ changes }).state;
  const moved = { from: table.from, to: table.from + text.length, model };
  return { changes, selection: { anchor: cellStart(next, moved, focus) }, userEvent: "input.table", scrollIntoView: true };
}

/**
 * A table operation at `focus` as a transaction and the cell that keeps the focus, or null when
 * the operation is refused there. With `caret`, the caret moves into that cell's text.
 */
export function tableOperation(state: EditorState, table: TableBlock, id: TableOperationId, focus: Cell, caret = false): { spec: TransactionSpec; focus: Cell } | null {
  const result = applyTableOperation(table.model, id, focus);
  if (result === null) return null;
  return { spec: rewrite(state, table, result.model, result.focus, caret), focus: result.focus };
}

/** Cells pasted into `table` from `at` on, as a transaction, or null when the clipboard holds none. */
export function tablePaste(state: EditorState, table: TableBlock, at: Cell, data: { json?: string | null; text?: string | null }): TransactionSpec | null {
  const model = pasteCells(table.model, at, data);
  return model === null ? null : rewrite(state, table, model, at, false);
}

/** The table operation as a state command at the main caret: false where no table is or it is refused. */
export function runTableOperationAtCaret(state: EditorState, id: TableOperationId): TransactionSpec | null {
  const head = state.selection.main.head;
  const table = tableAround(state, head);
  if (table === null) return null;
  return tableOperation(state, table, id, cellAt(state, table, head), true)?.spec ?? null;
}

/** Whether line `n` starts a table. */
function startsTable(state: EditorState, n: number): boolean {
  if (n > state.doc.lines) return false;
  const table = tableAround(state, state.doc.line(n).from);
  return table !== null && table.from === state.doc.line(n).from;
}

const blank = (text: string): boolean => text.trim() === "";

/**
 * Backspace on the blank line between a paragraph and a table: joining them would read the table
 * as the paragraph's text, so the caret moves to the paragraph's end and nothing is deleted.
 */
export const backspaceBesideTable: StateCommand = ({ state, dispatch }) => {
  const { main } = state.selection;
  if (!main.empty || state.selection.ranges.length > 1) return false;
  const line = state.doc.lineAt(main.head);
  if (!blank(line.text) || line.number < 2 || !startsTable(state, line.number + 1)) return false;
  const before = state.doc.line(line.number - 1);
  if (blank(before.text)) return false;
  dispatch(state.update({ selection: { anchor: before.to }, scrollIntoView: true, userEvent: "select" }));
  return true;
};

/** Delete at the end of a paragraph followed by a blank line and a table does nothing, for the same reason. */
export const deleteBesideTable: StateCommand = ({ state }) => {
  const { main } = state.selection;
  if (!main.empty || state.selection.ranges.length > 1) return false;
  const line = state.doc.lineAt(main.head);
  if (main.head !== line.to || blank(line.text) || line.number + 2 > state.doc.lines) return false;
  return blank(state.doc.line(line.number + 1).text) && startsTable(state, line.number + 2);
};
