// What Enter, Tab and Shift-Tab do in lists and indented lines, and inserting a table, as
// state commands; numbers typed by hand count on.
//
// Pure; callable from the editor's thread.

import { indentLess, indentMore } from "@codemirror/commands";
import { EditorSelection, EditorState, type Extension, type StateCommand, type Transaction } from "@codemirror/state";
import { emptyTable, writeTable } from "../tables/model";
import { readListLine } from "./blocks";

/** The indentation of the nearest list item above with less indentation, or "" at the top level. */
function parentIndent(state: EditorState, lineNo: number, indent: string): string | null {
  for (let n = lineNo - 1; n >= 1; n--) {
    const item = readListLine(state.doc.line(n));
    if (item.line.text.trim() === "") continue;
    if (item.indent.length < indent.length) return item.kind === "plain" ? null : item.indent;
  }
  return null;
}

function dispatchTr(dispatch: ((tr: Transaction) => void) | undefined, tr: Transaction): boolean {
  if (dispatch) dispatch(tr);
  return true;
}

/** Enter: list items continue, empty items outdent or end the list, indentation is kept, blank lines cleared. */
export const listEnter: StateCommand = ({ state, dispatch }) => {
  if (state.selection.ranges.length !== 1 || !state.selection.main.empty) return false;
  const pos = state.selection.main.head;
  const line = state.doc.lineAt(pos);
  const item = readListLine(line);
  // At the very start of a non-empty line: an empty line above, the caret at the line's text.
  if (pos === line.from && line.text.trim() !== "") {
    return dispatchTr(dispatch, state.update({ changes: { from: line.from, insert: "\n" }, selection: EditorSelection.cursor(item.textFrom + 1), userEvent: "input" }));
  }
  if (item.kind !== "plain") {
    if (pos < item.textFrom) return false;
    if (line.to === item.textFrom || line.text.slice(item.textFrom - line.from).trim() === "") {
      // An empty item outdents one level; at the top level it ends the list.
      const parent = item.indent === "" ? null : parentIndent(state, line.number, item.indent);
      const marker = state.doc.sliceString(item.markerFrom, item.textFrom);
      const insert = item.indent === "" || parent === null ? "" : parent + marker;
      return dispatchTr(dispatch, state.update({ changes: { from: line.from, to: line.to, insert }, selection: EditorSelection.cursor(line.from + insert.length), userEvent: "delete" }));
    }
    const marker = state.doc.sliceString(item.markerFrom, item.textFrom);
    let next = marker;
    if (item.kind === "numbered") next = marker.replace(/^\d+/, String((item.number as number) + 1));
    if (item.box !== null) next = next.replace(/\[[ xX]\]/, "[ ]");
    const insert = "\n" + item.indent + next;
    return dispatchTr(dispatch, state.update({ changes: { from: pos, to: pos, insert }, selection: EditorSelection.cursor(pos + insert.length), userEvent: "input", scrollIntoView: true }));
  }
  if (line.text !== "" && line.text.trim() === "") {
    // A line of only blanks is cleared; a line of tabs outside a list keeps one tab fewer.
    const insert = /^\t+$/.test(line.text) ? line.text.slice(1) : "";
    return dispatchTr(dispatch, state.update({ changes: { from: line.from, to: line.to, insert }, selection: EditorSelection.cursor(line.from + insert.length), userEvent: "delete" }));
  }
  if (item.indent !== "" && pos >= item.textFrom) {
    const insert = "\n" + item.indent;
    return dispatchTr(dispatch, state.update({ changes: { from: pos, insert }, selection: EditorSelection.cursor(pos + insert.length), userEvent: "input", scrollIntoView: true }));
  }
  return false;
};

/** Tab and Shift-Tab indent and outdent the selected lines. */
export const increaseIndent: StateCommand = (target) => indentMore(target);
export const decreaseIndent: StateCommand = (target) => indentLess(target);

/** A 2 × 2 empty table after the current line (indented to a list item's text), its first cell selected. */
export const insertTable: StateCommand = ({ state, dispatch }) => {
  const line = state.doc.lineAt(state.selection.main.head);
  const item = readListLine(line);
  const indent = item.kind === "plain" ? "" : " ".repeat(item.textFrom - line.from);
  const table = writeTable(emptyTable(2, 2, indent));
  const insert = (line.text.trim() === "" ? "" : "\n") + table;
  const from = line.text.trim() === "" ? line.from : line.to;
  const to = line.text.trim() === "" ? line.to : line.to;
  const firstCell = from + (insert.length - table.length) + indent.length + 2;
  return dispatchTr(dispatch, state.update({ changes: { from, to, insert }, selection: EditorSelection.range(firstCell, firstCell + 3), userEvent: "input", scrollIntoView: true }));
};

/**
 * A blank typed after "N." or "N)" at the end of a line right below a numbered item at the same
 * indentation renumbers it to follow that item, so a new item started by hand counts on.
 */
export const renumberOnBlank: Extension = EditorState.transactionFilter.of((tr) => {
  if (!tr.docChanged || !tr.isUserEvent("input.type")) return tr;
  let typed: { at: number; text: string } | null = null;
  let changes = 0;
  tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    changes++;
    if (fromA === toA) typed = { at: fromA, text: inserted.toString() };
  });
  const one = typed as { at: number; text: string } | null;
  if (changes !== 1 || one === null || one.text !== " ") return tr;
  const state = tr.startState;
  const line = state.doc.lineAt(one.at);
  const written = /^([ \t]*)(\d{1,9})[.)]$/.exec(line.text);
  if (one.at !== line.to || written === null || line.number < 2) return tr;
  const above = readListLine(state.doc.line(line.number - 1));
  if (above.kind !== "numbered" || above.indent !== written[1]) return tr;
  const next = String((above.number as number) + 1);
  if (next === written[2]) return tr;
  const from = line.from + (written[1] as string).length;
  return [tr, { changes: { from, to: from + (written[2] as string).length, insert: next }, sequential: true }];
});
