// Syntax highlighting of the note over the visible text, block by block.
//
// CodeMirror's own highlighter walks the syntax tree's top node from its first child to reach
// the visible text, and a long note's top node has thousands of children (every paragraph,
// list and table): in a 100,000-word note with every construct that walk cost about 12 ms a
// key. Here each visible range starts at its first top-level block (found through the tree's
// balanced nodes) and each block is highlighted by itself, so a key costs the same anywhere in
// the note. What is drawn is the same: the dialect's top node carries no style of its own.
//
// Callable from the page's thread.

import { syntaxTree, type HighlightStyle } from "@codemirror/language";
import { Prec, RangeSetBuilder, type Extension } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { highlightTree, type Highlighter } from "@lezer/highlight";
import type { Tree } from "@lezer/common";

/** Calls `put` for each styled piece of `tree` in `ranges` (sorted, apart), in order. */
export function highlightRanges(tree: Tree, ranges: readonly { from: number; to: number }[], style: Highlighter, put: (from: number, to: number, cls: string) => void): void {
  for (const { from, to } of ranges) {
    for (let block = tree.topNode.childAfter(from); block !== null && block.from < to; block = block.nextSibling) {
      const offset = block.from;
      // Each block ends its own spans (its last style would run on to the window's end).
      highlightTree(block.toTree(), style, (f, t, cls) => put(f + offset, t + offset, cls), Math.max(from, block.from) - offset, Math.min(to, block.to) - offset);
    }
  }
}

function highlightVisible(view: EditorView, tree: Tree, style: Highlighter, marks: Map<string, Decoration>): DecorationSet {
  const builder = new RangeSetBuilder<Decoration>();
  highlightRanges(tree, view.visibleRanges, style, (from, to, cls) => {
    let mark = marks.get(cls);
    if (mark === undefined) marks.set(cls, (mark = Decoration.mark({ class: cls })));
    builder.add(from, to, mark);
  });
  return builder.finish();
}

/** Highlighting by `style` (a HighlightStyle), in place of CodeMirror's `syntaxHighlighting`. */
export function noteHighlighting(style: HighlightStyle): Extension {
  const plugin = ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;
      tree: Tree;
      decoratedTo: number;
      readonly marks = new Map<string, Decoration>();
      constructor(view: EditorView) {
        this.tree = syntaxTree(view.state);
        this.decorations = highlightVisible(view, this.tree, style, this.marks);
        this.decoratedTo = view.viewport.to;
      }
      update(update: ViewUpdate): void {
        const tree = syntaxTree(update.state);
        const { viewport } = update.view;
        const decoratedTo = update.changes.mapPos(this.decoratedTo, 1);
        // While the parse has not reached the visible text, the old colours move with the text.
        if (tree.length < viewport.to && tree.type === this.tree.type && decoratedTo >= viewport.to) {
          this.decorations = this.decorations.map(update.changes);
          this.decoratedTo = decoratedTo;
        } else if (tree !== this.tree || update.viewportChanged) {
          this.tree = tree;
          this.decorations = highlightVisible(update.view, tree, style, this.marks);
          this.decoratedTo = viewport.to;
        }
      }
    },
    { decorations: (v) => v.decorations },
  );
  return [Prec.high(plugin), style.module === null ? [] : EditorView.styleModule.of(style.module)];
}
