// The note editor's Markdown language: CodeMirror's Markdown mode over the program's dialect,
// with fenced code highlighted by the language list ("markdown" as Markdown, "yaml"/"yml" as
// YAML, anything else by name) and HTML inside Markdown without tag completion.
//
// Pure; callable from any thread.

import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { LanguageDescription, LanguageSupport, type Language } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { yaml } from "@codemirror/lang-yaml";
import { NOTE_DIALECT, INLINE_DIALECT } from "./markdown";

const dialect = [{ remove: ["Strikethrough"] }, ...NOTE_DIALECT];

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
  return markdown({ base: markdownLanguage, extensions: dialect, codeLanguages: codeLanguage, addKeymap: options.keymap ?? true, completeHTMLTags: false });
}
