// The note editor's Markdown language: CodeMirror's Markdown mode over the program's dialect,
// with fenced code highlighted by the language list ("markdown" as Markdown, "yaml"/"yml" as
// YAML, anything else by name) and HTML inside Markdown without tag completion.
//
// A fenced block's code and an HTML tag or block are parsed in their language once they are in
// view. A long note holds thousands of them, and when a key's parse runs out of time on a busy
// machine, CodeMirror no longer trusts the nested parses after the point it stopped at: the
// next key parses every one of them again, runs out of time again, and typing falls further
// behind with each key. Out of view each costs next to nothing; what is drawn is the same.
//
// Pure; callable from any thread.

import { commonmarkLanguage, markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { Language, LanguageDescription, LanguageSupport, ParseContext } from "@codemirror/language";
import { NodeType, Parser, Tree, type Input, type PartialParse, type TreeFragment } from "@lezer/common";
import type { MarkdownParser } from "@lezer/markdown";
import { languages } from "@codemirror/language-data";
import { yaml } from "@codemirror/lang-yaml";
import { html } from "@codemirror/lang-html";
import { INLINE_DIALECT, noteDialectOf } from "./markdown";

// The dialect over CodeMirror's CommonMark parser, whose node props (language data, headings,
// indentation) the Markdown keymap needs: so the editor parses exactly as `noteParser` does.
let noteLanguage: Language | null = null;

let markdownInCode: LanguageSupport | null = null;
const yamlLanguage = yaml().language;

/**
 * A code language's parser that parses a block only while it is in the editor's view (or
 * outside any editor); a block out of view is left unparsed and marked for the editor's parse
 * to take up once it is scrolled into view.
 */
class InViewParser extends Parser {
  constructor(readonly inner: Parser) {
    super();
  }
  createParse(input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
    const context = ParseContext.get();
    const from = ranges[0]?.from ?? 0;
    const to = ranges[ranges.length - 1]?.to ?? from;
    if (context === null || (from <= context.viewport.to && to >= context.viewport.from)) return this.inner.createParse(input, fragments, ranges);
    skipOnce(context, from, to);
    return { parsedPos: to, stoppedAt: null, stopAt: () => undefined, advance: () => new Tree(NodeType.none, [], [], to - from) };
  }
}

type Span = { readonly from: number; readonly to: number };

/** The spans a list of skipped ranges holds, by `from` and `to` in one number (a note is far under 2^26 characters). */
const skipKeys = new WeakMap<readonly Span[], { keys: Set<number>; length: number }>();

/**
 * Tells the editor's parse that [from, to) waits to be in view, unless it already waits. A
 * parse that starts over after running out of time meets the same blocks again; each telling
 * would add one more range that every later change maps and every scroll walks, without end
 * while someone types fast in a long note.
 */
function skipOnce(context: ParseContext, from: number, to: number): void {
  // The context's list of waiting ranges is CodeMirror's own: without it, tell every time.
  const skipped = (context as unknown as { skipped?: unknown }).skipped;
  if (!Array.isArray(skipped)) return context.skipUntilInView(from, to);
  const list = skipped as readonly Span[];
  let known = skipKeys.get(list);
  // Scrolling takes ranges out of the list in place: then it is read again.
  if (known === undefined || known.length !== list.length) skipKeys.set(list, (known = { keys: new Set(list.map((r) => r.from * 2 ** 26 + r.to)), length: list.length }));
  const key = from * 2 ** 26 + to;
  if (known.keys.has(key)) return;
  context.skipUntilInView(from, to);
  known.keys.add(key);
  known.length = list.length;
}

const inView = new WeakMap<Language, Language>();

/** `language` parsing its blocks only in view. */
function parsedInView(language: Language): Language {
  let wrapped = inView.get(language);
  if (wrapped === undefined) inView.set(language, (wrapped = new Language(language.data, new InViewParser(language.parser), [], language.name)));
  return wrapped;
}

/** The language of a fenced code block's info word, or null. */
export function codeLanguage(info: string): Language | LanguageDescription | null {
  const name = info.trim().toLowerCase();
  if (name === "") return null;
  if (name === "markdown" || name === "md") return parsedInView((markdownInCode ??= markdown({ base: markdownLanguage, extensions: [{ remove: ["Strikethrough"] }, ...INLINE_DIALECT] })).language);
  if (name === "yaml" || name === "yml") return parsedInView(yamlLanguage);
  const described = LanguageDescription.matchLanguageName(languages, name, true);
  // A language not loaded yet is loaded by the Markdown mode, which parses again once it is.
  return described?.support === undefined ? described : parsedInView(described.support.language);
}

// HTML inside Markdown, as CodeMirror's Markdown mode has it (closing tags not matched), parsed
// only in view.
let htmlInView: LanguageSupport | null = null;
function htmlInMarkdown(): LanguageSupport {
  if (htmlInView === null) {
    const support = html({ matchClosingTags: false });
    htmlInView = new LanguageSupport(parsedInView(support.language), support.support);
  }
  return htmlInView;
}

/** The Markdown language support of the note editor. */
export function noteMarkdown(options: { keymap?: boolean } = {}): LanguageSupport {
  noteLanguage ??= new Language(commonmarkLanguage.data, noteDialectOf(commonmarkLanguage.parser as MarkdownParser), [], "markdown");
  return markdown({ base: noteLanguage, codeLanguages: codeLanguage, htmlTagLanguage: htmlInMarkdown(), addKeymap: options.keymap ?? true, completeHTMLTags: false });
}
