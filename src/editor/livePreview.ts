// Live preview: Markdown marks hidden except on the lines the caret or selection is on. What is
// hidden is a pure function of the state (syntax tree, selection, mode), so it is tested on
// states alone; a view plugin only turns it into decorations.
//
// Callable from the editor's thread.

import { syntaxTree } from "@codemirror/language";
import type { EditorState, Extension, Range } from "@codemirror/state";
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
    class {
      decorations: DecorationSet;
      constructor(view: EditorView) {
        this.decorations = decorations(view, mode);
      }
      update(update: ViewUpdate): void {
        if (update.docChanged || update.viewportChanged || update.selectionSet || syntaxTree(update.startState) !== syntaxTree(update.state)) {
          this.decorations = decorations(update.view, mode);
        }
      }
    },
    {
      decorations: (plugin) => plugin.decorations,
      // Hidden marks are stepped over as one unit by the caret.
      provide: (plugin) => EditorView.atomicRanges.of((view) => view.plugin(plugin)?.decorations ?? Decoration.none),
    },
  );
}
