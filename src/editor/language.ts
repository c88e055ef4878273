// The note editor's Markdown language: CodeMirror's Markdown mode over the program's dialect,
// with fenced code highlighted by the language list ("markdown" as Markdown, "yaml"/"yml" as
// YAML, anything else by name) and HTML inside Markdown without tag completion.
//
// A fenced block's code is parsed once it is in view: a long note holds many blocks, and their
// parses (after a language loads, or when the note's parse starts over) would otherwise run in
// the background between a person's keys for blocks nobody is looking at.
//
// Pure; callable from any thread.

import { commonmarkLanguage, markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { Language, LanguageDescription, LanguageSupport, ParseContext } from "@codemirror/language";
import { NodeType, Parser, Tree, type Input, type PartialParse, type TreeFragment } from "@lezer/common";
import type { MarkdownParser } from "@lezer/markdown";
import { languages } from "@codemirror/language-data";
import { yaml } from "@codemirror/lang-yaml";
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
    context.skipUntilInView(from, to);
    return { parsedPos: to, stoppedAt: null, stopAt: () => undefined, advance: () => new Tree(NodeType.none, [], [], to - from) };
  }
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

/** The Markdown language support of the note editor. */
export function noteMarkdown(options: { keymap?: boolean } = {}): LanguageSupport {
  noteLanguage ??= new Language(commonmarkLanguage.data, noteDialectOf(commonmarkLanguage.parser as MarkdownParser), [], "markdown");
  return markdown({ base: noteLanguage, codeLanguages: codeLanguage, addKeymap: options.keymap ?? true, completeHTMLTags: false });
}
