// The program's Markdown dialect: CommonMark with GitHub's tables, task lists and autolinks,
// and the additions of inline.ts and blocks.ts. One configuration for the editor; a lighter one
// (no block additions) for cards, callout bodies and previews.
//
// Pure; callable from any thread.

import { GFM, parser as commonmark, type MarkdownConfig, type MarkdownParser } from "@lezer/markdown";
import { DisplayMath, Paragraphs, QuotedCode } from "./blocks";
import { TablesAndSetext } from "./tableAndSetext";
import { QuotesAndListItems, withParagraphContinuations } from "./containers";
import { BareSchemeLinks, Comments, Highlight, HtmlElements, InlineMath, LinksWithBlanks, Strikethrough } from "./inline";

export { LONG_PARAGRAPH_CHARS } from "./blocks";
export { URI_SCHEMES } from "./schemes";

/** The inline additions, shared by both configurations. GitHub's own strikethrough is replaced by ours. */
export const INLINE_DIALECT: readonly MarkdownConfig[] = [Comments, InlineMath, Highlight, Strikethrough, LinksWithBlanks, BareSchemeLinks, HtmlElements];

/** Every addition, for the note editor. */
export const NOTE_DIALECT: readonly MarkdownConfig[] = [...INLINE_DIALECT, DisplayMath, QuotedCode, Paragraphs, TablesAndSetext, QuotesAndListItems];

const gfmWithoutStrike: MarkdownConfig[] = [...GFM, { remove: ["Strikethrough"] }];

/** The note dialect over a CommonMark parser (lezer's own, or one carrying an editor's node props). */
export function noteDialectOf(base: MarkdownParser): MarkdownParser {
  return withParagraphContinuations(base.configure([...gfmWithoutStrike, ...NOTE_DIALECT]));
}

/** The parser of note bodies. */
export const noteParser: MarkdownParser = noteDialectOf(commonmark);

/** The lighter parser of cards, callout bodies and previews: inline additions only. */
export const cardParser: MarkdownParser = commonmark.configure([...gfmWithoutStrike, ...INLINE_DIALECT]);
