// The note editor's Markdown language: CodeMirror's Markdown mode over the program's dialect,
// with fenced code highlighted by the language list ("markdown" as Markdown, "yaml"/"yml" as
// YAML, anything else by name) and HTML inside Markdown without tag completion.
//
// Pure; callable from any thread.

import { commonmarkLanguage, markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { Language, LanguageDescription, LanguageSupport } from "@codemirror/language";
import type { MarkdownParser } from "@lezer/markdown";
import { languages } from "@codemirror/language-data";
import { yaml } from "@codemirror/lang-yaml";
import { INLINE_DIALECT, noteDialectOf } from "./markdown";

// The dialect over CodeMirror's CommonMark parser, whose node props (language data, headings,
// indentation) the Markdown keymap needs: so the editor parses exactly as `noteParser` does.
let noteLanguage: Language | null = null;

let markdownInCode: LanguageSupport | null = null;

/** The language of a fenced code block's info word, or null. */
export function codeLanguage(info: string): Language | LanguageDescription | null {
  const name = info.trim().toLowerCase();
  if (name === "") return null;
  if (name === "markdown" || name === "md") return (markdownInCode ??= markdown({ base: markdownLanguage, extensions: [{ remove: ["Strikethrough"] }, ...INLINE_DIALECT] })).language;
  if (name === "yaml" || name === "yml") return yaml().language;
  return LanguageDescription.matchLanguageName(languages, name, true);
}

/** The Markdown language support of the note editor. */
export function noteMarkdown(options: { keymap?: boolean } = {}): LanguageSupport {
  noteLanguage ??= new Language(commonmarkLanguage.data, noteDialectOf(commonmarkLanguage.parser as MarkdownParser), [], "markdown");
  return markdown({ base: noteLanguage, codeLanguages: codeLanguage, addKeymap: options.keymap ?? true, completeHTMLTags: false });
}
