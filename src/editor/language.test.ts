import { Language } from "@codemirror/language";
import { EditorState, type StateField } from "@codemirror/state";
import type { Tree } from "@lezer/common";
import { describe, expect, it, vi } from "vitest";
import { noteMarkdown } from "./language";

/** What the test drives of CodeMirror's parse context (its view does the same). */
interface EditorParse {
  tree: Tree;
  work(until: number, upto?: number): boolean;
  updateViewport(viewport: { from: number; to: number }): boolean;
  /** The ranges left unparsed until they are in view. */
  skipped: readonly { from: number; to: number }[];
}

const languageState = (Language as unknown as { state: StateField<{ context: EditorParse }> }).state;

describe("fenced code languages", () => {
  it("parse a block with its language while it is in view, and one out of view once scrolled to", () => {
    const block = "```yaml\nkey: value\n```";
    const doc = `${block}\n\n${"Words of prose between the blocks. ".repeat(2000)}\n\n${block}\n`;
    const last = doc.lastIndexOf("```yaml");
    const state = EditorState.create({ doc, extensions: [noteMarkdown()] });
    // The editor's parse, driven as the view drives it (a new state's view is its first lines).
    const context = state.field(languageState).context;
    const innerAt = (blockFrom: number): string => context.tree.resolveInner(blockFrom + "```yaml\nke".length, 1).name;
    expect(context.work(10_000, doc.length)).toBe(true);
    const yamlNode = innerAt(0);
    expect(yamlNode).not.toBe("CodeText");
    expect(innerAt(last)).not.toBe(yamlNode);
    // Scrolled to the last block: the parse takes it up.
    expect(context.updateViewport({ from: last - 100, to: doc.length })).toBe(true);
    expect(context.work(10_000, doc.length)).toBe(true);
    expect(innerAt(last)).toBe(yamlNode);
  });
});

describe("HTML inside Markdown", () => {
  it("is parsed as HTML in view, and out of view once scrolled to", () => {
    const line = "Press <kbd>Ctrl</kbd> now.";
    const doc = `${line}\n\n${"Words of prose between the tags. ".repeat(2000)}\n\n${line}\n`;
    const last = doc.lastIndexOf(line);
    const state = EditorState.create({ doc, extensions: [noteMarkdown()] });
    const context = state.field(languageState).context;
    const tagNameAt = (lineFrom: number): string => context.tree.resolveInner(lineFrom + "Press <k".length, 1).name;
    expect(context.work(10_000, doc.length)).toBe(true);
    expect(tagNameAt(0)).toBe("TagName");
    expect(tagNameAt(last)).not.toBe("TagName");
    expect(context.updateViewport({ from: last - 100, to: doc.length })).toBe(true);
    expect(context.work(10_000, doc.length)).toBe(true);
    expect(tagNameAt(last)).toBe("TagName");
  });
});

describe("a parse that keeps running out of time", () => {
  it("tells the editor of each block waiting to be in view once, and catches up when given time", () => {
    const part = "```yaml\nkey: value\n```\n\nA <kbd>key</kbd> in prose.\n\n" + "Prose between the blocks. ".repeat(300);
    const doc = Array.from({ length: 40 }, () => part).join("\n\n");
    // Keys typed in the prose just before a block in the middle, which stays in view.
    const block = doc.indexOf("```yaml", Math.floor(doc.length / 2));
    const mid = block - 10;
    let state = EditorState.create({ doc, extensions: [noteMarkdown()] });
    const context = (): EditorParse => state.field(languageState).context;
    context().updateViewport({ from: mid - 500, to: mid + 500 });
    expect(context().work(10_000, doc.length)).toBe(true);
    state = state.update({}).state;
    const waiting = context().skipped.length;
    expect(waiting).toBeGreaterThan(30);
    // A busy machine: each key's parse has time for a few steps only, stops, and starts over
    // at the next key, meeting the same blocks again.
    let clock = 0;
    const now = vi.spyOn(Date, "now").mockImplementation(() => (clock += 3));
    try {
      for (let i = 0; i < 30; i++) {
        state = state.update({ changes: { from: mid + i, insert: "a" } }).state;
        context().updateViewport({ from: mid + i - 500, to: mid + i + 500 });
      }
    } finally {
      now.mockRestore();
    }
    expect(context().skipped.length).toBeLessThanOrEqual(waiting);
    // Given time, the parse reaches the end, and what is in view is parsed in its language.
    expect(context().work(10_000, state.doc.length)).toBe(true);
    expect(context().tree.length).toBe(state.doc.length);
    expect(context().tree.resolveInner(block + 30 + "```yaml\nke".length, 1).name).not.toBe("CodeText");
  });
});
