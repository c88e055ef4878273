// What live preview and reading view draw in place of Markdown: task boxes that toggle, rules,
// mathematics, callouts, table grids and safe HTML, plus the line classes headings, quotes and code blocks
// are styled by. Lines the caret is on show their source instead (live preview only).
//
// Inline pieces come from a view plugin over the visible ranges; blocks that replace several
// lines come from a state field, as CodeMirror requires, found among the top-level blocks only.
//
// Callable from the page's thread.

import { syntaxTree } from "@codemirror/language";
import { StateField, type EditorState, type Extension, type Range, type Transaction } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, WidgetType, type DecorationSet } from "@codemirror/view";
import { IterMode, type Tree } from "@lezer/common";
import { nextReading, readAllBlocks, stepOf, type BlockReading } from "./changedBlocks";
import { frontmatterLength } from "./guards";
import { drawnInView, revealedLines, type PreviewMode } from "./livePreview";
import { renderMath } from "./math";
import { safeHtml } from "./safeHtml";
import { TableGrid } from "./tableGrid";

// A box's place is looked up when it is toggled: its decoration is moved with the text typed
// before it, not drawn again.
class TaskBox extends WidgetType {
  constructor(
    readonly checked: boolean,
    readonly readOnly: boolean,
  ) {
    super();
  }
  override eq(other: TaskBox): boolean {
    return other.checked === this.checked && other.readOnly === this.readOnly;
  }
  toDOM(view: EditorView): HTMLElement {
    const box = document.createElement("input");
    box.type = "checkbox";
    box.className = "cm-task-box";
    box.checked = this.checked;
    box.disabled = this.readOnly;
    box.setAttribute("aria-label", this.checked ? "Completed task" : "Task");
    box.addEventListener("mousedown", (event) => event.preventDefault());
    box.addEventListener("change", () => {
      const at = view.posAtDOM(box);
      // The box stands for "[ ]" or "[x]": only such a marker is toggled.
      if (!/^\[[ xX]\]$/.test(view.state.doc.sliceString(at, at + 3))) return;
      view.dispatch({ changes: { from: at + 1, to: at + 2, insert: this.checked ? " " : "x" }, userEvent: "input.toggle" });
    });
    return box;
  }
  // A focused box's keys are its own (Space toggles it, Tab moves on): the editor's keymap would
  // take Tab and indent the text at the caret, keeping the focus on the box.
  override ignoreEvent(event: Event): boolean {
    return event.type.startsWith("key");
  }
}

class MathWidget extends WidgetType {
  constructor(
    readonly tex: string,
    readonly display: boolean,
  ) {
    super();
  }
  override eq(other: MathWidget): boolean {
    return other.tex === this.tex && other.display === this.display;
  }
  toDOM(view: EditorView): HTMLElement {
    const el = document.createElement(this.display ? "div" : "span");
    el.className = this.display ? "cm-math-block" : "cm-math-inline";
    renderMath(this.tex, el, this.display, () => {
      if (view.dom.isConnected) view.requestMeasure();
    });
    return el;
  }
}

class HtmlWidget extends WidgetType {
  constructor(
    readonly html: string,
    readonly block: boolean,
  ) {
    super();
  }
  override eq(other: HtmlWidget): boolean {
    return other.html === this.html && other.block === this.block;
  }
  toDOM(): HTMLElement {
    const el = document.createElement(this.block ? "div" : "span");
    el.className = this.block ? "cm-html-block" : "cm-html-inline";
    el.appendChild(safeHtml(this.html));
    return el;
  }
}

