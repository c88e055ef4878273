import { ensureSyntaxTree } from "@codemirror/language";
import { EditorSelection, EditorState, type Range, type TransactionSpec } from "@codemirror/state";
import type { Decoration, DecorationSet } from "@codemirror/view";
import type { Tree } from "@lezer/common";
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { mappedSpan, readPart, stepOf, type Span } from "./changedBlocks";
import { noteMarkdown } from "./language";
import { hiddenMarkDecorations, nextPart, type PartReader, type PreviewMode } from "./livePreview";
import { inlineDecorations } from "./previewWidgets";

// What the view draws in live preview is kept up to date piece by piece as the text, the
// selection, the parse and the part in view move. Whatever the steps, once the parse is whole
// it must equal what a fresh reading of the state draws over the same part.

const PIECES = [
  "Plain words here.\n\n",
  "# Head **bold** and *it*\n\n",
  "Some `code` and [a link](https://x.example \"t\") and <https://y.example>\n",
  "==marked== ~~gone~~ %%aside%% $x^2$ <b>bold</b>\n\n",
  "- [ ] task\n- [x] done\n  - nested *em*\n",
  "1. one\n2. two\n\n",
  "> quote with **strong**\n> more\n\n",
  "> [!note] Title\n> body\n\n",
  "```\n**not bold**\n```\n\n",
  "```\n",
  "***\n",
  "Title\n---\n\n",
  "$$\nx\n$$\n\n",
  "<div>\n<!-- c -->\n</div>\n\n",
  "| a | *b* |\n| - | - |\n| 1 | `2` |\n\n",
  "\n",
  "x",
];
const INSERTS = [...PIECES, "", "*", "**", "`", "[", "](", ")", "==", "~~", "%%", "$", "# ", "\n", "```", "> ", "- [ ] ", "---\n", "|", "<i>", "</i>"];

const READERS: [string, (mode: PreviewMode) => PartReader][] = [
  ["hidden marks", hiddenMarkDecorations],
  ["inline pieces and line classes", (mode) => (state, tree, from, to) => inlineDecorations(state, mode, from, to, tree)],
];

function described(set: DecorationSet | readonly Range<Decoration>[], docLength: number): string[] {
  const out: string[] = [];
  const one = (from: number, to: number, deco: Decoration) => {
    const spec = deco.spec as { class?: string; widget?: object };
    out.push(`${from}-${to} ${spec.class ?? ""} ${spec.widget ? `${spec.widget.constructor.name}${JSON.stringify(spec.widget)}` : ""}`);
  };
  if (Array.isArray(set)) for (const r of set as readonly Range<Decoration>[]) one(r.from, r.to, r.value);
  else (set as DecorationSet).between(0, docLength + 1, one);
  return out;
}

function whole(state: EditorState): Tree {
  const tree = ensureSyntaxTree(state, state.doc.length, 10_000);
  if (tree === null) throw new Error("the text did not parse in time");
  return tree;
}

const parser = noteMarkdown().language.parser;
function stoppedAt(text: string, at: number): Tree {
  const parse = parser.startParse(text);
  parse.stopAt(at);
  for (;;) {
    const tree = parse.advance();
    if (tree !== null) return tree;
  }
}

/** The part by whole lines around two fractions of the text. */
function part(state: EditorState, a: number, b: number): Span {
  const [x, y] = [Math.floor(Math.min(a, b) * state.doc.length), Math.floor(Math.max(a, b) * state.doc.length)];
  return { from: state.doc.lineAt(x).from, to: state.doc.lineAt(y).to + 1 };
}

const fraction = fc.double({ min: 0, max: 1, noNaN: true });
const step = fc.record({
  edit: fc.option(fc.record({ at: fraction, remove: fc.nat(12), insert: fc.constantFrom(...INSERTS) }), { nil: undefined }),
  selection: fc.option(fc.tuple(fraction, fraction), { nil: undefined }),
  view: fc.option(fc.tuple(fraction, fraction), { nil: undefined }),
  cut: fc.option(fraction, { nil: undefined }),
});

