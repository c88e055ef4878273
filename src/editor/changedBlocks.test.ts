import { ensureSyntaxTree } from "@codemirror/language";
import { EditorSelection, EditorState, type TransactionSpec } from "@codemirror/state";
import type { Tree } from "@lezer/common";
import type { Decoration, DecorationSet } from "@codemirror/view";
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { noteMarkdown } from "./language";
import type { PreviewMode } from "./livePreview";
import { parsed } from "./parsed.test-support";
import { blockDecorations, initialBlocks, nextBlocks } from "./previewWidgets";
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

/**
 * The state's whole parse. A transaction parses for a short time only: on a busy machine the
 * tree a state holds may stop short, and the comparisons here are of whole parses.
 */
function whole(state: EditorState): Tree {
  const tree = ensureSyntaxTree(state, state.doc.length, 10_000);
  if (tree === null) throw new Error("the text did not parse in time");
  return tree;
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
        let kept = initialBlocks(state, mode);
        for (const e of edits) {
          const length = state.doc.length;
          const from = Math.floor(e.at * length);
          const to = Math.min(length, from + e.remove);
          const spec: TransactionSpec = { changes: { from, to, insert: e.insert } };
          const after = length - (to - from) + e.insert.length;
          if (e.caret !== undefined) spec.selection = EditorSelection.cursor(Math.floor(e.caret * after));
          const tr = state.update(spec);
          state = tr.state;
          const tree = whole(state);
          kept = nextBlocks(kept, tr, mode, tree);
          expect(drawn(kept.decorations, state.doc.length)).toEqual(drawn(blockDecorations(state, mode, tree), state.doc.length));
        }
      }),
      { numRuns: 400 },
    );
  });

  // The parse may stop short of the note's end when time runs out and go on later: every step
  // here gets either the whole parse or one stopped at a random place, and whenever a whole
  // parse arrives the kept decorations must equal a fresh read.
  it.each(["live", "reading"] as PreviewMode[])("equal those read afresh once the parse catches up, after parses stopped short (%s)", (mode) => {
    const parser = noteMarkdown().language.parser;
    const stoppedAt = (text: string, at: number): Tree => {
      const parse = parser.startParse(text);
      parse.stopAt(at);
      for (;;) {
        const tree = parse.advance();
        if (tree !== null) return tree;
      }
    };
    fc.assert(
      fc.property(
        fc.array(fc.constantFrom(...PIECES), { minLength: 1, maxLength: 14 }),
        fc.array(fc.record({ edit, cut: fc.option(fc.double({ min: 0, max: 1, noNaN: true }), { nil: undefined }) }), { minLength: 1, maxLength: 8 }),
        (parts, steps) => {
          let state = parsed(EditorState.create({ doc: parts.join(""), selection: EditorSelection.cursor(0), extensions: [noteMarkdown()] }));
          let kept = initialBlocks(state, mode);
          const check = (tree: Tree) => expect(drawn(kept.decorations, state.doc.length)).toEqual(drawn(blockDecorations(state, mode, tree), state.doc.length));
          for (const { edit: e, cut } of [...steps, { edit: null, cut: undefined }]) {
            const spec: TransactionSpec = {};
            if (e !== null) {
              const length = state.doc.length;
              const from = Math.floor(e.at * length);
              const to = Math.min(length, from + e.remove);
              spec.changes = { from, to, insert: e.insert };
              const after = length - (to - from) + e.insert.length;
              if (e.caret !== undefined) spec.selection = EditorSelection.cursor(Math.floor(e.caret * after));
            }
            const tr = state.update(spec);
            state = tr.state;
            const full = whole(state);
            const tree = cut === undefined ? full : stoppedAt(state.doc.toString(), Math.floor(cut * state.doc.length));
            kept = nextBlocks(kept, tr, mode, tree);
            if (tree.length >= state.doc.length) check(full);
          }
          // The last step above had no change and the whole parse: all caught up.
          check(whole(state));
        },
      ),
      { numRuns: 400 },
    );
  });

  it("follows the caret alone: the block it enters shows its source, the one it left is drawn again", () => {
    const doc = "| a |\n| - |\n| 1 |\n\ntext\n\n$$\nx\n$$\n";
    let state = parsed(EditorState.create({ doc, selection: EditorSelection.cursor(doc.indexOf("text")), extensions: [noteMarkdown()] }));
    let kept = initialBlocks(state, "live");
    expect(drawn(kept.decorations, doc.length).map((d) => d.split(" ")[1])).toEqual(["TableGrid", "MathWidget"]);
    const tr = state.update({ selection: EditorSelection.cursor(1) });
    kept = nextBlocks(kept, tr, "live");
    state = tr.state;
    expect(drawn(kept.decorations, doc.length).map((d) => d.split(" ")[1])).toEqual(["MathWidget"]);
  });

  it("tells a parse of the same text with the same blocks from one whose blocks differ", () => {
    const text = "| a |\n| - |\n\n$$\nx\n$$\n\npara";
    expect(sameTopLevelBlocks(noteParser.parse(text), noteParser.parse(text))).toBe(true);
    // Same length, other blocks: a fence swallows what follows it.
    expect(sameTopLevelBlocks(noteParser.parse("```\nx\n\n$$\n"), noteParser.parse("aaa\nx\n\n$$\n"))).toBe(false);
    expect(sameTopLevelBlocks(noteParser.parse("a\n\nb"), noteParser.parse("a\n\n"))).toBe(false);
  });
});