/** A callout's title: the written one, else its type with "-" read as blanks and a capital first letter. */
export function calloutTitle(type: string, written: string): string {
  const title = written.trim();
  if (title !== "") return title;
  const words = type.replace(/-/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

const CALLOUT_HEAD = /^>\s*\[!([A-Za-z0-9_-]+)\]([+-])?[ \t]*(.*)$/;

/** A top-level quote read as a callout: its type, title, fold state and body lines; null when it is no callout. */
export function readCallout(text: string): { type: string; title: string; foldable: boolean; open: boolean; body: string[] } | null {
  const lines = text.split("\n");
  const head = CALLOUT_HEAD.exec(lines[0] ?? "");
  if (head === null) return null;
  const type = (head[1] as string).toLowerCase();
  return {
    type,
    title: calloutTitle(type, head[3] ?? ""),
    foldable: head[2] !== undefined,
    open: head[2] !== "-",
    body: lines.slice(1).map((l) => l.replace(/^>\s?/, "")),
  };
}

class CalloutWidget extends WidgetType {
  constructor(readonly source: string) {
    super();
  }
  override eq(other: CalloutWidget): boolean {
    return other.source === this.source;
  }
  toDOM(): HTMLElement {
    const callout = readCallout(this.source);
    const box = document.createElement("div");
    if (callout === null) return box;
    box.className = `cm-callout cm-callout-${callout.type}`;
    const title = document.createElement(callout.foldable ? "button" : "div");
    title.className = "cm-callout-title";
    title.textContent = callout.title;
    const body = document.createElement("div");
    body.className = "cm-callout-body";
    for (const line of callout.body) {
      const task = /^\s*[-*+] \[([ xX])\] (.*)$/.exec(line);
      const row = document.createElement("div");
      if (task) {
        const check = document.createElement("input");
        check.type = "checkbox";
        check.disabled = true;
        check.checked = task[1] !== " ";
        check.setAttribute("aria-label", task[2] ?? "Task");
        row.append(check, " ", task[2] ?? "");
      } else row.textContent = line;
      body.appendChild(row);
    }
    const hasText = callout.body.some((l) => l.trim() !== "");
    body.hidden = !hasText || !callout.open;
    if (callout.foldable) {
      title.setAttribute("aria-expanded", String(callout.open));
      title.addEventListener("click", () => {
        const open = title.getAttribute("aria-expanded") !== "true";
        title.setAttribute("aria-expanded", String(open));
        body.hidden = !hasText || !open;
      });
    }
    box.append(title, body);
    return box;
  }
  override ignoreEvent(): boolean {
    return true;
  }
}

// ---- Inline pieces and line classes -----------------------------------------------------

/**
 * The inline pieces and line classes starting in [from, to), as the parse `tree` gives them:
 * a pure function of the state, read by the view for the part it shows.
 */
export function inlineDecorations(state: EditorState, mode: PreviewMode, from = 0, to = state.doc.length + 1, tree: Tree = syntaxTree(state)): Range<Decoration>[] {
  const active = revealedLines(state, mode);
  const out: Range<Decoration>[] = [];
  const add = (range: Range<Decoration>) => {
    if (range.from >= from && range.from < to) out.push(range);
  };
  /** A line class on each line of [start, end] that starts in [from, to). */
  const lines = (cls: Decoration, start: number, end: number) => {
    for (let pos = Math.max(start, from); pos <= end && pos < to; ) {
      const l = state.doc.lineAt(pos);
      add(cls.range(l.from));
      pos = l.to + 1;
    }
  };
  // The front matter has its own styling; its fences are no rules and its lines no headings.
  const frontmatterEnd = frontmatterLength(state.doc);
  tree.iterate({
    from,
    to,
    // HTML and code parsed in their own languages draw nothing of their own.
    mode: IterMode.IgnoreMounts,
    enter: (node) => {
      if (node.to <= frontmatterEnd) return false;
      switch (node.name) {
        case "ATXHeading1":
        case "ATXHeading2":
        case "ATXHeading3":
        case "ATXHeading4":
        case "ATXHeading5":
        case "ATXHeading6":
          add(HEADING_LINES[Number(node.name.slice(-1)) - 1]!.range(state.doc.lineAt(node.from).from));
          return undefined;
        case "Blockquote":
          lines(QUOTE_LINE, node.from, node.to);
          return undefined;
        case "FencedCode":
        case "QuotedCode":
          lines(CODE_LINE, node.from, node.to);
          return false;
        case "HorizontalRule":
          add(RULE_LINE.range(state.doc.lineAt(node.from).from));
          if (!active(node.from, node.to)) add(HIDE.range(node.from, node.to));
          return false;
        case "TaskMarker": {
          const checked = /\[[xX]\]/.test(state.doc.sliceString(node.from, node.to));
          if (checked) add(DONE_LINE.range(state.doc.lineAt(node.from).from));
          if (mode !== "source" && !active(node.from, node.to)) add(Decoration.replace({ widget: new TaskBox(checked, mode === "reading") }).range(node.from, node.to));
          return false;
        }
        case "InlineMath":
          if (mode !== "source" && !active(node.from, node.to)) {
            const text = node.node.getChild("MathText");
            add(Decoration.replace({ widget: new MathWidget(text ? state.doc.sliceString(text.from, text.to) : "", false) }).range(node.from, node.to));
          }
          return false;
        case "HTMLElement":
          if (mode !== "source" && !active(node.from, node.to)) add(Decoration.replace({ widget: new HtmlWidget(state.doc.sliceString(node.from, node.to), false) }).range(node.from, node.to));
          return false;
        case "Comment":
          add((mode === "reading" ? HIDE : COMMENT_MARK).range(node.from, node.to));
          return false;
        case "Highlight":
          add(HIGHLIGHT_MARK.range(node.from, node.to));
          return undefined;
        case "InlineCode":
          add(INLINE_CODE_MARK.range(node.from, node.to));
          return undefined;
        default:
          return undefined;
      }
    },
  });
  return out;
}

const HEADING_LINES = [1, 2, 3, 4, 5, 6].map((level) => Decoration.line({ class: `cm-heading cm-heading-${level}` }));
const QUOTE_LINE = Decoration.line({ class: "cm-quote" });
const CODE_LINE = Decoration.line({ class: "cm-codeblock" });
const RULE_LINE = Decoration.line({ class: "cm-rule" });
const DONE_LINE = Decoration.line({ class: "cm-task-done" });
const HIDE = Decoration.replace({});
const COMMENT_MARK = Decoration.mark({ class: "cm-comment" });
const HIGHLIGHT_MARK = Decoration.mark({ class: "cm-highlight" });
const INLINE_CODE_MARK = Decoration.mark({ class: "cm-inline-code" });

// ---- Blocks that replace lines ----------------------------------------------------------

const BLOCK_KINDS = new Set(["DisplayMath", "Blockquote", "Table", "HTMLBlock"]);

/** The decorations of the blocks drawn as widgets among the top-level blocks of `tree` starting in [from, to). */
function blockDecorationsIn(state: EditorState, tree: Tree, mode: PreviewMode, from: number, to: number): Range<Decoration>[] {
  const out: Range<Decoration>[] = [];
  if (mode === "source") return out;
  const active = revealedLines(state, mode);
  const frontmatterEnd = frontmatterLength(state.doc);
  for (let child = tree.topNode.childAfter(Math.max(0, from - 1)); child !== null && child.from < to; child = child.nextSibling) {
    if (child.from < from || !BLOCK_KINDS.has(child.name) || child.to <= frontmatterEnd || active(child.from, child.to)) continue;
    // A quote is a callout only when its first line says so: most quotes are read no further.
    if (child.name === "Blockquote" && !CALLOUT_HEAD.test(state.doc.lineAt(child.from).text)) continue;
    const text = state.doc.sliceString(child.from, child.to);
    const widget =
      child.name === "DisplayMath"
        ? new MathWidget(mathBody(state, child.getChild("MathText")), true)
        : child.name === "Blockquote"
          ? new CalloutWidget(text)
          : child.name === "Table"
            ? new TableGrid(text, mode === "reading")
            : new HtmlWidget(text, true);
    out.push(Decoration.replace({ widget, block: true }).range(child.from, child.to));
  }
  return out;
}

/** Every block decoration of the note, read afresh from its whole parse. */
export function blockDecorations(state: EditorState, mode: PreviewMode, tree: Tree = syntaxTree(state)): DecorationSet {
  return Decoration.set(blockDecorationsIn(state, tree, mode, 0, state.doc.length + 1));
}

/** The block decorations of a new editor, and what they were read from. */
export function initialBlocks(state: EditorState, mode: PreviewMode, tree: Tree = syntaxTree(state)): BlockReading {
  return readAllBlocks(state.doc.length, tree, (t, from, to) => blockDecorationsIn(state, t, mode, from, to), (ranges) => Decoration.set(ranges));
}

/**
 * The block decorations after a transaction (`tree` is its state's parse): those of blocks it
 * cannot have changed are moved along with the text, and only the blocks the change, a new parse
 * or the selection's lines reach are read again. A long note pays per key for the blocks near
 * the caret, not for all, also when the parse falls behind and catches up.
 */
export function nextBlocks(value: BlockReading, tr: Transaction, mode: PreviewMode, tree: Tree = syntaxTree(tr.state)): BlockReading {
  if (mode === "source") return value;
  if (!tr.docChanged && tr.selection === undefined && tree === value.tree) return value;
  // A front matter that grew or shrank changes which blocks are drawn from the top.
  if (frontmatterLength(tr.startState.doc) !== frontmatterLength(tr.state.doc)) return initialBlocks(tr.state, mode, tree);
  return nextReading(value, stepOf(tr), tree, (t, from, to) => blockDecorationsIn(tr.state, t, mode, from, to));
}

function mathBody(state: EditorState, body: { from: number; to: number } | null): string {
  return body ? state.doc.sliceString(body.from, body.to).trim() : "";
}

/** Widgets and line classes for the given mode. */
export function previewWidgets(mode: PreviewMode): Extension {
  const blocks = StateField.define<BlockReading>({
    create: (state) => initialBlocks(state, mode),
    update: (value, tr) => nextBlocks(value, tr, mode),
    provide: (field) => EditorView.decorations.from(field, (value) => value.decorations),
  });
  const inline = ViewPlugin.fromClass(
    drawnInView((state, tree, from, to) => inlineDecorations(state, mode, from, to, tree)),
    { decorations: (plugin) => plugin.decorations },
  );
  return [blocks, inline];
}
