import { Language } from "@codemirror/language";
import { EditorState, type StateField } from "@codemirror/state";
import type { Tree } from "@lezer/common";
import { describe, expect, it } from "vitest";
import { noteMarkdown } from "./language";

/** What the test drives of CodeMirror's parse context (its view does the same). */
interface EditorParse {
  tree: Tree;
  work(until: number, upto?: number): boolean;
  updateViewport(viewport: { from: number; to: number }): boolean;
}

describe("fenced code languages", () => {
  it("parse a block with its language while it is in view, and one out of view once scrolled to", () => {
    const block = "```yaml\nkey: value\n```";
    const doc = `${block}\n\n${"Words of prose between the blocks. ".repeat(2000)}\n\n${block}\n`;
    const last = doc.lastIndexOf("```yaml");
    const state = EditorState.create({ doc, extensions: [noteMarkdown()] });
    // The editor's parse, driven as the view drives it (a new state's view is its first lines).
    const context = state.field((Language as unknown as { state: StateField<{ context: EditorParse }> }).state).context;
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
