// Block formatting as state commands: headings, quotes, code and math blocks, lists and
// checklists, applied to every line of the selection. They run on an EditorState alone, so
// every rule is tested without a view.
//
// Pure; callable from the editor's thread.

import { EditorSelection, type ChangeSpec, type EditorState, type Line, type StateCommand } from "@codemirror/state";

/** The lines a block command works on: every line of every range, lines without text skipped when the selection is not empty. */
export function selectedLines(state: EditorState): Line[] {
  const seen = new Set<number>();
  const lines: Line[] = [];
  const empty = state.selection.ranges.every((r) => r.empty);
  for (const range of state.selection.ranges) {
    const last = state.doc.lineAt(range.to > range.from && state.doc.lineAt(range.to).from === range.to ? range.to - 1 : range.to).number;
    for (let n = state.doc.lineAt(range.from).number; n <= last; n++) {
      if (seen.has(n)) continue;
      seen.add(n);
      const line = state.doc.line(n);
      if (!empty && line.text.trim() === "" && state.selection.ranges.some((r) => !r.empty)) continue;
      lines.push(line);
    }
  }
  return lines;
}

function run(state: EditorState, dispatch: ((tr: ReturnType<EditorState["update"]>) => void) | undefined, changes: ChangeSpec[], userEvent: string): boolean {
  if (changes.length === 0) return false;
  if (dispatch) dispatch(state.update({ changes, scrollIntoView: true, userEvent }));
  return true;
}

const HEADING = /^([ \t]*)(#{1,6}(?:[ \t]+|$))?/;

/** Heading n (0 removes it): any leading "#" run and its blanks become n "#" and a blank. */
export function setHeading(level: number): StateCommand {
  return ({ state, dispatch }) => {
    const changes: ChangeSpec[] = [];
    for (const line of selectedLines(state)) {
      const match = HEADING.exec(line.text) as RegExpExecArray;
      const from = line.from + (match[1] as string).length;
      const to = from + (match[2] ?? "").length;
      const insert = level > 0 ? "#".repeat(level) + " " : "";
      if (state.doc.sliceString(from, to) !== insert) changes.push({ from, to, insert });
    }
    return run(state, dispatch, changes, "input.format");
  };
}

const QUOTE = /^([ \t]*)> ?/;

/** Quote: removed when every line is quoted, else "> " put after the indentation of lines lacking it. */
export const toggleBlockquote: StateCommand = ({ state, dispatch }) => {
  const lines = selectedLines(state);
  const all = lines.length > 0 && lines.every((l) => QUOTE.test(l.text));
  const changes: ChangeSpec[] = [];
  for (const line of lines) {
    const match = QUOTE.exec(line.text);
    const indent = (/^[ \t]*/.exec(line.text) as RegExpExecArray)[0].length;
    if (all && match) changes.push({ from: line.from + indent, to: line.from + match[0].length, insert: "" });
    else if (!all && !match) changes.push({ from: line.from + indent, insert: "> " });
  }
  return run(state, dispatch, changes, "input.format");
};

function wrapLines(fence: string): StateCommand {
  return ({ state, dispatch }) => {
    const range = state.selection.main;
    const first = state.doc.lineAt(range.from);
    const last = state.doc.lineAt(range.to);
    if (range.empty && first.text.trim() === "") {
      if (dispatch) {
        dispatch(
          state.update({
            changes: { from: first.from, to: first.to, insert: fence + "\n\n" + fence },
            selection: EditorSelection.cursor(first.from + fence.length + 1),
            userEvent: "input.format",
          }),
        );
      }
      return true;
    }
    return run(state, dispatch, [{ from: first.from, insert: fence + "\n" }, { from: last.to, insert: "\n" + fence }], "input.format");
  };
}

/** The selected lines wrapped in "```" fences; on an empty line the caret goes inside. */
export const insertCodeBlock = wrapLines("```");
/** "$$" lines before and after the selected lines. */
export const insertMathBlock = wrapLines("$$");

// ---- Lists ------------------------------------------------------------------------------

const LIST = /^([ \t]*)([-*+]|(\d{1,9})([.)]))([ \t]+|$)(\[[ xX]\](?:[ \t]+|$))?/;

interface ListLine {
  line: Line;
  indent: string;
  /** Offset of the marker (after the indentation) and of the text after marker and box. */
  markerFrom: number;
  textFrom: number;
  kind: "plain" | "bullet" | "numbered";
  number: number | null;
  box: " " | "x" | null;
}

