// The dialect's block additions: display mathematics, fenced code inside quotes, quote
// paragraphs (with a callout's marker on the quote's first line), paragraphs too long to parse
// inline, and "[^" lines read as footnotes rather than link references.
//
// Pure; callable from any thread.

import type { BlockContext, Element, LeafBlock, Line, MarkdownConfig } from "@lezer/markdown";

/** Paragraphs longer than this are kept as one plain node: inline parsing them would stall typing. */
export const LONG_PARAGRAPH_CHARS = 65_536;

const DOLLAR = 36;

// A line continues the current containers when its depth reaches theirs. lezer keeps that
// depth on the line without declaring it; the fenced-code parser reads it the same way.
function continuesContainers(cx: BlockContext, line: Line): boolean {
  return (line as unknown as { depth: number }).depth >= cx.depth;
}

function displayMathClose(text: string, from: number): number {
  // The block ends on the line whose "$$" is followed only by blanks.
  const trimmed = text.replace(/[ \t]+$/, "");
  return trimmed.length >= from + 2 && trimmed.endsWith("$$") ? trimmed.length - 2 : -1;
}

function isDisplayMathOpen(line: Line): boolean {
  return line.indent - line.baseIndent < 4 && line.next === DOLLAR && line.text.charCodeAt(line.pos + 1) === DOLLAR;
}

export const DisplayMath: MarkdownConfig = {
  defineNodes: [{ name: "DisplayMath", block: true }],
  parseBlock: [
    {
      name: "DisplayMath",
      before: "FencedCode",
      parse(cx, line) {
        if (!isDisplayMathOpen(line)) return false;
        const from = cx.lineStart + line.pos;
        const marks: Element[] = [cx.elt("MathMark", from, from + 2)];
        const sameLine = displayMathClose(line.text, line.pos + 2);
        if (sameLine >= 0) {
          const bodyFrom = from + 2;
          const bodyTo = cx.lineStart + sameLine;
          if (bodyTo > bodyFrom) marks.push(cx.elt("MathText", bodyFrom, bodyTo));
          marks.push(cx.elt("MathMark", bodyTo, bodyTo + 2));
          cx.nextLine();
          cx.addElement(cx.elt("DisplayMath", from, bodyTo + 2, marks));
          return true;
        }
        let textFrom = from + 2;
        let end = cx.lineStart + line.text.length;
        while (cx.nextLine() && continuesContainers(cx, line)) {
          for (const m of line.markers) marks.push(m);
          const close = displayMathClose(line.text, line.basePos);
          end = cx.lineStart + line.text.length;
          if (close >= 0) {
            const closeAt = cx.lineStart + close;
            if (closeAt > textFrom) marks.push(cx.elt("MathText", textFrom, closeAt));
            marks.push(cx.elt("MathMark", closeAt, closeAt + 2));
            end = closeAt + 2;
            textFrom = -1;
            cx.nextLine();
            break;
          }
        }
        if (textFrom >= 0 && end > textFrom) marks.splice(1, 0, cx.elt("MathText", textFrom, end));
        cx.addElement(cx.elt("DisplayMath", from, end, marks));
        return true;
      },
      endLeaf(_cx, line) {
        return isDisplayMathOpen(line);
      },
    },
  ],
};

function fenceLength(line: Line): number {
  const ch = line.next;
  if (ch !== 96 && ch !== 126) return -1;
  let pos = line.pos;
  while (pos < line.text.length && line.text.charCodeAt(pos) === ch) pos++;
  if (pos - line.pos < 3) return -1;
  if (ch === 96 && line.text.indexOf("`", pos) >= 0) return -1;
  return pos - line.pos;
}

