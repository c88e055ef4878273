// Where the dialect reads quotes and list items apart from CommonMark:
// - a ">" line holding only a list marker ("> -", ">1.") starts no quote: it is text, and it
//   does not interrupt the paragraph above it;
// - a rule line ("---", "***", "- - -") directly under a list item's text is no rule: it goes on
//   as that text (a person who ends an item and types dashes under it is not drawing a line);
// - indented code (4 blanks or a tab) is not recognised inside a quote or right after a list
//   marker: "-     x" is an item whose text is x, and ">     x" a quote of x.
// Together with tableAndSetext.ts, "--" or more under a top-level paragraph makes a heading, so
// such a line no more ends the paragraph as a rule.
//
// Pure; callable from any thread.

import { parser as commonmark, type BlockContext, type LeafBlock, type Line, type MarkdownConfig, type MarkdownParser } from "@lezer/markdown";
import { isTable, underlineEnd } from "./tableAndSetext";

const GREATER = 62;

/** ">" with an optional blank, a bullet or a number of at most 9 digits with "." or ")", then only blanks. */
const MARKER_ONLY_QUOTE = /^>[ \t]?(?:[-+*]|[0-9]{1,9}[.)])[ \t]*$/;
/** A list marker (and its one blank) just before the line's base: the item begins on this line. */
const MARKER_BEFORE_BASE = /(?:^|[ \t>])(?:[-+*]|[0-9]{1,9}[.)])[ \t]?$/;

function isMarkerOnlyQuote(line: Line): boolean {
  return line.next === GREATER && MARKER_ONLY_QUOTE.test(line.text.slice(line.pos));
}

/** Three or more of one of "-", "*" or "_", with blanks between them allowed. */
function isRuleLine(line: Line): boolean {
  const mark = line.next;
  if (mark !== 45 && mark !== 42 && mark !== 95) return false;
  let count = 0;
  for (let i = line.pos; i < line.text.length; i++) {
    const ch = line.text.charCodeAt(i);
    if (ch === mark) count++;
    else if (ch !== 32 && ch !== 9) return false;
  }
  return count >= 3;
}

function insideQuote(cx: BlockContext): boolean {
  for (let d = 0; d < cx.depth; d++) if (cx.parentType(d).name === "Blockquote") return true;
  return false;
}

/** Whether the line goes on as the paragraph's text where CommonMark would end the paragraph. */
function continuesParagraph(cx: BlockContext, line: Line, leaf: LeafBlock): boolean {
  if (isTable(leaf)) return false;
  if (isMarkerOnlyQuote(line)) return true;
  if (isRuleLine(line) && cx.parentType().name === "ListItem") return true;
  return underlineEnd(cx, line, leaf) >= 0;
}

type EndLeaf = (cx: BlockContext, line: Line, leaf: LeafBlock) => boolean;

/**
 * The parser with the lines of `continuesParagraph` kept in the paragraph. lezer's checks that
 * end a paragraph (a rule, a quote, a list) cannot be replaced by name, only added to, so each
 * is wrapped here; a parser configured from this one copies the wrapped checks.
 */
export function withParagraphContinuations(parser: MarkdownParser): MarkdownParser {
  const inner = parser as unknown as { endLeafBlock: EndLeaf[] };
  inner.endLeafBlock = inner.endLeafBlock.map((stop): EndLeaf => (cx, line, leaf) => !continuesParagraph(cx, line, leaf) && stop(cx, line, leaf));
  return parser;
}

type BlockParse = (cx: BlockContext, line: Line) => boolean | null;

/** lezer's own indented code parser, to run where the dialect allows indented code. */
function lezerIndentedCode(): BlockParse {
  const internals = commonmark as unknown as { blockNames: string[]; blockParsers: (BlockParse | undefined)[] };
  const parse = internals.blockParsers[internals.blockNames.indexOf("IndentedCode")];
  if (parse === undefined) throw new Error("lezer's Markdown parser has no indented code parser to wrap");
  return parse;
}

const indentedCode = lezerIndentedCode();

export const QuotesAndListItems: MarkdownConfig = {
  parseBlock: [
    {
      // Replaces lezer's quote start: the same, but for a marker-only line.
      name: "Blockquote",
      parse(cx, line) {
        if (line.next !== GREATER || isMarkerOnlyQuote(line)) return false;
        cx.startComposite("Blockquote", line.pos);
        cx.addElement(cx.elt("QuoteMark", cx.lineStart + line.pos, cx.lineStart + line.pos + 1));
        line.moveBase(line.pos + (line.text.charCodeAt(line.pos + 1) === 32 ? 2 : 1));
        return null;
      },
    },
    {
      // Replaces lezer's indented code, declined inside quotes and on an item's first line;
      // the line then starts whatever else it is, a paragraph at its first non-blank at least.
      name: "IndentedCode",
      parse(cx, line) {
        if (line.indent < line.baseIndent + 4) return false;
        if (insideQuote(cx)) return false;
        if (cx.parentType().name === "ListItem" && MARKER_BEFORE_BASE.test(line.text.slice(0, line.basePos))) return false;
        return indentedCode(cx, line);
      },
    },
  ],
};