export function readListLine(line: Line): ListLine {
  const match = LIST.exec(line.text);
  const indent = (/^[ \t]*/.exec(line.text) as RegExpExecArray)[0];
  if (match === null) return { line, indent, markerFrom: line.from + indent.length, textFrom: line.from + indent.length, kind: "plain", number: null, box: null };
  const box = match[6] === undefined ? null : (match[6] as string)[1] === " " ? " " : "x";
  return {
    line,
    indent,
    markerFrom: line.from + indent.length,
    textFrom: line.from + match[0].length,
    kind: match[3] === undefined ? "bullet" : "numbered",
    number: match[3] === undefined ? null : Number(match[3]),
    box,
  };
}

function setMarker(item: ListLine, marker: string): ChangeSpec {
  return { from: item.markerFrom, to: item.textFrom, insert: marker };
}

/** Bullet list: "- " on every line (replacing any marker); removed when every line already is a bullet. */
export const toggleBulletList: StateCommand = ({ state, dispatch }) => {
  const items = selectedLines(state).map(readListLine);
  const all = items.length > 0 && items.every((i) => i.kind === "bullet" && i.box === null);
  return run(state, dispatch, items.map((i) => setMarker(i, all ? "" : "- ")), "input.format");
};

/** The nearest numbered item above `line` at the same indentation, skipping deeper items. */
function numberAbove(state: EditorState, lineNo: number, indent: string): number {
  for (let n = lineNo - 1; n >= 1; n--) {
    const item = readListLine(state.doc.line(n));
    if (item.line.text.trim() === "") return 0;
    if (item.indent.length > indent.length) continue;
    return item.indent === indent && item.kind === "numbered" ? (item.number as number) : 0;
  }
  return 0;
}

/**
 * Numbered list: "1. ", "2. " … counting on from the nearest numbered item above at the same
 * indentation, and the items that follow at that indentation renumbered; removed when every line is numbered.
 */
export const toggleNumberedList: StateCommand = ({ state, dispatch }) => {
  const items = selectedLines(state).map(readListLine);
  if (items.length === 0) return false;
  if (items.every((i) => i.kind === "numbered")) return run(state, dispatch, items.map((i) => setMarker(i, "")), "input.format");
  const changes: ChangeSpec[] = [];
  const first = items[0] as ListLine;
  let next = numberAbove(state, first.line.number, first.indent) + 1;
  for (const item of items) changes.push(setMarker(item, `${next++}. `));
  const last = (items[items.length - 1] as ListLine).line.number;
  for (let n = last + 1; n <= state.doc.lines; n++) {
    const item = readListLine(state.doc.line(n));
    if (item.line.text.trim() === "" || item.indent.length < first.indent.length) break;
    if (item.indent.length > first.indent.length) continue;
    if (item.kind !== "numbered") break;
    const delimiter = /^\d+([.)])/.exec(state.doc.sliceString(item.markerFrom, item.textFrom))?.[1] ?? ".";
    const digits = String(item.number);
    if (item.number !== next) changes.push({ from: item.markerFrom, to: item.markerFrom + digits.length + 1, insert: `${next}${delimiter}` });
    next++;
  }
  return run(state, dispatch, changes, "input.format");
};

/** Checklist: "- [ ] " on lines without a box; every marker and box removed when all lines are tasks. */
export const toggleChecklist: StateCommand = ({ state, dispatch }) => {
  const items = selectedLines(state).map(readListLine);
  const all = items.length > 0 && items.every((i) => i.box !== null);
  const changes = items.filter((i) => all || i.box === null).map((i) => setMarker(i, all ? "" : "- [ ] "));
  return run(state, dispatch, changes, "input.format");
};

/** Cycle checklist: plain line → "- " → "- [ ] " → "- [x] " → "- ". */
export const cycleChecklist: StateCommand = ({ state, dispatch }) => {
  const changes = selectedLines(state).map((line) => {
    const item = readListLine(line);
    const marker = item.kind === "plain" ? "- " : item.box === null ? "- [ ] " : item.box === " " ? "- [x] " : "- ";
    return setMarker(item, marker);
  });
  return run(state, dispatch, changes, "input.format");
};

/** Toggle checked: every selected task unchecked when all are checked, else all checked. */
export const toggleChecklistStatus: StateCommand = ({ state, dispatch }) => {
  const tasks = selectedLines(state)
    .map(readListLine)
    .filter((i) => i.box !== null);
  if (tasks.length === 0) return false;
  const mark = tasks.every((t) => t.box === "x") ? " " : "x";
  const changes = tasks.map((t) => {
    const at = state.doc.sliceString(t.markerFrom, t.textFrom).indexOf("[") + t.markerFrom + 1;
    return { from: at, to: at + 1, insert: mark };
  });
  return run(state, dispatch, changes, "input.format");
};