/** A fence inside a blockquote: the same rules as any fence, its own node names. */
export const QuotedCode: MarkdownConfig = {
  defineNodes: [{ name: "QuotedCode", block: true }, { name: "QuotedCodeMark" }],
  parseBlock: [
    {
      name: "QuotedCode",
      before: "FencedCode",
      parse(cx, line) {
        if (cx.parentType().name !== "Blockquote") return false;
        const length = fenceLength(line);
        if (length < 0) return false;
        const ch = line.next;
        const from = cx.lineStart + line.pos;
        const marks: Element[] = [cx.elt("QuotedCodeMark", from, from + length)];
        const infoFrom = line.skipSpace(line.pos + length);
        const infoTo = line.text.replace(/[ \t]+$/, "").length;
        if (infoFrom < infoTo) marks.push(cx.elt("CodeInfo", cx.lineStart + infoFrom, cx.lineStart + infoTo));
        let end = cx.lineStart + line.text.length;
        while (cx.nextLine() && continuesContainers(cx, line)) {
          for (const m of line.markers) marks.push(m);
          let i = line.pos;
          if (line.indent - line.baseIndent < 4) while (i < line.text.length && line.text.charCodeAt(i) === ch) i++;
          if (i - line.pos >= length && line.skipSpace(i) === line.text.length) {
            marks.push(cx.elt("QuotedCodeMark", cx.lineStart + line.pos, cx.lineStart + i));
            end = cx.lineStart + i;
            cx.nextLine();
            break;
          }
          const textFrom = cx.lineStart + line.basePos;
          end = cx.lineStart + line.text.length;
          if (textFrom < end) marks.push(cx.elt("CodeText", textFrom, end));
        }
        cx.addElement(cx.elt("QuotedCode", from, end, marks));
        return true;
      },
    },
  ],
};

const CALLOUT = /^\[!([A-Za-z0-9_-]+)\]([+-])?(?=[ \t]|$)/;

/** Whether the line before the current one is a quote line: then the current one is no quote's first line. */
function followsQuoteLine(cx: BlockContext): boolean {
  if (cx.lineStart === 0) return false;
  // lezer keeps the document on the context without declaring it.
  const input = (cx as unknown as { input: { read(from: number, to: number): string } }).input;
  const end = cx.prevLineEnd();
  const chunk = input.read(Math.max(0, end - 4096), end);
  return /^[ \t]*>/.test(chunk.slice(chunk.lastIndexOf("\n") + 1));
}

/** The callout marker at the start of a quote's first paragraph, or null. */
function calloutMarker(cx: BlockContext, leaf: LeafBlock): Element | null {
  const match = CALLOUT.exec(leaf.content);
  if (match === null) return null;
  const after = leaf.content.charCodeAt(match[0].length);
  if (after === 40 || after === 91) return null;
  return cx.elt("CalloutMarker", leaf.start, leaf.start + match[0].length);
}

/**
 * Paragraph forms of the dialect, decided when the paragraph ends: too long for inline parsing,
 * inside a quote, or a footnote line that CommonMark would read as a link reference.
 */
export const Paragraphs: MarkdownConfig = {
  defineNodes: [{ name: "QuotedInline", block: true }, { name: "LongParagraph", block: true }, { name: "LongParagraphText" }, { name: "CalloutMarker" }],
  parseBlock: [
    {
      name: "NoteParagraph",
      before: "LinkReference",
      leaf(cx, leaf) {
        const footnote = leaf.content.startsWith("[^");
        const firstInQuote = cx.parentType().name === "Blockquote" && !followsQuoteLine(cx);
        return {
          nextLine: () => false,
          finish(cxEnd, done) {
            const to = done.start + done.content.length;
            if (done.content.length > LONG_PARAGRAPH_CHARS) {
              cxEnd.addLeafElement(done, cxEnd.elt("LongParagraph", done.start, to, [cxEnd.elt("LongParagraphText", done.start, to)]));
              return true;
            }
            if (cxEnd.parentType().name === "Blockquote") {
              const marker = firstInQuote ? calloutMarker(cxEnd, done) : null;
              const from = marker === null ? done.start : marker.to;
              const inline = cxEnd.parser.parseInline(done.content.slice(from - done.start), from);
              cxEnd.addLeafElement(done, cxEnd.elt("QuotedInline", done.start, to, marker === null ? inline : [marker, ...inline]));
              return true;
            }
            if (footnote || done.content.startsWith("[^")) {
              cxEnd.addLeafElement(done, cxEnd.elt("Paragraph", done.start, to, cxEnd.parser.parseInline(done.content, done.start)));
              return true;
            }
            return false;
          },
        };
      },
    },
  ],
};
