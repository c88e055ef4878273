// Which top-level blocks of the note a transaction may have changed, for the decorations drawn
// per block (tables, display math, callouts, HTML): a long note's thousands of blocks are not
// read again on each key, only those the change, the selection's lines or a new parse touch.
//
// What was read is remembered as the places and kinds of the top-level blocks, mapped with the
// text. After a change the new blocks are read until one past the change stands where a block
// stood before: from there on the note reads as it did. The parse may stop short of the note's
// end (it runs out of time on a busy machine and goes on later): what it has not reached keeps
// its decorations and is read once the parse gets there, only where it was not settled.
//
// Pure; callable from any thread.

import { RangeSet, RangeValue, type EditorState, type Range, type Transaction } from "@codemirror/state";
import type { Decoration, DecorationSet } from "@codemirror/view";
import type { SyntaxNode, Tree } from "@lezer/common";

export interface Span {
  from: number;
  to: number;
}

/** A top-level block as read: its kind (its place is the range's). */
class BlockMark extends RangeValue {
  constructor(readonly name: string) {
    super();
  }
  override eq(other: RangeValue): boolean {
    return other instanceof BlockMark && other.name === this.name;
  }
}

const MARKS = new Map<string, BlockMark>();
function markOf(name: string): BlockMark {
  let mark = MARKS.get(name);
  if (mark === undefined) MARKS.set(name, (mark = new BlockMark(name)));
  return mark;
}

/** The decorations of the blocks starting in [from, to) of `tree`, in order. */
export type BlockReader = (tree: Tree, from: number, to: number) => Range<Decoration>[];

/** The per-block decorations and what they were read from. */
export interface BlockReading {
  decorations: DecorationSet;
  /** The top-level blocks the decorations were read from, mapped with the text since. */
  blocks: RangeSet<BlockMark>;
  /** Spans to read once the parse reaches them; until then their decorations are kept. */
  pending: readonly Span[];
  /** The tree last read from. */
  tree: Tree;
}

/** The first top-level block that reaches `pos` (ends at or after it), or null. */
function blockAt(tree: Tree, pos: number): SyntaxNode | null {
  return tree.topNode.childAfter(Math.max(0, pos - 1));
}

/**
 * Where the blocks a parse gives are final: all of them when it reached the note's end, else
 * those before its last block (a parse stopped short closes the block it was in early).
 */
function settledEnd(tree: Tree, docLength: number): number {
  if (tree.length >= docLength) return Infinity;
  return tree.topNode.lastChild?.from ?? 0;
}

/** The top-level blocks starting in [from, to). */
function blocksIn(tree: Tree, from: number, to: number): Range<BlockMark>[] {
  const out: Range<BlockMark>[] = [];
  for (let child = blockAt(tree, from); child !== null && child.from < to; child = child.nextSibling) {
    if (child.from >= from) out.push(markOf(child.name).range(child.from, child.to));
  }
  return out;
}

/** The lines the selection is on: where live preview shows the source instead of a block. */
export function selectionLines(state: EditorState): Span[] {
  return state.selection.ranges.map((r) => ({ from: state.doc.lineAt(r.from).from, to: state.doc.lineAt(r.to).to }));
}

/**
 * Where two parses of one text first differ in their top-level blocks (kinds and places), or
 * null when they do not differ as far as both reach.
 */
function firstDifference(a: Tree, b: Tree): number | null {
  let x = a.topNode.firstChild;
  let y = b.topNode.firstChild;
  for (; x !== null && y !== null; x = x.nextSibling, y = y.nextSibling) {
    if (x.name !== y.name || x.from !== y.from || x.to !== y.to) return Math.min(x.from, y.from);
  }
  return null;
}

