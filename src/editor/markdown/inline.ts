// The dialect's inline additions to CommonMark and GitHub's extensions: comments, mathematics,
// highlight and strikethrough, links whose targets hold blanks, bare links of registered
// schemes and inline HTML elements. Each is a lezer inline parser; positions are document
// offsets throughout.
//
// Pure; callable from any thread.

import type { DelimiterType, InlineContext, MarkdownConfig } from "@lezer/markdown";
import { URI_SCHEMES } from "./schemes";

const DOLLAR = 36;
const PERCENT = 37;
const BACKSLASH = 92;
const NEWLINE = 10;
const EQUALS = 61;
const TILDE = 126;
const GREATER = 62;
const BRACKET_OPEN = 91;
const BRACKET_CLOSE = 93;
const PAREN_OPEN = 40;
const PAREN_CLOSE = 41;
const LESS = 60;

function isBlank(ch: number): boolean {
  return ch === 32 || ch === 9 || ch === NEWLINE || ch === 13 || ch === -1;
}

function isDigit(ch: number): boolean {
  return ch >= 48 && ch <= 57;
}

function isAlnum(ch: number): boolean {
  return isDigit(ch) || (ch >= 65 && ch <= 90) || (ch >= 97 && ch <= 122);
}

/** The end of the line holding `pos` within the inline section. */
function lineEnd(cx: InlineContext, pos: number): number {
  for (let i = pos; i < cx.end; i++) if (cx.char(i) === NEWLINE) return i;
  return cx.end;
}

// ---- Comments ---------------------------------------------------------------------------

/** "%%" to the next "%%", or to the end of the inline content when unclosed; the inside is parsed inline. */
export const Comments: MarkdownConfig = {
  defineNodes: [{ name: "Comment" }, { name: "CommentMark" }],
  parseInline: [
    {
      name: "Comment",
      before: "Emphasis",
      parse(cx, next, pos) {
        if (next !== PERCENT || cx.char(pos + 1) !== PERCENT) return -1;
        let close = -1;
        for (let i = pos + 2; i < cx.end - 1; i++) {
          if (cx.char(i) === PERCENT && cx.char(i + 1) === PERCENT) {
            close = i;
            break;
          }
        }
        const innerEnd = close < 0 ? cx.end : close;
        const children = [cx.elt("CommentMark", pos, pos + 2), ...cx.parser.parseInline(cx.slice(pos + 2, innerEnd), pos + 2)];
        if (close >= 0) children.push(cx.elt("CommentMark", close, close + 2));
        return cx.addElement(cx.elt("Comment", pos, close < 0 ? cx.end : close + 2, children));
      },
    },
  ],
};

// ---- Mathematics ------------------------------------------------------------------------

function inlineMathEnd(cx: InlineContext, pos: number): { bodyEnd: number; end: number } | null {
  const stop = lineEnd(cx, pos);
  if (cx.char(pos + 1) === DOLLAR) {
    // "$$" … "$$" within the line: no blank after the opening pair, none before the closing one.
    if (isBlank(cx.char(pos + 2))) return null;
    for (let i = pos + 2; i < stop - 1; i++) {
      if (cx.char(i) === BACKSLASH) {
        i++;
        continue;
      }
      if (cx.char(i) === DOLLAR && cx.char(i + 1) === DOLLAR) {
        if (i === pos + 2 || isBlank(cx.char(i - 1))) return null;
        return { bodyEnd: i, end: i + 2 };
      }
    }
    return null;
  }
  if (isBlank(cx.char(pos + 1))) return null;
  for (let i = pos + 1; i < stop; i++) {
    const ch = cx.char(i);
    if (ch === BACKSLASH) {
      i++;
      continue;
    }
    if (ch !== DOLLAR) continue;
    // A closing dollar after a blank, or before a digit ("$5 and $6"), closes nothing.
    if (i === pos + 1 || isBlank(cx.char(i - 1)) || isDigit(cx.char(i + 1))) continue;
    return { bodyEnd: i, end: i + 1 };
  }
  return null;
}

