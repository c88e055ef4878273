// Inline formatting as state commands: bold, italic, strikethrough, highlight and inline code
// toggled on each line of one selection, links, inline math and comments, and clear formatting.
// Tables and code are never formatted; list, quote, heading and task markers stay outside.
//
// Pure; callable from the editor's thread.

import { syntaxTree } from "@codemirror/language";
import { EditorSelection, type ChangeSpec, type EditorState, type SelectionRange, type StateCommand } from "@codemirror/state";

export type InlineKind = "bold" | "italic" | "strikethrough" | "highlight" | "code";

const DELIMITER: Readonly<Record<InlineKind, string>> = { bold: "**", italic: "*", strikethrough: "~~", highlight: "==", code: "`" };
const SPAN_NODE: Readonly<Record<InlineKind, string>> = { bold: "StrongEmphasis", italic: "Emphasis", strikethrough: "Strikethrough", highlight: "Highlight", code: "InlineCode" };
const NEVER_FORMATTED = new Set(["Table", "FencedCode", "CodeBlock", "QuotedCode", "DisplayMath", "InlineMath", "HTMLBlock"]);
const LINE_MARKERS = /^[ \t]*(?:(?:>[ \t]?)+)?(?:#{1,6}[ \t]+)?(?:(?:[-*+]|\d{1,9}[.)])[ \t]+)?(?:\[[ xX]\][ \t]+)?/;

function insideUnformattable(state: EditorState, pos: number): boolean {
  for (let node = syntaxTree(state).resolveInner(pos, 1) as ReturnType<ReturnType<typeof syntaxTree>["resolveInner"]> | null; node; node = node.parent) {
    if (NEVER_FORMATTED.has(node.name)) return true;
  }
  return false;
}

/** The span of `kind` around [from, to), as [spanFrom, spanTo, openLength, closeLength], or null. */
function spanAround(state: EditorState, kind: InlineKind, from: number, to: number): [number, number, number, number] | null {
  for (let node = syntaxTree(state).resolveInner(from, 1) as ReturnType<ReturnType<typeof syntaxTree>["resolveInner"]> | null; node; node = node.parent) {
    if (node.name === SPAN_NODE[kind] && node.from <= from && node.to >= to) {
      const open = node.firstChild;
      const close = node.lastChild;
      const openLength = open && open.from === node.from ? open.to - open.from : DELIMITER[kind].length;
      const closeLength = close && close.to === node.to && close !== open ? close.to - close.from : DELIMITER[kind].length;
      return [node.from, node.to, openLength, closeLength];
    }
  }
  // A selection of exactly the span's inside, delimiters just outside it.
  const d = DELIMITER[kind];
  if (state.doc.sliceString(from - d.length, from) === d && state.doc.sliceString(to, to + d.length) === d) return [from - d.length, to + d.length, d.length, d.length];
  return null;
}

/** The part of [from, to) on one line worth formatting: markers at the line's start left out, blanks trimmed. */
function lineParts(state: EditorState, range: SelectionRange): { from: number; to: number }[] {
  const parts: { from: number; to: number }[] = [];
  for (let n = state.doc.lineAt(range.from).number; n <= state.doc.lineAt(range.to).number; n++) {
    const line = state.doc.line(n);
    const markers = line.from + (LINE_MARKERS.exec(line.text) as RegExpExecArray)[0].length;
    let from = Math.max(range.from, line.from, markers);
    let to = Math.min(range.to, line.to);
    while (from < to && /\s/.test(state.doc.sliceString(from, from + 1))) from++;
    while (to > from && /\s/.test(state.doc.sliceString(to - 1, to))) to--;
    if (to > from || range.empty) parts.push({ from, to });
  }
  return parts;
}

/** Bold, italic, strikethrough, highlight or inline code toggled on the selection (or the word at the caret). */
export function toggleInline(kind: InlineKind): StateCommand {
  return ({ state, dispatch }) => {
    if (state.selection.ranges.length !== 1) return false;
    let range = state.selection.main;
    const d = DELIMITER[kind];
    if (insideUnformattable(state, range.from)) return false;
    if (range.empty) {
      const span = kind === "bold" || kind === "italic" ? spanAround(state, kind, range.from, range.from) : null;
      if (span !== null) {
        // Inside a bold or italic span, the key steps over the closing delimiter instead of adding one.
        if (dispatch) dispatch(state.update({ selection: EditorSelection.cursor(span[1]), userEvent: "select" }));
        return true;
      }
      const word = state.wordAt(range.from);
      if (word === null) {
        if (dispatch) dispatch(state.update({ changes: { from: range.from, insert: d + d }, selection: EditorSelection.cursor(range.from + d.length), userEvent: "input.format" }));
        return true;
      }
      range = word;
    }
    const changes: ChangeSpec[] = [];
    for (const part of lineParts(state, range)) {
      if (part.to === part.from) continue;
      const span = spanAround(state, kind, part.from, part.to);
      if (span !== null) {
        changes.push({ from: span[0], to: span[0] + span[2], insert: "" }, { from: span[1] - span[3], to: span[1], insert: "" });
        continue;
      }
      if (kind === "italic") {
        // Inside "***" … "**" runs, italic comes off by one "*" on each side.
        const before = state.doc.sliceString(Math.max(0, part.from - 3), part.from);
        const after = state.doc.sliceString(part.to, part.to + 2);
        if (before === "***" && after === "**") {
          changes.push({ from: part.from - 1, to: part.from, insert: "" }, { from: part.to, to: part.to + 1, insert: "" });
          continue;
        }
      }
      changes.push({ from: part.from, insert: d }, { from: part.to, insert: d });
    }
    if (changes.length === 0) return false;
    if (dispatch) dispatch(state.update({ changes, userEvent: "input.format", scrollIntoView: true }));
    return true;
  };
}

/** "[" selection "](" ")": the caret inside the brackets for an empty selection, else inside the parentheses. */
export const insertLink: StateCommand = ({ state, dispatch }) => {
  const range = state.selection.main;
  const text = state.sliceDoc(range.from, range.to);
  const caret = range.empty ? range.from + 1 : range.from + text.length + 3;
  if (dispatch) dispatch(state.update({ changes: { from: range.from, to: range.to, insert: "[" + text + "]()" }, selection: EditorSelection.cursor(caret), userEvent: "input.format" }));
  return true;
};

function toggleWrapper(mark: string): StateCommand {
  return ({ state, dispatch }) => {
    const range = state.selection.main;
    const line = state.doc.lineAt(range.from);
    const before = line.text.slice(0, range.from - line.from);
    const after = line.text.slice(range.to - line.from);
    const open = before.lastIndexOf(mark);
    const close = after.indexOf(mark);
    // Inside such a span (or right between the marks): the marks come off.
    if (open >= 0 && close >= 0 && before.slice(0, open).split(mark).length % 2 === 1) {
      const from = line.from + open;
      const to = range.to + close;
      if (dispatch) dispatch(state.update({ changes: [{ from, to: from + mark.length, insert: "" }, { from: to, to: to + mark.length, insert: "" }], userEvent: "input.format" }));
      return true;
    }
    if (dispatch) {
      dispatch(
        state.update({
          changes: [{ from: range.from, insert: mark }, { from: range.to, insert: mark }],
          selection: EditorSelection.range(range.from + mark.length, range.to + mark.length),
          userEvent: "input.format",
        }),
      );
    }
    return true;
  };
}

export const toggleInlineMath = toggleWrapper("$");
export const toggleComment = toggleWrapper("%%");

const CLEAR_MARKS = new Set(["EmphasisMark", "StrikethroughMark", "HighlightMark", "CodeMark", "LinkMark", "URL", "LinkTitle", "HeaderMark", "QuoteMark", "ListMark", "TaskMarker"]);

/** Every emphasis, strikethrough, highlight, code and link mark and the block markers in the selection removed. */
export const clearFormatting: StateCommand = ({ state, dispatch }) => {
  const changes: { from: number; to: number }[] = [];
  for (const range of state.selection.ranges) {
    const from = state.doc.lineAt(range.from).from;
    const to = range.empty ? state.doc.lineAt(range.to).to : range.to;
    syntaxTree(state).iterate({
      from,
      to,
      enter: (node) => {
        if (!CLEAR_MARKS.has(node.name)) return;
        let end = node.to;
        // A block marker takes the blank after it; a link's address goes with its parentheses.
        if (["HeaderMark", "QuoteMark", "ListMark", "TaskMarker"].includes(node.name) && state.sliceDoc(end, end + 1) === " ") end++;
        if (node.name === "ListMark" && node.from > state.doc.lineAt(node.from).from + (/^[ \t]*/.exec(state.doc.lineAt(node.from).text) as RegExpExecArray)[0].length) return;
        changes.push({ from: node.from, to: end });
      },
    });
  }
  const unique = changes.filter((c, i) => changes.findIndex((d) => d.from === c.from) === i).sort((a, b) => a.from - b.from);
  const apart = unique.filter((c, i) => i === 0 || c.from >= (unique[i - 1] as { to: number }).to);
  if (apart.length === 0) return false;
  if (dispatch) dispatch(state.update({ changes: apart, userEvent: "input.format" }));
  return true;
};