/** Whether two trees of one text have the same top-level blocks (kinds and places). */
export function sameTopLevelBlocks(a: Tree, b: Tree): boolean {
  return firstDifference(a, b) === null && (a.topNode.lastChild?.to ?? 0) === (b.topNode.lastChild?.to ?? 0);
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

/** Whether `block` stands where a block of its kind was read. */
function readAlike(blocks: RangeSet<BlockMark>, block: SyntaxNode): boolean {
  const cursor = blocks.iter(block.from);
  while (cursor.value !== null && cursor.from < block.from) cursor.next();
  return cursor.value !== null && cursor.from === block.from && cursor.to === block.to && cursor.value.name === block.name;
}

/** Everything `tree` has settled, read afresh. */
export function readAllBlocks(docLength: number, tree: Tree, read: BlockReader, build: (ranges: Range<Decoration>[]) => DecorationSet): BlockReading {
  const end = Math.min(settledEnd(tree, docLength), docLength + 1);
  return {
    decorations: build(read(tree, 0, end)),
    blocks: RangeSet.of(blocksIn(tree, 0, end)),
    pending: end > docLength ? [] : [{ from: end, to: docLength }],
    tree,
  };
}

/**
 * The reading after a transaction, `tree` being the new state's parse: decorations of blocks it
 * cannot have changed are moved with the text; the blocks a change, a new parse or the
 * selection's lines reach are read, as far as the parse has settled them.
 */
export function nextReading(prev: BlockReading, tr: Transaction, tree: Tree, read: BlockReader): BlockReading {
  const docLength = tr.state.doc.length;
  let decorations = prev.decorations.map(tr.changes);
  let blocks = prev.blocks.map(tr.changes);
  const dirty: Span[] = prev.pending.map((s) => ({ from: tr.changes.mapPos(s.from, -1), to: tr.changes.mapPos(s.to, 1) }));
  tr.changes.iterChangedRanges((_fromA, _toA, fromB, toB) => dirty.push({ from: fromB, to: toB }));
  // A parse step over the same text (the parse going on, a fenced block's language loaded)
  // leaves every block the last parse had settled as it was read: a parse is a function of the
  // text. What it had not settled is pending above. Comparing the two trees block by block
  // instead walked the whole note at each step the parse took between keys. Another language
  // (the editor reconfigured) reads everything again.
  if (!tr.docChanged && tree !== prev.tree && tree.type !== prev.tree.type) dirty.push({ from: 0, to: docLength });
  // Revealing: the lines the selection left and those it is on now.
  if (tr.selection !== undefined || tr.docChanged) {
    for (const line of selectionLines(tr.startState)) dirty.push({ from: tr.changes.mapPos(line.from, -1), to: tr.changes.mapPos(line.to, 1) });
    for (const line of selectionLines(tr.state)) dirty.push(line);
  }
  const settled = settledEnd(tree, docLength);
  const pending: Span[] = [];
  let done = 0;
  for (const span of merged(dirty)) {
    // From the first block, as parsed now or as read before, that reaches the span.
    let start = span.from;
    const fresh = blockAt(tree, span.from);
    if (fresh !== null && fresh.from < start) start = fresh.from;
    const before = blocks.iter(span.from);
    if (before.value !== null && before.from < start) start = before.from;
    start = Math.max(start, done);
    if (start >= settled) {
      pending.push({ from: start, to: Math.max(start, span.to) });
      continue;
    }
    let block = blockAt(tree, start);
    while (block !== null && block.from < start) block = block.nextSibling;
    let end = start;
    for (;;) {
      if (block === null) {
        end = docLength + 1;
        break;
      }
      if (block.from >= settled) {
        end = block.from;
        pending.push({ from: block.from, to: Math.max(block.from, span.to) });
        break;
      }
      if (block.from > span.to && readAlike(blocks, block)) {
        end = block.from;
        break;
      }
      block = block.nextSibling;
    }
    if (end > start) {
      const outside = (from: number) => from < start || from >= end;
      decorations = decorations.update({ filterFrom: start, filterTo: end, filter: outside, add: read(tree, start, end) });
      blocks = blocks.update({ filterFrom: start, filterTo: end, filter: outside, add: blocksIn(tree, start, end) });
    }
    done = end;
  }
  return { decorations, blocks, pending: merged(pending), tree };
}