export const InlineMath: MarkdownConfig = {
  defineNodes: [{ name: "InlineMath" }, { name: "MathMark" }, { name: "MathText" }],
  parseInline: [
    {
      name: "InlineMath",
      before: "Escape",
      parse(cx, next, pos) {
        if (next !== DOLLAR) return -1;
        if (pos > cx.offset && cx.char(pos - 1) === BACKSLASH) return -1;
        const found = inlineMathEnd(cx, pos);
        if (found === null) return -1;
        const open = cx.char(pos + 1) === DOLLAR ? 2 : 1;
        return cx.addElement(
          cx.elt("InlineMath", pos, found.end, [
            cx.elt("MathMark", pos, pos + open),
            cx.elt("MathText", pos + open, found.bodyEnd),
            cx.elt("MathMark", found.bodyEnd, found.end),
          ]),
        );
      },
    },
  ],
};

// ---- Highlight and strikethrough --------------------------------------------------------

function runAt(cx: InlineContext, pos: number, ch: number): number {
  let n = 0;
  while (cx.char(pos + n) === ch) n++;
  return n;
}

/** Whether a closing run of at least two `ch` follows later on the same line, after a non-blank. */
function closesLater(cx: InlineContext, from: number, ch: number): boolean {
  const stop = lineEnd(cx, from);
  for (let i = from; i < stop; i++) {
    if (cx.char(i) === ch && cx.char(i + 1) === ch && !isBlank(cx.char(i - 1))) return true;
  }
  return false;
}

function pairedMark(name: string, markName: string, ch: number, refuseNext: number): MarkdownConfig {
  const delimiter: DelimiterType = { resolve: name, mark: markName };
  return {
    defineNodes: [{ name }, { name: markName }],
    parseInline: [
      {
        name,
        before: "Emphasis",
        parse(cx, next, pos) {
          if (next !== ch || cx.char(pos - 1) === ch) return -1;
          const n = runAt(cx, pos, ch);
          if (n < 2) return -1;
          const after = cx.char(pos + n);
          const before = pos > cx.offset ? cx.char(pos - 1) : -1;
          const canOpen = !isBlank(after) && after !== refuseNext && closesLater(cx, pos + n + 1, ch);
          const canClose = !isBlank(before);
          if (!canOpen && !canClose) return -1;
          return cx.addDelimiter(delimiter, pos, pos + n, canOpen, canClose);
        },
      },
    ],
  };
}

export const Highlight = pairedMark("Highlight", "HighlightMark", EQUALS, GREATER);
export const Strikethrough = pairedMark("Strikethrough", "StrikethroughMark", TILDE, -2);

// ---- Links with blanks in their target --------------------------------------------------

/** "[text](target with blanks)": one link, brackets and parentheses nesting; "[[" never starts one. */
export const LinksWithBlanks: MarkdownConfig = {
  parseInline: [
    {
      name: "LinkWithBlanks",
      before: "Link",
      parse(cx, next, pos) {
        if (next !== BRACKET_OPEN || cx.char(pos + 1) === BRACKET_OPEN || (pos > cx.offset && cx.char(pos - 1) === BRACKET_OPEN)) return -1;
        let depth = 0;
        let close = -1;
        for (let i = pos; i < cx.end; i++) {
          const ch = cx.char(i);
          if (ch === BACKSLASH) i++;
          else if (ch === BRACKET_OPEN) depth++;
          else if (ch === BRACKET_CLOSE && --depth === 0) {
            close = i;
            break;
          }
        }
        if (close < 0 || cx.char(close + 1) !== PAREN_OPEN) return -1;
        const targetFrom = close + 2;
        if (isBlank(cx.char(targetFrom))) return -1;
        let parens = 1;
        let blank = false;
        let end = -1;
        for (let i = targetFrom; i < cx.end; i++) {
          const ch = cx.char(i);
          if (ch === NEWLINE || ch === LESS || ch === GREATER || ch === 34 || ch === 39) return -1;
          if (ch === 32 || ch === 9) blank = true;
          else if (ch === PAREN_OPEN) parens++;
          else if (ch === PAREN_CLOSE && --parens === 0) {
            end = i;
            break;
          }
        }
        // Targets without a blank are CommonMark's own links.
        if (end < 0 || !blank) return -1;
        return cx.addElement(
          cx.elt("Link", pos, end + 1, [
            cx.elt("LinkMark", pos, pos + 1),
            ...cx.parser.parseInline(cx.slice(pos + 1, close), pos + 1),
            cx.elt("LinkMark", close, close + 2),
            cx.elt("URL", targetFrom, end),
            cx.elt("LinkMark", end, end + 1),
          ]),
        );
      },
    },
  ],
};

