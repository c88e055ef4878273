// One side's change against the base, cut into pieces: where the side's line diff differs
// from the base, with hunks glued together when they are one edit in truth (a block that
// repeats, a line moved a short way), and with the room an inserted block has to slide.
//
// Pure; callable from any thread of its home.

import { myersHunks, type Hunk } from "./diffHunks";
import type { LineTable } from "./lines";

/** Base lines between two hunks that can still be glued into one piece. */
export const MAX_REPAIRED = 64;
/** Lines looked at, on each hunk, when asking whether a line moved between two hunks. */
export const MAX_MOVED = 256;

/** 0 for mine, 1 for theirs. */
export type Side = 0 | 1;

/**
 * Base lines [s, e) are replaced by the side's lines [bs, be). For a pure insertion (s = e)
 * the block could stand anywhere in [lo, hi] with the same result; otherwise lo = s, hi = e.
 */
export interface Piece {
  readonly side: Side;
  readonly s: number;
  readonly e: number;
  readonly bs: number;
  readonly be: number;
  readonly lo: number;
  readonly hi: number;
}

export function isInsertion(p: Piece): boolean {
  return p.s === p.e;
}

export function isPureDeletion(p: Piece): boolean {
  return p.s < p.e && p.bs === p.be;
}

/** Base lines plus side lines: the order in which theirs pieces are given up. */
export function sizeOf(p: Piece): number {
  return p.e - p.s + (p.be - p.bs);
}

/**
 * Whether an insertion that can stand in [lo, hi] meets base lines [s, e) that are being
 * rewritten: it can land strictly inside a rewrite of two lines or more, or its slide range
 * covers the whole rewrite. Either way the two cannot be placed apart.
 */
export function insertMeetsRewrite(lo: number, hi: number, s: number, e: number): boolean {
  return (e - s >= 2 && lo <= e - 1 && hi >= s + 1) || (lo <= s && hi >= e);
}

/** Whether a piece of mine and a piece of theirs change the same lines. */
export function fights(a: Piece, b: Piece): boolean {
  const aIns = isInsertion(a);
  const bIns = isInsertion(b);
  if (aIns && bIns) return false;
  if (aIns || bIns) {
    const ins = aIns ? a : b;
    const other = aIns ? b : a;
    if (isPureDeletion(other)) return false;
    return insertMeetsRewrite(ins.lo, ins.hi, other.s, other.e);
  }
  if (isPureDeletion(a) && isPureDeletion(b)) return false;
  return a.s < b.e && b.s < a.e;
}

/** Whether needle stands contiguous inside hay[from, to), by Knuth-Morris-Pratt. */
function containsRun(hay: readonly number[], from: number, to: number, needle: readonly number[]): boolean {
  const k = needle.length;
  if (k === 0) return true;
  if (to - from < k) return false;
  const fail = new Int32Array(k);
  for (let i = 1, j = 0; i < k; i++) {
    while (j > 0 && needle[i] !== needle[j]) j = fail[j - 1]!;
    if (needle[i] === needle[j]) j++;
    fail[i] = j;
  }
  for (let i = from, j = 0; i < to; i++) {
    while (j > 0 && hay[i] !== needle[j]) j = fail[j - 1]!;
    if (hay[i] === needle[j]) j++;
    if (j === k) return true;
  }
  return false;
}

/** Whether a non-blank line among the first that one hunk removes is among those the other inserts. */
function movedBetween(base: readonly number[], side: readonly number[], from: Hunk, to: Hunk, table: LineTable): boolean {
  if (from.aEnd === from.aStart || to.bEnd === to.bStart) return false;
  const inserted = new Set<number>();
  for (let j = to.bStart; j < to.bEnd && j < to.bStart + MAX_MOVED; j++) inserted.add(side[j]!);
  let looked = 0;
  for (let i = from.aStart; i < from.aEnd && looked < MAX_MOVED; i++) {
    const id = base[i]!;
    if (table.isBlank(id)) continue;
    looked++;
    if (inserted.has(id)) return true;
  }
  return false;
}

function shouldGlue(base: readonly number[], side: readonly number[], prev: Hunk, next: Hunk, table: LineTable): boolean {
  const gapStart = prev.aEnd;
  const gapEnd = next.aStart;
  if (gapEnd - gapStart > MAX_REPAIRED) return false;
  if (movedBetween(base, side, prev, next, table) || movedBetween(base, side, next, prev, table)) return true;
  let solid = false;
  for (let i = gapStart; i < gapEnd && !solid; i++) solid = !table.isBlank(base[i]!);
  if (!solid) return false;
  const gap = base.slice(gapStart, gapEnd);
  return (
    containsRun(side, prev.bStart, prev.bEnd, gap) ||
    containsRun(base, prev.aStart, prev.aEnd, gap) ||
    containsRun(side, next.bStart, next.bEnd, gap) ||
    containsRun(base, next.aStart, next.aEnd, gap)
  );
}

/** The pieces of one side against the base, in base order; pieces never overlap or touch. */
export function piecesOf(base: readonly number[], side: readonly number[], which: Side, table: LineTable): Piece[] {
  const n = base.length;
  const m = side.length;
  let pre = 0;
  while (pre < n && pre < m && base[pre] === side[pre]) pre++;
  let suf = 0;
  while (suf < n - pre && suf < m - pre && base[n - 1 - suf] === side[m - 1 - suf]) suf++;
  const an = n - pre - suf;
  const bm = m - pre - suf;
  if (an === 0 && bm === 0) return [];
  const whole: Hunk = { aStart: pre, aEnd: pre + an, bStart: pre, bEnd: pre + bm };
  const hunks = an === 0 || bm === 0 ? [whole] : (myersHunks(base, pre, an, side, pre, bm, table.work) ?? [whole]);

  const glued: Hunk[] = [];
  for (const h of hunks) {
    const prev = glued[glued.length - 1];
    if (prev && shouldGlue(base, side, prev, h, table)) {
      prev.aEnd = h.aEnd;
      prev.bEnd = h.bEnd;
    } else {
      glued.push({ ...h });
    }
  }

  const out: Piece[] = [];
  for (let i = 0; i < glued.length; i++) {
    const h = glued[i]!;
    let lo = h.aStart;
    let hi = h.aStart;
    if (h.aStart === h.aEnd) {
      // Slide the inserted block up while the line above it equals its last line, and down
      // while the line below it equals its first line, staying in the equal stretch.
      const floor = i > 0 ? glued[i - 1]!.aEnd : 0;
      const ceiling = i + 1 < glued.length ? glued[i + 1]!.aStart : n;
      for (let k = 1; lo > floor && side[h.bStart - k] === side[h.bEnd - k]; k++) lo--;
      for (let k = 0; hi < ceiling && side[h.bEnd + k] === side[h.bStart + k]; k++) hi++;
    } else {
      hi = h.aEnd;
    }
    out.push({ side: which, s: h.aStart, e: h.aEnd, bs: h.bStart, be: h.bEnd, lo, hi });
  }
  return out;
}