const none = { selection: undefined, view: undefined, cut: undefined };
const NESTED_QUOTE = [
  { ...none, edit: { at: 0, remove: 9, insert: "- [ ] " } },
  { ...none, edit: { at: 0, remove: 8, insert: "[" } },
  { ...none, edit: { at: 0, remove: 6, insert: "<i>" } },
  { ...none, edit: { at: 0, remove: 5, insert: "$" } },
  { ...none, edit: { at: 0, remove: 3, insert: "> " }, view: [0, 0] as [number, number] },
  { ...none, edit: undefined },
];
// A fence opened then broken by a change above the part in view, while the parse stops at the
// note's start and the view moves down past the change: the last line drew as code before.
const FENCE_BROKEN_ABOVE_VIEW = [
  { ...none, edit: { at: 0, remove: 0, insert: "```" }, view: [0.9545454545454545, 0] as [number, number] },
  { ...none, edit: { at: 0, remove: 1, insert: "Plain words here.\n\n" }, view: [0.975, 0.975] as [number, number], cut: 0 },
];

describe("live preview drawn piece by piece", () => {
  for (const [name, reader] of READERS) {
    it.each(["live", "reading", "source"] as PreviewMode[])(`${name} equal a fresh reading of the part in view, after any run of edits, selection and view moves and short parses (%s)`, (mode) => {
      const read = reader(mode);
      fc.assert(
        fc.property(fc.array(fc.constantFrom(...PIECES), { minLength: 1, maxLength: 12 }), fc.tuple(fraction, fraction), fc.array(step, { minLength: 1, maxLength: 8 }), (parts, view, steps) => {
          let state = EditorState.create({ doc: parts.join(""), selection: EditorSelection.cursor(0), extensions: [noteMarkdown()] });
          let reading = readPart(state.doc, whole(state), part(state, ...view), (tree, from, to) => read(state, tree, from, to));
          const check = (tree: Tree) => {
            const covered = reading.covered!;
            const fresh = read(state, tree, covered.from, covered.to).sort((a, b) => a.from - b.from || a.value.startSide - b.value.startSide);
            expect(described(reading.decorations, state.doc.length).sort()).toEqual(described(fresh, state.doc.length).sort());
          };
          check(whole(state));
          for (const s of [...steps, { edit: undefined, selection: undefined, view: undefined, cut: undefined }]) {
            const spec: TransactionSpec = {};
            let length = state.doc.length;
            if (s.edit !== undefined) {
              const from = Math.floor(s.edit.at * length);
              const to = Math.min(length, from + s.edit.remove);
              spec.changes = { from, to, insert: s.edit.insert };
              length += s.edit.insert.length - (to - from);
            }
            if (s.selection !== undefined) spec.selection = EditorSelection.range(Math.floor(s.selection[0] * length), Math.floor(s.selection[1] * length));
            const tr = state.update(spec);
            state = tr.state;
            const full = whole(state);
            const tree = s.cut === undefined ? full : stoppedAt(state.doc.toString(), Math.floor(s.cut * state.doc.length));
            // Unmoved, the view's part is the one before, moved with the text.
            const covered = s.view !== undefined ? part(state, ...s.view) : mappedSpan(reading.covered!, tr.changes);
            reading = nextPart(reading, stepOf(tr), tree, covered, read);
            if (tree.length >= state.doc.length) check(full);
          }
          // The last step had no change and the whole parse: all caught up.
          check(whole(state));
        }),
        {
          numRuns: 300,
          examples: [
            // A quote turned into a quote within a quote: its line's class comes from a node further
            // along the line, so a line is read whole.
            [["```\n", "> [!note] Title\n> body\n\n", "Plain words here.\n\n"], [0, 0], NESTED_QUOTE],
            // A change the parse had not reached yet, above where the view moved to: the lines in
            // view after it are read again once the parse gets there.
            [["Plain words here.\n\n"], [0, 0], FENCE_BROKEN_ABOVE_VIEW],
          ],
        },
      );
    });
  }
});
