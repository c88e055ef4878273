import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { EditorSelection, EditorState, type Transaction } from "@codemirror/state";
import type { Tree } from "@lezer/common";
import { Decoration } from "@codemirror/view";
import { bench, describe } from "vitest";
import { readPart, stepOf, type BlockReading, type Span } from "./changedBlocks";
import { noteMarkdown } from "./language";
import { hiddenMarkDecorations, nextPart, type PartReader } from "./livePreview";
import { inlineDecorations } from "./previewWidgets";

// One key typed mid-way through a 100,000-word note (plain prose, and every construct spread
// through it): live preview's hidden marks and inline pieces drawn afresh over the part in view,
// beside the same kept up to date piece by piece, taking turns in one run. States alone, no DOM:
// the figures are the live preview's share of a key, not a key's whole cost.

const OPTS = { time: 3000, warmupIterations: 20, warmupTime: 500 };
const KEYS = 400;
const fixture = readFileSync(resolve("tests/window/editorPage/fixture.md"), "utf8");

function longNote(kind: "plain" | "worst"): string {
  const prose = "The beds were turned in spring and the beans went in along the north fence where the light stays longest in the evening.";
  const body = fixture.slice(fixture.indexOf("# Field notes"));
  const parts: string[] = [];
  for (let i = 0, words = 0; words < 100_000; i++) {
    const part = kind === "worst" && i % 4 === 3 ? body : `${prose} ${prose} ${prose}`;
    parts.push(part);
    words += part.split(/\s+/).length;
  }
  return parts.join("\n\n");
}

const READERS: PartReader[] = [hiddenMarkDecorations("live"), (state, tree, from, to) => inlineDecorations(state, "live", from, to, tree)];

for (const kind of ["plain", "worst"] as const) {
  describe(`one key mid-way through a 100,000-word note (${kind}), the part in view about 8,000 characters`, () => {
    const doc = longNote(kind);
    const caret = doc.indexOf("\n", doc.length >> 1);
    const start = EditorState.create({ doc, selection: EditorSelection.cursor(caret), extensions: [noteMarkdown()] });
    if (ensureSyntaxTree(start, doc.length, 60_000) === null) throw new Error("the note did not parse in time");
    const parsed = start.update({}).state;
    const around = (state: EditorState): Span => ({ from: state.doc.lineAt(state.selection.main.head - 4000).from, to: state.doc.lineAt(state.selection.main.head + 4000).to + 1 });

    // The keys and their whole parses are made before the timing, as at a typist's pace where
    // the parse catches up between keys: what is timed is the drawing alone.
    const keys: { tr: Transaction; tree: Tree }[] = [];
    for (let state = parsed; keys.length < KEYS; ) {
      const at = state.selection.main.head;
      const tr = state.update({ changes: { from: at, insert: "abcdefghij "[keys.length % 11]! }, selection: { anchor: at + 1 }, userEvent: "input.type" });
      const tree = ensureSyntaxTree(tr.state, tr.state.doc.length, 60_000);
      if (tree === null) throw new Error("the note did not parse in time");
      keys.push({ tr, tree });
      state = tr.state;
    }

    let fresh = 0;
    bench(
      "drawn afresh over the part in view",
      () => {
        const { tr, tree } = keys[fresh++ % KEYS]!;
        const { from, to } = around(tr.state);
        for (const read of READERS) void Decoration.set(read(tr.state, tree, from, to), true);
      },
      OPTS,
    );

    let kept = 0;
    let readings: BlockReading[] = [];
    bench(
      "kept up to date piece by piece",
      () => {
        const { tr, tree } = keys[kept++ % KEYS]!;
        // Back at the first key: drawn afresh once, as a view that opens the note.
        if (kept % KEYS === 1) readings = READERS.map((read) => readPart(tr.startState.doc, syntaxTree(parsed), around(tr.startState), (t, from, to) => read(tr.startState, t, from, to)));
        readings = readings.map((reading, i) => nextPart(reading, stepOf(tr), tree, around(tr.state), READERS[i]!));
      },
      OPTS,
    );
  });
}
