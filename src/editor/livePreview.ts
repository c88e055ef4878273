// Live preview: Markdown marks hidden except on the lines the caret or selection is on. What is
// hidden is a pure function of the state (syntax tree, selection, mode), so it is tested on
// states alone; a view plugin only turns it into decorations.
//
// Callable from the editor's thread.

import { syntaxTree } from "@codemirror/language";
import type { ChangeDesc, EditorState, Extension, Range } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, type DecorationSet, type ViewUpdate } from "@codemirror/view";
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

/** The ranges live preview hides in [from, to): none in source mode; all of them in reading view. */
export function hiddenMarks(state: EditorState, mode: PreviewMode, from = 0, to = state.doc.length): HiddenRange[] {
  if (mode === "source") return [];
  const revealed = revealedLines(state, mode);
  const out: HiddenRange[] = [];
  // The front matter is YAML, not Markdown: its fences would read as rules or setext underlines.
  const frontmatterEnd = frontmatterLength(state.doc);
  syntaxTree(state).iterate({
    from,
    to,
    enter: (node) => {
      if (node.to <= frontmatterEnd || KEEP_INSIDE.has(node.name)) return false;
      if (!HIDDEN_MARKS.has(node.name)) return undefined;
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

/** The lines each selection range is on, by their starts and ends. */
function selectedLineEnds(state: EditorState): number[] {
  return state.selection.ranges.flatMap((r) => [state.doc.lineAt(r.from).from, state.doc.lineAt(r.to).to]);
}

/**
 * Whether decorations drawn from the syntax tree over [drawn.from, drawn.to] are kept, moved with
 * the text, through a change to `state`: the parse fell short of the view (its time ran out on a
 * busy machine; it catches up in a moment) while what was drawn still covers the view and the
 * selection stays on its lines. Drawn from the short tree, the lower part of the view would lose
 * its drawing and get it back a moment later, on every such key.
 */
export function keepsDrawing(startState: EditorState, state: EditorState, changes: ChangeDesc, viewport: { from: number; to: number }, drawn: { from: number; to: number }): boolean {
  const tree = syntaxTree(state);
  if (tree.length >= viewport.to || tree.type !== syntaxTree(startState).type) return false;
  if (changes.mapPos(drawn.from, -1) > viewport.from || changes.mapPos(drawn.to, 1) < viewport.to) return false;
  const before = selectedLineEnds(startState).map((pos, i) => changes.mapPos(pos, i % 2 === 0 ? -1 : 1));
  const after = selectedLineEnds(state);
  return before.length === after.length && before.every((pos, i) => pos === after[i]);
}

/**
 * A view plugin's decorations drawn from the syntax tree over the visible text, redrawn as the
 * text, view, selection or parse moves, and kept while the parse falls short of the view.
 */
export function drawnFromTree(draw: (view: EditorView) => DecorationSet): new (view: EditorView) => { decorations: DecorationSet; update(update: ViewUpdate): void } {
  return class {
    decorations: DecorationSet;
    drawn: { from: number; to: number };
    constructor(view: EditorView) {
      this.decorations = draw(view);
      this.drawn = { ...view.viewport };
    }
    update(update: ViewUpdate): void {
      if (!update.docChanged && !update.viewportChanged && !update.selectionSet && syntaxTree(update.startState) === syntaxTree(update.state)) return;
      if (keepsDrawing(update.startState, update.state, update.changes, update.view.viewport, this.drawn)) {
        this.decorations = this.decorations.map(update.changes);
        this.drawn = { from: update.changes.mapPos(this.drawn.from, -1), to: update.changes.mapPos(this.drawn.to, 1) };
      } else {
        this.decorations = draw(update.view);
        this.drawn = { ...update.view.viewport };
      }
    }
  };
}

const hide = Decoration.replace({});

function decorations(view: EditorView, mode: PreviewMode): DecorationSet {
  const ranges: Range<Decoration>[] = [];
  for (const visible of view.visibleRanges) {
    for (const r of hiddenMarks(view.state, mode, visible.from, visible.to)) ranges.push(hide.range(r.from, r.to));
  }
  return Decoration.set(ranges, true);
}

/** The view side of live preview: hidden marks as replacing decorations, recomputed as the text, view or selection moves. */
export function livePreview(mode: PreviewMode): Extension {
  return ViewPlugin.fromClass(
    drawnFromTree((view) => decorations(view, mode)),
    {
      decorations: (plugin) => plugin.decorations,
      // Hidden marks are stepped over as one unit by the caret.
      provide: (plugin) => EditorView.atomicRanges.of((view) => view.plugin(plugin)?.decorations ?? Decoration.none),
    },
  );
}
