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
// A reading may cover a part of the note only (what a view shows): then what it holds is
// what starts in that part, and a change is read no further than the part's ends.
//
// Pure; callable from any thread.

import { RangeSet, RangeValue, type ChangeDesc, type EditorState, type Range, type Text, type Transaction } from "@codemirror/state";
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

/** The decorations starting in [from, to) as `tree` gives them (exactly those), in any order. */
export type BlockReader = (tree: Tree, from: number, to: number) => Range<Decoration>[];

/** The per-block decorations and what they were read from. */
export interface BlockReading {
  /** The decorations starting in `covered`. */
  decorations: DecorationSet;
  /** The top-level blocks starting in `covered` the decorations were read from, mapped with the text since. */
  blocks: RangeSet<BlockMark>;
  /** Spans to read once the parse reaches them; until then their decorations are kept. */
  pending: readonly Span[];
  /** The tree last read from. */
  tree: Tree;
  /** The part of the note read; the whole note when absent. */
  covered?: Span;
}

/** What moved between two states: a transaction, or a view's update of several. */
export interface ReadingStep {
  startState: EditorState;
  state: EditorState;
  changes: ChangeDesc;
  docChanged: boolean;
  selectionMoved: boolean;
}

/** A transaction as a reading step. */
export function stepOf(tr: Transaction): ReadingStep {
  return { startState: tr.startState, state: tr.state, changes: tr.changes, docChanged: tr.docChanged, selectionMoved: tr.selection !== undefined };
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
 * The part `covered` of the note read afresh, whatever the parse has reached: what it has not
 * settled is pending, read again once the parse gets there.
 */
export function readPart(doc: Text, tree: Tree, covered: Span, read: BlockReader): BlockReading {
  return readInto({ decorations: RangeSet.empty, blocks: RangeSet.empty, pending: [], tree, covered }, tree, doc, covered.from, covered.to, read);
}

/**
 * [from, to) widened to whole lines, within [low, high): a line's decorations (a line class, say)
 * may come from a node further along it, so a line is read whole or not at all.
 */
function wholeLines(doc: Text, from: number, to: number, low: number, high: number): Span {
  const start = doc.lineAt(Math.min(from, doc.length)).from;
  const last = to > doc.length ? null : doc.lineAt(to);
  const end = last === null || last.from === to ? to : last.to + 1;
  return { from: Math.max(low, start), to: Math.min(high, end) };
}

/** `reading` with [from, to) read from `tree` afresh (what it has not settled is also made pending). */
function readInto(reading: BlockReading, tree: Tree, doc: Text, readFrom: number, readTo: number, read: BlockReader): BlockReading {
  if (readTo <= readFrom) return reading;
  const { from, to } = wholeLines(doc, readFrom, readTo, reading.covered?.from ?? 0, reading.covered?.to ?? doc.length + 1);
  const docLength = doc.length;
  const inside = (pos: number) => pos >= from && pos < to;
  const settled = settledEnd(tree, docLength);
  const pending = settled < to ? merged([...reading.pending, { from: Math.max(from, settled), to }]) : reading.pending;
  return {
    ...reading,
    decorations: reading.decorations.update({ filterFrom: from, filterTo: to, filter: (f) => !inside(f), add: read(tree, from, to), sort: true }),
    blocks: reading.blocks.update({ filterFrom: from, filterTo: to, filter: (f) => !inside(f), add: blocksIn(tree, from, to) }),
    pending,
  };
}

/** `reading` kept to what starts in [from, to). */
function keptTo<T extends RangeValue>(set: RangeSet<T>, from: number, to: number, docLength: number): RangeSet<T> {
  if (from > 0) set = set.update({ filterFrom: 0, filterTo: from, filter: (f) => f >= from });
  return set.update({ filterFrom: to, filterTo: docLength + 1, filter: (f) => f < to });
}

/**
 * A part reading moved to cover `covered` (the view scrolled, or grew): what it covered before
 * is kept, what it did not is read from `tree`, what it no longer covers is dropped.
 */
export function coverPart(reading: BlockReading, covered: Span, doc: Text, read: BlockReader): BlockReading {
  const was = reading.covered;
  const docLength = doc.length;
  if (was === undefined || (was.from === covered.from && was.to === covered.to)) return reading;
  if (was.to <= covered.from || was.from >= covered.to) return readPart(doc, reading.tree, covered, read);
  let out: BlockReading = {
    ...reading,
    decorations: keptTo(reading.decorations, covered.from, covered.to, docLength),
    blocks: keptTo(reading.blocks, covered.from, covered.to, docLength),
    pending: clipped(reading.pending, covered),
    covered,
  };
  out = readInto(out, reading.tree, doc, covered.from, was.from, read);
  return readInto(out, reading.tree, doc, was.to, covered.to, read);
}

/** `span` moved with the text, its ends outward; an end past the text's stays as far past it. */
export function mappedSpan(span: Span, changes: ChangeDesc): Span {
  const map = (pos: number, side: -1 | 1) => (pos > changes.length ? changes.mapPos(changes.length, side) + pos - changes.length : changes.mapPos(pos, side));
  return { from: map(span.from, -1), to: map(span.to, 1) };
}

/**
 * Pending spans kept for a part moved to `within`: their parts within it. A span before it
 * stays as its start: a change the parse has not reached yet may change what follows it (a
 * fence opened or closed above), so what the part shows is read from its start once the parse
 * gets there. A span past the part's end is dropped, as a change there is in `nextReading`.
 */
function clipped(spans: readonly Span[], within: Span): Span[] {
  return merged(
    spans.flatMap((s) => {
      if (s.from >= within.to) return [];
      const from = Math.max(s.from, within.from);
      return [{ from, to: Math.max(from, Math.min(s.to, within.to)) }];
    }),
  );
}

/**
 * The reading after a step, `tree` being the new state's parse: decorations of blocks it
 * cannot have changed are moved with the text; the blocks a change, a new parse or the
 * selection's lines reach are read, as far as the parse has settled them and the reading covers.
 */
export function nextReading(prev: BlockReading, step: ReadingStep, tree: Tree, read: BlockReader): BlockReading {
  const { changes } = step;
  const docLength = step.state.doc.length;
  const covered = prev.covered === undefined ? undefined : mappedSpan(prev.covered, changes);
  const low = covered?.from ?? 0;
  const high = covered?.to ?? docLength + 1;
  let decorations = prev.decorations.map(changes);
  let blocks = prev.blocks.map(changes);
  if (covered !== undefined) {
    // What a change put at the part's edges is read below; what slid past them is no longer covered.
    decorations = keptTo(decorations, low, high, docLength);
    blocks = keptTo(blocks, low, high, docLength);
  }
  const dirty: Span[] = prev.pending.map((s) => mappedSpan(s, changes));
  changes.iterChangedRanges((_fromA, _toA, fromB, toB) => dirty.push({ from: fromB, to: toB }));
  // A parse step over the same text (the parse going on, a fenced block's language loaded)
  // leaves every block the last parse had settled as it was read: a parse is a function of the
  // text. What it had not settled is pending above. Comparing the two trees block by block
  // instead walked the whole note at each step the parse took between keys. Another language
  // (the editor reconfigured) reads everything again.
  if (!step.docChanged && tree !== prev.tree && tree.type !== prev.tree.type) dirty.push({ from: 0, to: docLength });
  // Revealing: the lines the selection left and those it is on now.
  if (step.selectionMoved || step.docChanged) {
    for (const line of selectionLines(step.startState)) dirty.push({ from: changes.mapPos(line.from, -1), to: changes.mapPos(line.to, 1) });
    for (const line of selectionLines(step.state)) dirty.push(line);
  }
  const settled = settledEnd(tree, docLength);
  const pending: Span[] = [];
  let done = low;
  for (const span of merged(dirty)) {
    // From the first block, as parsed now or as read before, that reaches the span.
    let start = span.from;
    const fresh = blockAt(tree, span.from);
    if (fresh !== null && fresh.from < start) start = fresh.from;
    const before = blocks.iter(span.from);
    if (before.value !== null && before.from < start) start = before.from;
    start = Math.max(start, done);
    if (start >= high) continue;
    if (start >= settled) {
      pending.push({ from: start, to: Math.min(high, Math.max(start, span.to)) });
      continue;
    }
    let block = blockAt(tree, start);
    while (block !== null && block.from < start) block = block.nextSibling;
    let end = start;
    for (;;) {
      if (block === null || block.from >= high) {
        end = high;
        break;
      }
      if (block.from >= settled) {
        end = block.from;
        pending.push({ from: block.from, to: Math.min(high, Math.max(block.from, span.to)) });
        break;
      }
      if (block.from > span.to && readAlike(blocks, block)) {
        end = block.from;
        break;
      }
      block = block.nextSibling;
    }
    if (end > start) {
      ({ from: start, to: end } = wholeLines(step.state.doc, start, end, Math.max(low, done), high));
      const outside = (from: number) => from < start || from >= end;
      decorations = decorations.update({ filterFrom: start, filterTo: end, filter: outside, add: read(tree, start, end), sort: true });
      blocks = blocks.update({ filterFrom: start, filterTo: end, filter: outside, add: blocksIn(tree, start, end) });
    }
    done = end;
  }
  return { decorations, blocks, pending: merged(pending), tree, ...(covered === undefined ? {} : { covered }) };
}
