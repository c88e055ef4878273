import { EditorSelection, EditorState, Transaction } from "@codemirror/state";
import { afterEach, describe, expect, it } from "vitest";
import { parsed } from "./parsed.test-support";
import { setNoteMaxBytesForTests } from "../../shared/src/noteSize";
import { frontmatterLock, outsideText, sizeGuard } from "./guards";
import { noteMarkdown } from "./language";
import { hiddenMarkDecorations, hiddenMarks, nextPart, type PreviewMode } from "./livePreview";
import { mappedSpan, readPart, stepOf } from "./changedBlocks";
import { syntaxTree } from "@codemirror/language";
import { noteEditorExtensions, selectionToolbarItems } from "./index";
import { EditorView, type DecorationSet } from "@codemirror/view";

afterEach(() => setNoteMaxBytesForTests(undefined));

describe("the size guard", () => {
  const CAP = 5_242_880;
  const refused: number[] = [];
  const state = (doc: string): EditorState => EditorState.create({ doc, extensions: [sizeGuard((b) => refused.push(b))] });

  it("takes a text of exactly 5 MiB and refuses one byte more", () => {
    const at = state("x".repeat(CAP - 1));
    expect(at.update({ changes: { from: 0, insert: "y" } }).state.doc.length).toBe(CAP);
    const full = state("x".repeat(CAP));
    expect(full.update({ changes: { from: 0, insert: "y" } }).state.doc.length).toBe(CAP);
    expect(refused.at(-1)).toBe(CAP + 1);
  });

  it("counts UTF-8 bytes, a pair split at the edge whole, and lets an over-cap text shrink", () => {
    setNoteMaxBytesForTests(12);
    expect(state("😀😀x").update({ changes: { from: 5, insert: "é" } }).state.doc.toString()).toBe("😀😀xé");
    expect(state("😀😀xé").update({ changes: { from: 6, insert: "é" } }).state.doc.toString()).toBe("😀😀xé");
    // A change inside the first pair keeps the size where it was: allowed.
    expect(state("😀😀xyz").update({ changes: { from: 1, to: 2, insert: "\uDE03" } }).state.doc.toString()).toBe("😃😀xyz");
    const over = state("é".repeat(10));
    expect(over.update({ changes: { from: 0, to: 2, insert: "a" } }).state.doc.toString()).toBe("a" + "é".repeat(8));
    expect(over.update({ changes: { from: 0, to: 1, insert: "😀" } }).state.doc.toString()).toBe("é".repeat(10));
  });
});

describe("the front matter lock", () => {
  const doc = "---\ntitle: Plan\n---\nbody";
  const locked = EditorState.create({ doc, extensions: [frontmatterLock()] });

  it("refuses the person's changes to the block and lets the body and the program's changes through", () => {
    expect(locked.update({ changes: { from: 5, insert: "x" }, userEvent: "input.type" }).state.doc.toString()).toBe(doc);
    expect(locked.update({ changes: { from: doc.length, insert: "!" }, userEvent: "input.type" }).state.doc.toString()).toBe(doc + "!");
    const newer = "---\ntitle: Plans\n---\nbody";
    expect(locked.update(outsideText(locked, newer)).state.doc.toString()).toBe(newer);
  });

  it("keeps program changes out of the undo history", () => {
    const tr = locked.update(outsideText(locked, "---\ntitle: Plan\n---\nbody2"));
    expect(tr.annotation(Transaction.addToHistory)).toBe(false);
  });
});

describe("live preview", () => {
  const text = "# Head\n**bold** and [link](https://x.example)\n```\n**code**\n```\n`code` $x*y*$";
  const hidden = (mode: PreviewMode, caret: number): string[] => {
    const state = parsed(EditorState.create({ doc: text, selection: EditorSelection.cursor(caret), extensions: [noteMarkdown()] }));
    return hiddenMarks(state, mode).map((r) => text.slice(r.from, r.to));
  };

  it("hides marks off the active line and shows them on it", () => {
    expect(hidden("live", text.length)).toEqual(["# ", "**", "**", "[", "]", "(", "https://x.example", ")"]);
    expect(hidden("live", 2)).toEqual(["**", "**", "[", "]", "(", "https://x.example", ")", "`", "`"]);
  });

  it("leaves the front matter's fences alone: they are no rule and no setext underline", () => {
    for (const note of ["---\ntitle: Plan\n---\n# Head\n", "---\ntags:\n  - a\n---\n# Head\n"]) {
      const state = parsed(EditorState.create({ doc: note, selection: EditorSelection.cursor(note.length), extensions: [noteMarkdown()] }));
      expect(hiddenMarks(state, "reading").map((r) => note.slice(r.from, r.to))).toEqual(["# "]);
    }
  });

  it("hides nothing in source mode and reveals nothing in reading view", () => {
    expect(hidden("source", 2)).toEqual([]);
    expect(hidden("reading", 2)).toEqual(["# ", "**", "**", "[", "]", "(", "https://x.example", ")", "`", "`"]);
  });
});