// ---- Bare links of registered schemes ---------------------------------------------------

const SCHEME_CHARS = /^[a-z][a-z0-9+.-]*/i;

export const BareSchemeLinks: MarkdownConfig = {
  parseInline: [
    {
      name: "BareSchemeLink",
      parse(cx, next, pos) {
        const letter = (next >= 65 && next <= 90) || (next >= 97 && next <= 122);
        if (!letter || (pos > cx.offset && isAlnum(cx.char(pos - 1)))) return -1;
        const head = SCHEME_CHARS.exec(cx.slice(pos, Math.min(cx.end, pos + 40)));
        if (head === null) return -1;
        const scheme = head[0].toLowerCase();
        const colon = pos + head[0].length;
        if (cx.char(colon) !== 58 || !URI_SCHEMES.has(scheme)) return -1;
        let end = colon + 1;
        // Inside link text a bare link ends at the bracket that closes the link.
        const inLink = cx.hasOpenLink;
        while (end < cx.end && !isBlank(cx.char(end)) && !(inLink && cx.char(end) === BRACKET_CLOSE) && cx.char(end) !== LESS) end++;
        // Trailing punctuation belongs to the sentence, as GitHub's autolinks have it.
        while (end > colon + 1 && ".,:;!?\"')".includes(String.fromCharCode(cx.char(end - 1)))) end--;
        if (end <= colon + 1) return -1;
        return cx.addElement(cx.elt("URL", pos, end));
      },
    },
  ],
};

// ---- Inline HTML elements ---------------------------------------------------------------

const START_TAG = /^<([A-Za-z][A-Za-z0-9-]*)(?:\s+[A-Za-z_:][-A-Za-z0-9_:.]*(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'=<>`]+))?)*\s*>/;
const AUTOLINK_OK = /^<(?:https?|ftps?):/i;
const EMAIL = /^<[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*>/;
const SCHEME_LINK = /^<[A-Za-z][A-Za-z0-9+.-]{1,31}:[^\s<>]*>/;

/** A start tag, text on one line, and the matching end tag, as one element. */
export const HtmlElements: MarkdownConfig = {
  defineNodes: [{ name: "HTMLElement" }, { name: "HTMLTag" }],
  parseInline: [
    {
      name: "HTMLElement",
      before: "HTMLTag",
      parse(cx, next, pos) {
        if (next !== LESS) return -1;
        const rest = cx.slice(pos, lineEnd(cx, pos));
        // An angle-bracketed scheme link is not HTML, except the autolinks CommonMark already takes.
        if (SCHEME_LINK.test(rest) && !AUTOLINK_OK.test(rest) && !EMAIL.test(rest)) {
          const close = rest.indexOf(">");
          return cx.addElement(cx.elt("URL", pos, pos + close + 1));
        }
        const start = START_TAG.exec(rest);
        if (start === null) return -1;
        const name = (start[1] as string).toLowerCase();
        const endTag = new RegExp("</" + name + "\\s*>", "i").exec(rest.slice(start[0].length));
        if (endTag === null) return -1;
        const innerFrom = pos + start[0].length;
        const innerTo = innerFrom + endTag.index;
        const end = innerTo + endTag[0].length;
        return cx.addElement(
          cx.elt("HTMLElement", pos, end, [
            cx.elt("HTMLTag", pos, innerFrom),
            ...cx.parser.parseInline(cx.slice(innerFrom, innerTo), innerFrom),
            cx.elt("HTMLTag", innerTo, end),
          ]),
        );
      },
    },
  ],
};
