// Which top-level blocks of the note a transaction may have changed, for the decorations drawn
// per block (tables, display math, callouts, HTML): a long note's thousands of blocks are not
// read again on each key, only those the change, the selection's lines or a new parse touch.
//
// Pure; callable from any thread.

import { syntaxTree } from "@codemirror/language";
import type { EditorState, Transaction } from "@codemirror/state";
import type { SyntaxNode, Tree } from "@lezer/common";

export interface Span {
  from: number;
  to: number;
}

/** How many top-level blocks after a change are compared before the rest is taken as changed. */
const RESYNC_LIMIT = 64;

/** The first top-level block that reaches `pos` (ends at or after it), or null. */
function blockAt(tree: Tree, pos: number): SyntaxNode | null {
  return tree.topNode.childAfter(Math.max(0, pos - 1));
}

/** The lines the selection is on: where live preview shows the source instead of a block. */
export function selectionLines(state: EditorState): Span[] {
  return state.selection.ranges.map((r) => ({ from: state.doc.lineAt(r.from).from, to: state.doc.lineAt(r.to).to }));
}

/**
 * From a change at [from, to] (new positions) on, the end of the blocks whose parse may differ:
 * the old and new top-level blocks are walked side by side until one starts and ends at the same
 * place in both with the same kind; from such a boundary on, the rest of the note is read alike.
 */
function resyncEnd(tr: Transaction, oldTree: Tree, newTree: Tree, to: number): number {
  const { changes } = tr;
  let fresh = blockAt(newTree, to);
  // Old blocks are found by old positions: `to` mapped back is not kept, so walk from the old
  // block holding the old text's matching point (the change's end maps forward onto `to`).
  let old = blockAt(oldTree, changes.invertedDesc.mapPos(to, 1));
  let end = to;
  for (let steps = 0; fresh !== null || old !== null; steps++) {
    if (steps > RESYNC_LIMIT) return tr.state.doc.length;
    const oldFrom = old === null ? Infinity : changes.mapPos(old.from, 1);
    const oldTo = old === null ? Infinity : changes.mapPos(old.to, -1);
    if (fresh !== null && old !== null && fresh.from > to && fresh.from === oldFrom && fresh.to === oldTo && fresh.name === old.name) return Math.max(end, fresh.from);
    if (fresh !== null && (old === null || fresh.from <= oldFrom)) {
      end = Math.max(end, fresh.to);
      fresh = fresh.nextSibling;
    } else if (old !== null) {
      end = Math.max(end, Math.min(oldTo, tr.state.doc.length));
      old = old.nextSibling;
    }
  }
  return tr.state.doc.length;
}

/** The start of the blocks (old or new) that reach `from`. */
function blockStart(tr: Transaction, oldTree: Tree, newTree: Tree, from: number): number {
  const fresh = blockAt(newTree, from);
  const old = blockAt(oldTree, tr.changes.invertedDesc.mapPos(from, -1));
  let start = from;
  if (fresh !== null && fresh.from < start) start = fresh.from;
  if (old !== null) start = Math.min(start, tr.changes.mapPos(old.from, -1));
  return Math.max(0, start);
}

/** Whether two trees of one text have the same top-level blocks (kinds and places). */
export function sameTopLevelBlocks(a: Tree, b: Tree): boolean {
  let x = a.topNode.firstChild;
  let y = b.topNode.firstChild;
  for (; x !== null && y !== null; x = x.nextSibling, y = y.nextSibling) {
    if (x.name !== y.name || x.from !== y.from || x.to !== y.to) return false;
  }
  return x === null && y === null;
}

/** Sorted, merged spans. */
function merged(spans: Span[]): Span[] {
  const out: Span[] = [];
  for (const s of [...spans].sort((a, b) => a.from - b.from)) {
    const last = out[out.length - 1];
    if (last !== undefined && s.from <= last.to + 1) last.to = Math.max(last.to, s.to);
    else out.push({ ...s });
  }
  return out;
}

/**
 * The spans of the new note (sorted, apart) outside of which every top-level block is the same
 * as before (same kind, same text, same revealing), or null when everything must be read again.
 */
export function changedBlockSpans(tr: Transaction): Span[] | null {
  const oldTree = syntaxTree(tr.startState);
  const newTree = syntaxTree(tr.state);
  const spans: Span[] = [];
  // A change, and the text a new parse reached or gave up: blocks may be read differently from there.
  const structural: Span[] = [];
  tr.changes.iterChangedRanges((_fromA, _toA, fromB, toB) => structural.push({ from: fromB, to: toB }));
  if (oldTree !== newTree) {
    const oldEnd = tr.changes.mapPos(oldTree.length, 1);
    if (oldEnd !== newTree.length) structural.push({ from: Math.min(oldEnd, newTree.length), to: Math.max(oldEnd, newTree.length) });
    // A parse step over the same text (a fenced block's language loaded, say): blocks read alike
    // unless the top-level blocks differ, which only a walk over them all can tell.
    else if (!tr.docChanged && !sameTopLevelBlocks(oldTree, newTree)) return null;
  }
  for (const s of merged(structural)) spans.push({ from: blockStart(tr, oldTree, newTree, s.from), to: resyncEnd(tr, oldTree, newTree, s.to) });
  // Revealing: the lines the selection left and those it is on now.
  if (tr.selection !== undefined || tr.docChanged) {
    for (const line of selectionLines(tr.startState)) spans.push({ from: tr.changes.mapPos(line.from, -1), to: tr.changes.mapPos(line.to, 1) });
    for (const line of selectionLines(tr.state)) spans.push(line);
  }
  // Whole blocks, so that no block is read twice by two spans.
  return merged(merged(spans).map((s) => ({ from: blockStart(tr, oldTree, newTree, s.from), to: blockEnd(newTree, s.to) })));
}

/** The end of the new block that reaches `to`, or `to`. */
function blockEnd(tree: Tree, to: number): number {
  const block = blockAt(tree, to);
  return block !== null && block.from <= to ? Math.max(to, block.to) : to;
}