describe("line directions", () => {
  const perLine = (doc: string) => EditorState.create({ doc, extensions: noteEditorExtensions() });
  it("are worked out per line only once the note holds right-to-left text", () => {
    const plain = perLine("Plain words\nMore words");
    expect(plain.facet(EditorView.perLineTextDirection)).toBe(false);
    const typed = plain.update({ changes: { from: 0, insert: "שלום " } }).state;
    expect(typed.facet(EditorView.perLineTextDirection)).toBe(true);
    // Taking the text out again keeps it on: switching back and forth would redraw every line.
    expect(typed.update({ changes: { from: 0, to: 5 } }).state.facet(EditorView.perLineTextDirection)).toBe(true);
    expect(perLine("Words\nمرحبا").facet(EditorView.perLineTextDirection)).toBe(true);
  });
});

describe("the selection toolbar", () => {
  const items = (doc: string, from: number, to: number, readOnly = false) =>
    selectionToolbarItems(parsed(EditorState.create({ doc, selection: EditorSelection.range(from, to), extensions: [noteMarkdown(), EditorState.readOnly.of(readOnly)] })));
  it("shows inline formatting for a selection, the menus outside tables, nothing without a selection or in a read-only note", () => {
    const text = "Some words\n\n| a | b |\n| - | - |\n| cell | d |";
    const outside = items(text, 0, 4);
    expect(outside?.buttons.map((b) => b.id)).toEqual(["editor:toggle-bold", "editor:toggle-italics", "editor:toggle-strikethrough", "editor:toggle-highlight", "editor:toggle-code", "editor:insert-link"]);
    expect(outside?.groups.map((g) => g.label)).toEqual(["Turn into", "Lists", "More formatting"]);
    const cell = text.indexOf("cell");
    expect(items(text, cell, cell + 4)?.groups).toEqual([]);
    expect(items(text, 3, 3)).toBeNull();
    expect(items(text, 0, 4, true)).toBeNull();
  });
});

describe("drawing while the parse falls short of the view", () => {
  // A new state parses its first few thousand characters only: the rest is the view's lower part
  // the parse has not reached yet. The marks drawn there before stay, moved with the text, until
  // the parse gets there.
  const doc = Array.from({ length: 400 }, (_, i) => `Line ${i} with **bold** words.`).join("\n\n");
  const start = EditorState.create({ doc, selection: EditorSelection.cursor(20), extensions: [noteMarkdown()] });
  const inView = { from: 0, to: 8000 };
  const read = hiddenMarkDecorations("live");
  const drawn = readPart(start.doc, noteMarkdown().language.parser.parse(doc), inView, (tree, from, to) => read(start, tree, from, to));
  const hiddenFrom = (set: DecorationSet, from: number): string[] => {
    const out: string[] = [];
    set.between(from, inView.to + 10, (a, b) => void out.push(`${a}-${b}`));
    return out;
  };
  it.each([
    ["a key typed on the caret's line", { changes: { from: 20, insert: "a" }, selection: EditorSelection.cursor(21) }],
    ["the caret moved to another line", { changes: { from: 20, insert: "a" }, selection: EditorSelection.cursor(200) }],
    ["a new line typed (the caret's line split)", { changes: { from: 20, insert: "\n" }, selection: EditorSelection.cursor(21) }],
  ])("%s", (_name, spec) => {
    const tr = start.update(spec);
    const short = syntaxTree(tr.state);
    expect(short.length).toBeLessThan(inView.to);
    const next = nextPart(drawn, stepOf(tr), short, mappedSpan(inView, tr.changes), read);
    expect(hiddenFrom(next.decorations, short.length).length).toBeGreaterThan(100);
    expect(hiddenFrom(next.decorations, short.length)).toEqual(hiddenFrom(drawn.decorations.map(tr.changes), short.length));
    // Once the parse has caught up, what is drawn is what a fresh reading draws.
    const whole = noteMarkdown().language.parser.parse(tr.state.doc.toString());
    const caughtUp = nextPart(next, stepOf(tr.state.update({})), whole, next.covered!, read);
    const fresh = readPart(tr.state.doc, whole, next.covered!, (tree, from, to) => read(tr.state, tree, from, to));
    expect(hiddenFrom(caughtUp.decorations, 0)).toEqual(hiddenFrom(fresh.decorations, 0));
  });
});
