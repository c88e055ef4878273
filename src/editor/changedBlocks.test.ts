import { EditorSelection, EditorState, type TransactionSpec } from "@codemirror/state";
import type { Decoration, DecorationSet } from "@codemirror/view";
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { noteMarkdown } from "./language";
import type { PreviewMode } from "./livePreview";
import { parsed } from "./parsed.test-support";
import { blockDecorations, nextBlockDecorations } from "./previewWidgets";
import { sameTopLevelBlocks } from "./changedBlocks";
import { noteParser } from "./markdown";

// Pieces of notes whose blocks are drawn as widgets, and the marks that change how the text
// after them reads (a fence left open, a quote, a table row under a table).
const PIECES = [
  "Plain words here.\n\n",
  "| a | b |\n| - | - |\n| 1 | 2 |\n\n",
  "| x |\n",
  "$$\nx^2\n$$\n\n",
  "$$\n",
  "> [!note] Title\n> body\n\n",
  "> a quote\n\n",
  "<div><b>html</b></div>\n\n",
  "```\ncode\n```\n\n",
  "```\n",
  "- item\n",
  "Title\n---\n\n",
  "\n",
  "x",
];

function drawn(set: DecorationSet, doc: number): string[] {
  const out: string[] = [];
  set.between(0, doc, (from, to, deco: Decoration) => {
    const widget = deco.spec.widget as { constructor: { name: string }; source?: string; tex?: string; html?: string } | undefined;
    out.push(`${from}-${to} ${widget?.constructor.name ?? "?"} ${JSON.stringify(widget?.source ?? widget?.tex ?? widget?.html ?? "")}`);
  });
  return out;
}

const edit = fc.record({
  at: fc.double({ min: 0, max: 1, noNaN: true }),
  remove: fc.nat(12),
  insert: fc.constantFrom(...PIECES, "", "|", "\n", "$$", "```", "> ", "[!tip] "),
  caret: fc.option(fc.double({ min: 0, max: 1, noNaN: true }), { nil: undefined }),
});

describe("block decorations kept across changes", () => {
  it.each(["live", "reading"] as PreviewMode[])("equal those read afresh, after any run of edits and caret moves (%s)", (mode) => {
    fc.assert(
      fc.property(fc.array(fc.constantFrom(...PIECES), { minLength: 1, maxLength: 14 }), fc.array(edit, { minLength: 1, maxLength: 6 }), (parts, edits) => {
        let state = parsed(EditorState.create({ doc: parts.join(""), selection: EditorSelection.cursor(0), extensions: [noteMarkdown()] }));
        let kept = blockDecorations(state, mode);
        for (const e of edits) {
          const length = state.doc.length;
          const from = Math.floor(e.at * length);
          const to = Math.min(length, from + e.remove);
          const spec: TransactionSpec = { changes: { from, to, insert: e.insert } };
          const after = length - (to - from) + e.insert.length;
          if (e.caret !== undefined) spec.selection = EditorSelection.cursor(Math.floor(e.caret * after));
          const tr = state.update(spec);
          kept = nextBlockDecorations(kept, tr, mode);
          state = tr.state;
          expect(drawn(kept, state.doc.length)).toEqual(drawn(blockDecorations(state, mode), state.doc.length));
        }
      }),
      { numRuns: 400 },
    );
  });

  it("follows the caret alone: the block it enters shows its source, the one it left is drawn again", () => {
    const doc = "| a |\n| - |\n| 1 |\n\ntext\n\n$$\nx\n$$\n";
    let state = parsed(EditorState.create({ doc, selection: EditorSelection.cursor(doc.indexOf("text")), extensions: [noteMarkdown()] }));
    let kept = blockDecorations(state, "live");
    expect(drawn(kept, doc.length).map((d) => d.split(" ")[1])).toEqual(["TableGrid", "MathWidget"]);
    const tr = state.update({ selection: EditorSelection.cursor(1) });
    kept = nextBlockDecorations(kept, tr, "live");
    state = tr.state;
    expect(drawn(kept, doc.length).map((d) => d.split(" ")[1])).toEqual(["MathWidget"]);
  });

  it("tells a parse of the same text with the same blocks from one whose blocks differ", () => {
    const text = "| a |\n| - |\n\n$$\nx\n$$\n\npara";
    expect(sameTopLevelBlocks(noteParser.parse(text), noteParser.parse(text))).toBe(true);
    // Same length, other blocks: a fence swallows what follows it.
    expect(sameTopLevelBlocks(noteParser.parse("```\nx\n\n$$\n"), noteParser.parse("aaa\nx\n\n$$\n"))).toBe(false);
    expect(sameTopLevelBlocks(noteParser.parse("a\n\nb"), noteParser.parse("a\n\n"))).toBe(false);
  });
});
