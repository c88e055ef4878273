// The test build's editor page: the note editor on a fixture text, with a bare CodeMirror editor
// (the Markdown language and line wrapping only) beside it for benchmarks. The query picks the
// options (source, preview, lockFrontmatter, typewriterMode, each "1") and the look (theme=night).

import { markdown } from "@codemirror/lang-markdown";
import { forceParsing } from "@codemirror/language";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";

import "../../../src/components/fonts.css";
import "../../../src/components/tokens.css";
import "../../../src/editor/editor.css";
import "./editor-page.css";
import { noteEditorExtensions } from "../../../src/editor";
import fixture from "./fixture.md";

declare global {
  interface Window {
    __note?: EditorView;
    __bare?: EditorView;
    /** Parses the note's whole text (else finished in the background); answers whether it is done. */
    __noteParsed?: () => boolean;
  }
}

const query = new URLSearchParams(location.search);
const on = (name: string) => query.get(name) === "1";
if (query.get("theme") === "night") document.documentElement.classList.add("theme-night");

function mount(): void {
  const text = query.get("text") ?? fixture;
  window.__note = new EditorView({
    parent: document.getElementById("note")!,
    state: EditorState.create({
      doc: text,
      extensions: [
        noteEditorExtensions({
          source: on("source"),
          preview: on("preview"),
          lockFrontmatter: on("lockFrontmatter"),
          typewriterMode: on("typewriterMode"),
          extra: [EditorView.contentAttributes.of({ "aria-label": "Note text" })],
        }),
      ],
    }),
  });
  window.__bare = new EditorView({
    parent: document.getElementById("bare")!,
    state: EditorState.create({
      doc: text,
      extensions: [markdown(), EditorView.lineWrapping, EditorView.contentAttributes.of({ "aria-label": "Bare editor text", tabindex: "0" })],
    }),
  });
  window.__noteParsed = () => forceParsing(window.__note!, window.__note!.state.doc.length, 500);
  document.documentElement.dataset.ready = "true";
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", mount);
else mount();
