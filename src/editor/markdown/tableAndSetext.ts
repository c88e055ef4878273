// Where the dialect reads tables and setext underlines apart from GitHub's rules:
// - a header line whose cell count differs from its delimiter row's is still a table;
// - a table ends at a line without a bar (so a "-" line under a row is no row of it);
// - "=" under text makes a level-1 heading, but a "-" line a level-2 one only when it has two
//   or more dashes and sits under a top-level paragraph: a lone "-" is the start of a list.
//
// Pure; callable from any thread.

import type { BlockContext, Element, LeafBlock, Line, MarkdownConfig } from "@lezer/markdown";

const BAR = 124;
const DELIMITER_ROW = /^(?:\s*>)*(?:\s*\|)?(\s*:?-+:?\s*\|)+(\s*:?-+:?\s*)?$/;

/** The unescaped bars of a table line and the cells between them, counted as GitHub counts them. */
function cellsOf(text: string): { bars: number[]; cells: [number, number][] } {
  const bars: number[] = [];
  for (let i = 0; i < text.length; i++) {
    if (text.charCodeAt(i) === 92 /* \ */) i++;
    else if (text.charCodeAt(i) === BAR) bars.push(i);
  }
  const cells: [number, number][] = [];
  let start = 0;
  for (const edge of [...bars, text.length]) {
    let from = start;
    let to = edge;
    while (from < to && /\s/.test(text[from] as string)) from++;
    while (to > from && /\s/.test(text[to - 1] as string)) to--;
    // Edge bars leave empty cells outside the table; they are no cells.
    if (to > from || (start > 0 && edge < text.length)) cells.push([from, to]);
    start = edge + 1;
  }
  return { bars, cells };
}

function rowElement(cx: BlockContext, type: string, text: string, offset: number): Element {
  const { bars, cells } = cellsOf(text);
  const children = [
    ...bars.map((b) => cx.elt("TableDelimiter", offset + b, offset + b + 1)),
    ...cells.filter(([from, to]) => to > from).map(([from, to]) => cx.elt("TableCell", offset + from, offset + to)),
  ].sort((a, b) => a.from - b.from);
  let end = text.length;
  while (end > 0 && /\s/.test(text[end - 1] as string)) end--;
  return cx.elt(type, offset, offset + end, children);
}

/** A table whose header and delimiter row count their cells differently. */
class UnevenTableParser {
  private rows: Element[] | null | false = null;

  nextLine(cx: BlockContext, line: Line, leaf: LeafBlock): boolean {
    if (this.rows === null) {
      this.rows = false;
      const text = line.text.slice(line.pos);
      if (!DELIMITER_ROW.test(text) || leaf.content.includes("\n")) return false;
      if (cellsOf(leaf.content).cells.length === cellsOf(text).cells.length) return false;
      this.rows = [rowElement(cx, "TableHeader", leaf.content, leaf.start), cx.elt("TableDelimiter", cx.lineStart + line.pos, cx.lineStart + line.text.length)];
    } else if (this.rows !== false) {
      this.rows.push(rowElement(cx, "TableRow", line.text.slice(line.pos), cx.lineStart + line.pos));
    }
    return false;
  }

  finish(cx: BlockContext, leaf: LeafBlock): boolean {
    if (!this.rows) return false;
    cx.addLeafElement(leaf, cx.elt("Table", leaf.start, leaf.start + leaf.content.length, this.rows));
    return true;
  }
}

/** Whether the leaf is being read as a table (GitHub's or an uneven one): both keep their rows in `rows`. */
export function isTable(leaf: LeafBlock): boolean {
  return leaf.parsers.some((p) => Array.isArray((p as { rows?: unknown }).rows));
}

/** The end of the line's underline mark when it makes the leaf a setext heading, else -1. */
export function underlineEnd(cx: BlockContext, line: Line, leaf: LeafBlock): number {
  // Only a line of the leaf's own containers underlines it.
  if ((line as unknown as { depth: number }).depth < cx.depth || line.indent >= line.baseIndent + 4) return -1;
  const mark = line.next;
  if (mark !== 61 /* = */ && mark !== 45 /* - */) return -1;
  let end = line.pos;
  while (end < line.text.length && line.text.charCodeAt(end) === mark) end++;
  if (line.text.slice(end).trim() !== "") return -1;
  if (mark === 45 && (end - line.pos < 2 || cx.parentType().name !== "Document")) return -1;
  return isTable(leaf) ? -1 : end;
}

class SetextParser {
  nextLine(cx: BlockContext, line: Line, leaf: LeafBlock): boolean {
    const end = underlineEnd(cx, line, leaf);
    if (end < 0) return false;
    const heading = line.next === 61 ? "SetextHeading1" : "SetextHeading2";
    const underline = cx.elt("HeaderMark", cx.lineStart + line.pos, cx.lineStart + end);
    // The underline line's container marks (quote marks) belong to the heading, as lezer keeps
    // them on the leaf without declaring it.
    for (const m of line.markers) (leaf as unknown as { marks: Element[] }).marks.push(m);
    cx.nextLine();
    cx.addLeafElement(leaf, cx.elt(heading, leaf.start, cx.prevLineEnd(), [...cx.parser.parseInline(leaf.content, leaf.start), underline]));
    return true;
  }

  finish(): boolean {
    return false;
  }
}

export const TablesAndSetext: MarkdownConfig = {
  parseBlock: [
    {
      name: "UnevenTableHeader",
      before: "Table",
      leaf: (_cx, leaf) => (leaf.content.includes("|") ? new UnevenTableParser() : null),
      // A table's rows go on while they hold a bar.
      endLeaf: (_cx, line, leaf) => isTable(leaf) && !line.text.includes("|"),
    },
    { name: "NoteSetextHeading", after: "Table", leaf: () => new SetextParser() },
  ],
  remove: ["SetextHeading"],
};
