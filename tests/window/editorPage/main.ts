// The test build's editor page: the note editor on a fixture text, with a bare CodeMirror editor
// (the Markdown language and line wrapping only) beside it for benchmarks. The query picks the
// options (source, preview, lockFrontmatter, typewriterMode, each "1"), the look (theme=night),
// a long generated text for the benchmarks (big=plain or big=worst) and one editor alone
// (only=note or only=bare) for timing the first paint. bareLanguage=note gives the bare editor the
// note's language, bareLanguage=dialect the note's dialect without the fenced code languages:
// they tell the language's share of a key's cost from the rest of the note editor's.

import { commonmarkLanguage, markdown } from "@codemirror/lang-markdown";
import { Language } from "@codemirror/language";
import type { MarkdownParser } from "@lezer/markdown";
import { noteDialectOf } from "../../../src/editor/markdown";
import { forceParsing, syntaxTree } from "@codemirror/language";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";

import "../../../src/components/fonts.css";
import "../../../src/components/tokens.css";
import "../../../src/components/controls.css";
import "../../../src/editor/editor.css";
import "./editor-page.css";
import { noteEditorExtensions } from "../../../src/editor";
import { noteMarkdown } from "../../../src/editor/language";
import fixture from "./fixture.md";

declare global {
  interface Window {
    __note?: EditorView;
    __bare?: EditorView;
    /**
     * Parses both editors' whole text (else finished in the background, each as far as its
     * viewport asks); answers whether it is done. Both are parsed alike: a key costs more in a
     * longer parsed tree, and the benchmarks compare the editors in the same state.
     */
    __noteParsed?: () => boolean;
    /** Per editor, each key's time from keydown to the first task after the next frame (ms). */
    __latency?: { note: number[]; bare: number[] };
    /** From the start of mounting to the first task after the first frame (ms). */
    __firstPaint?: number;
    /** Per key typed mid-text by dispatch alone: the update, then CodeMirror's measure (forced layout), in ms; plus each view plugin's share of the updates. */
    __keyCost?: (which: "note" | "bare", keys: number, whole: boolean) => KeyCost;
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

/** What `__keyCost` answers: per key the update and the measure (ms); how many keys left the parse short of the note's end, and how many of their parses ran out of time; the shares of the state, the parse, the fields and the view plugins (ms a key). */
interface KeyCost {
  update: number[];
  measure: number[];
  cut: number;
  outOfTime: number;
  plugins: { name: string; ms: number }[];
}

/**
 * Keys typed by dispatch, each followed by the measure CodeMirror would run at the next frame:
 * what the editor itself costs per key, without the queueing of real key events on a busy machine.
 */
function keyCost(which: "note" | "bare", keys: number, whole: boolean): KeyCost {
  const view = which === "note" ? window.__note : window.__bare;
  if (view === undefined) throw new Error(`no ${which} editor on the page`);
  // The view's plugins, timed by wrapping their update (CodeMirror keeps them as `plugins`).
  const plugins = (view as unknown as { plugins: { value: { update?: (u: unknown) => void } | null }[] }).plugins;
  const shares = plugins.map((p) => ({ name: (p.value?.update?.toString() ?? "").slice(0, 120).replace(/\s+/g, " "), ms: 0 }));
  const restore: (() => void)[] = [];
  plugins.forEach((p, i) => {
    const value = p.value;
    const update = value?.update;
    if (value === null || update === undefined) return;
    const own = Object.prototype.hasOwnProperty.call(value, "update");
    restore.push(() => (own ? (value.update = update) : delete value.update));
    value.update = (u: unknown) => {
      const t = performance.now();
      update.call(value, u);
      shares[i]!.ms += performance.now() - t;
    };
  });
  // The state's fields, timed by wrapping their update (found by walking the configuration).
  type Field = { createF: () => unknown; updateF: (v: unknown, tr: unknown) => unknown };
  const fields: Field[] = [];
  const seen = new Set<unknown>();
  const walk = (ext: unknown): void => {
    if (ext === null || typeof ext !== "object" || seen.has(ext)) return;
    seen.add(ext);
    if (Array.isArray(ext)) return ext.forEach(walk);
    const e = ext as Record<string, unknown>;
    if (typeof e.updateF === "function" && typeof e.createF === "function") fields.push(e as unknown as Field);
    for (const key of ["inner", "extension", "provides", "support"]) if (key in e && e[key] !== ext) walk(e[key]);
  };
  walk((view.state as unknown as { config: { base: unknown } }).config.base);
  const fieldShares = fields.map((f) => ({ name: "field " + f.createF.toString().slice(0, 100).replace(/\s+/g, " "), ms: 0 }));
  fields.forEach((f, i) => {
    const updateF = f.updateF;
    f.updateF = (v, tr) => {
      const t = performance.now();
      const out = updateF(v, tr);
      fieldShares[i]!.ms += performance.now() - t;
      return out;
    };
    restore.push(() => (f.updateF = updateF));
  });
  const line = view.state.doc.lineAt(Math.floor(view.state.doc.length / 2));
  view.focus();
  view.dispatch({ selection: { anchor: line.to }, scrollIntoView: true });
  (view as unknown as { measure: () => void }).measure();
  for (const s of [...shares, ...fieldShares]) s.ms = 0;
  const update: number[] = [];
  const measure: number[] = [];
  let cut = 0;
  const stateShare = { name: "the new state (filters, fields, parse)", ms: 0 };
  // The language's parse, timed apart by wrapping its state field (one field for every editor).
  const parseShare = { name: "the parse (the language's field)", ms: 0 };
  let outOfTime = 0;
  const languageField = (Language as unknown as { state: Field }).state;
  const parseUpdate = languageField.updateF;
  languageField.updateF = (v, tr) => {
    const t = performance.now();
    const out = parseUpdate(v, tr);
    const ms = performance.now() - t;
    parseShare.ms += ms;
    // CodeMirror gives a key's parse 20 ms; past that it stops where it got to.
    if (ms >= 20) outOfTime++;
    return out;
  };
  restore.push(() => (languageField.updateF = parseUpdate));
  for (let i = 0; i < keys; i++) {
    // With `whole`, each key starts from a whole parse, as at a typist's pace, where the parse
    // catches up between keys; else keys follow each other as in a fast burst, where it does not.
    if (whole) forceParsing(view, view.state.doc.length, 1000);
    const at = view.state.selection.main.head;
    const t0 = performance.now();
    const tr = view.state.update({ changes: { from: at, insert: i % 6 === 5 ? " " : "abcdefghij"[i % 10]! }, selection: { anchor: at + 1 }, userEvent: "input.type", scrollIntoView: true });
    void tr.state;
    stateShare.ms += performance.now() - t0;
    view.dispatch(tr);
    const t1 = performance.now();
    (view as unknown as { measure: () => void }).measure();
    update.push(t1 - t0);
    if (syntaxTree(view.state).length < view.state.doc.length) cut++;
    measure.push(performance.now() - t1);
  }
  for (const r of restore) r();
  return { update, measure, cut, outOfTime, plugins: [stateShare, parseShare, ...fieldShares, ...shares].filter((s) => s.ms > 0.05 * keys).map((s) => ({ name: s.name, ms: s.ms / keys })) };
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
  window.__keyCost = keyCost;
  window.__noteParsed = () => [window.__note, window.__bare].every((view) => view === undefined || forceParsing(view, view.state.doc.length, 500));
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
      extensions: [query.get("bareLanguage") === "note" ? noteMarkdown() : query.get("bareLanguage") === "dialect" ? markdown({ base: new Language(commonmarkLanguage.data, noteDialectOf(commonmarkLanguage.parser as MarkdownParser), [], "markdown") }) : markdown(), EditorView.lineWrapping, EditorView.contentAttributes.of({ "aria-label": "Bare editor text", tabindex: "0" })],
    }),
  });
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", mount);
else mount();
