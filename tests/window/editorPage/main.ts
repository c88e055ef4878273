// The test build's editor page: the note editor on a fixture text, with a bare CodeMirror editor
// (the Markdown language and line wrapping only) beside it for benchmarks. The query picks the
// options (source, preview, lockFrontmatter, typewriterMode, each "1"), the look (theme=night),
// a long generated text for the benchmarks (big=plain or big=worst) and one editor alone
// (only=note or only=bare) for timing the first paint.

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
    /** Per editor, each key's time from keydown to the first task after the next frame (ms). */
    __latency?: { note: number[]; bare: number[] };
    /** From the start of mounting to the first task after the first frame (ms). */
    __firstPaint?: number;
  }
}

const query = new URLSearchParams(location.search);
const on = (name: string) => query.get(name) === "1";
if (query.get("theme") === "night") document.documentElement.classList.add("theme-night");

/** Keys timed from keydown's time stamp to the first task after the next animation frame. */
function timeKeys(view: EditorView, into: number[]): void {
  view.contentDOM.addEventListener(
    "keydown",
    (event) => {
      const start = event.timeStamp;
      requestAnimationFrame(() => setTimeout(() => into.push(performance.now() - start), 0));
    },
    { capture: true },
  );
}

function mount(): void {
  const big = query.get("big");
  const text = big === "plain" || big === "worst" ? longNote(big) : (query.get("text") ?? fixture);
  const only = query.get("only");
  // One editor alone takes the whole page (the small-screen layout is looked at so).
  if (only === "note") document.getElementById("bare")?.remove();
  if (only === "bare") document.getElementById("note")?.remove();
  const started = performance.now();
  if (only !== "bare") mountNote(text);
  if (only !== "note") mountBare(text);
  window.__latency = { note: [], bare: [] };
  if (window.__note) timeKeys(window.__note, window.__latency.note);
  if (window.__bare) timeKeys(window.__bare, window.__latency.bare);
  requestAnimationFrame(() => setTimeout(() => (window.__firstPaint = performance.now() - started), 0));
  window.__noteParsed = () => (window.__note ? forceParsing(window.__note, window.__note.state.doc.length, 500) : true);
  document.documentElement.dataset.ready = "true";
}

/** About 100,000 words: plain prose, or (worst) every construct of the fixture spread through it. */
function longNote(kind: "plain" | "worst"): string {
  const prose = "The beds were turned in spring and the beans went in along the north fence where the light stays longest in the evening.";
  const body = fixture.slice(fixture.indexOf("# Field notes"));
  const parts: string[] = [];
  let words = 0;
  for (let i = 0; words < 100_000; i++) {
    const part = kind === "worst" && i % 4 === 3 ? body : `${prose} ${prose} ${prose}`;
    parts.push(part);
    words += part.split(/\s+/).length;
  }
  return parts.join("\n\n");
}

function mountNote(text: string): void {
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
}

function mountBare(text: string): void {
  window.__bare = new EditorView({
    parent: document.getElementById("bare")!,
    state: EditorState.create({
      doc: text,
      extensions: [markdown(), EditorView.lineWrapping, EditorView.contentAttributes.of({ "aria-label": "Bare editor text", tabindex: "0" })],
    }),
  });
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", mount);
else mount();
