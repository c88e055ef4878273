// Live preview: Markdown marks hidden except on the lines the caret or selection is on. What is
// hidden is a pure function of the state (syntax tree, selection, mode), so it is tested on
// states alone; a view plugin turns it into decorations over what is in view, kept up to date
// by reading again only what a change or the selection reached.
//
// Callable from the editor's thread.

import { syntaxTree } from "@codemirror/language";
import type { EditorState, Extension, Range } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { IterMode, type Tree } from "@lezer/common";
import { coverPart, nextReading, readPart, type BlockReading, type ReadingStep, type Span } from "./changedBlocks";
import { frontmatterLength } from "./guards";

export type PreviewMode = "live" | "source" | "reading";

export interface HiddenRange {
  from: number;
  to: number;
}

// Marks that live preview hides: heading marks with their blank, emphasis, strikethrough,
// highlight, inline code and link marks, link addresses and titles.
const HIDDEN_MARKS = new Set(["HeaderMark", "EmphasisMark", "StrikethroughMark", "HighlightMark", "CodeMark", "LinkMark", "URL", "LinkTitle"]);
// Inside these nothing is hidden: their marks are their content.
const KEEP_INSIDE = new Set(["FencedCode", "CodeBlock", "QuotedCode", "DisplayMath", "InlineMath", "HTMLBlock", "Comment"]);

/**
 * Whether [from, to] touches a line the selection is on: there live preview shows the source.
 * Nothing is revealed outside live preview.
 */
export function revealedLines(state: EditorState, mode: PreviewMode): (from: number, to: number) => boolean {
  if (mode !== "live") return () => false;
  const ranges = state.selection.ranges.map((r) => [state.doc.lineAt(r.from).from, state.doc.lineAt(r.to).to] as const);
  return (from, to) => ranges.some(([a, b]) => from <= b && to >= a);
}

/**
 * The ranges live preview hides that start in [from, to): none in source mode; all of them in
 * reading view. `tree` is the state's parse (or one that stopped short of it).
 */
export function hiddenMarks(state: EditorState, mode: PreviewMode, from = 0, to = state.doc.length + 1, tree: Tree = syntaxTree(state)): HiddenRange[] {
  if (mode === "source") return [];
  const revealed = revealedLines(state, mode);
  const out: HiddenRange[] = [];
  // The front matter is YAML, not Markdown: its fences would read as rules or setext underlines.
  const frontmatterEnd = frontmatterLength(state.doc);
  tree.iterate({
    from,
    to,
    // HTML and code parsed in their own languages hold no Markdown marks.
    mode: IterMode.IgnoreMounts,
    enter: (node) => {
      if (node.to <= frontmatterEnd || KEEP_INSIDE.has(node.name)) return false;
      if (!HIDDEN_MARKS.has(node.name) || node.from < from || node.from >= to) return undefined;
      // A bare address is the link itself, and an autolink's brackets stay with it.
      if (node.name === "URL" && node.node.parent?.name !== "Link" && node.node.parent?.name !== "Image") return undefined;
      if (node.name === "CodeMark" && node.node.parent?.name !== "InlineCode") return undefined;
      if (revealed(node.from, node.from)) return undefined;
      let end = node.to;
      if (node.name === "HeaderMark" && state.doc.sliceString(end, end + 1) === " ") end++;
      if (end > node.from) out.push({ from: node.from, to: end });
      return undefined;
    },
  });
  return out;
}

/** The decorations starting in [from, to) of the state, as its parse `tree` gives them. */
export type PartReader = (state: EditorState, tree: Tree, from: number, to: number) => Range<Decoration>[];

/** The part of the note a view draws: its viewport, by whole lines. */
function partInView(view: EditorView): Span {
  const { from, to } = view.viewport;
  return { from: view.state.doc.lineAt(from).from, to: view.state.doc.lineAt(to).to + 1 };
}

/**
 * A view plugin's decorations drawn from the syntax tree over the part of the note in view.
 * Drawing them afresh on every key walked the whole view (thousands of nodes in a long note
 * with much markup); they are moved with the text instead, and read again only where a change,
 * the selection's lines, a parse that caught up, or the view's move reach. While the parse falls
 * short (out of time on a busy machine) what it has not settled keeps its drawing, moved with the
 * text, until it gets there.
 */
export function drawnInView(read: PartReader): new (view: EditorView) => { decorations: DecorationSet; update(update: ViewUpdate): void } {
  return class {
    reading: BlockReading;
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.reading = readPart(view.state.doc, syntaxTree(view.state), partInView(view), (tree, from, to) => read(view.state, tree, from, to));
      this.decorations = this.reading.decorations;
    }
    update(update: ViewUpdate): void {
      const tree = syntaxTree(update.state);
      if (!update.docChanged && !update.viewportChanged && !update.selectionSet && tree === this.reading.tree) return;
      const step = { startState: update.startState, state: update.state, changes: update.changes, docChanged: update.docChanged, selectionMoved: update.selectionSet };
      this.reading = nextPart(this.reading, step, tree, partInView(update.view), read);
      this.decorations = this.reading.decorations;
    }
  };
}

/** A part's reading after a step, `tree` being the new state's parse, moved to cover `covered`. */
export function nextPart(reading: BlockReading, step: ReadingStep, tree: Tree, covered: Span, read: PartReader): BlockReading {
  const { state } = step;
  const reader = (t: Tree, from: number, to: number) => read(state, t, from, to);
  // A front matter that grew or shrank changes what is drawn from the top.
  if (step.docChanged && frontmatterLength(step.startState.doc) !== frontmatterLength(state.doc)) return readPart(state.doc, tree, covered, reader);
  return coverPart(nextReading(reading, step, tree, reader), covered, state.doc, reader);
}

const hide = Decoration.replace({});

/** The hidden marks starting in [from, to) as replacing decorations. */
export function hiddenMarkDecorations(mode: PreviewMode): PartReader {
  return (state, tree, from, to) => hiddenMarks(state, mode, from, to, tree).map((r) => hide.range(r.from, r.to));
}

/** The view side of live preview: hidden marks as replacing decorations, recomputed as the text, view or selection moves. */
export function livePreview(mode: PreviewMode): Extension {
  return ViewPlugin.fromClass(
    drawnInView(hiddenMarkDecorations(mode)),
    {
      decorations: (plugin) => plugin.decorations,
      // Hidden marks are stepped over as one unit by the caret.
      provide: (plugin) => EditorView.atomicRanges.of((view) => view.plugin(plugin)?.decorations ?? Decoration.none),
    },
  );
}
