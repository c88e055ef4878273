// Resolving a conflict run: base lines that both sides changed in ways that could not be
// placed apart, with the version each side makes of them. In order: equal versions; a shared
// head or tail cut off and the rest merged again; line by line pairing; two people filling
// the same empty list item; else mine wins and the caller keeps theirs as a version.
//
// Pure; callable from any thread of its home.

import { foldRuns, type SideRun } from "./fold";
import { OPEN_ITEM, trimEndBlanks, type LineTable } from "./lines";
import type { WordTable } from "./words";
import { LAYOUT_WEIGHT } from "./work";

/** Most base lines x side lines compared when pairing a run's lines. */
export const MAX_PAIRED = 40_000;

/** A result line combined from a mine line and a theirs line, at its index in the result. */
export interface Made {
  readonly at: number;
  readonly of: readonly [mine: number, theirs: number];
}

/** A line merge's answer over interned lines. */
export interface LineMerge {
  readonly lines: number[];
  /** Per result line, the base line it stands for, or -1 for a written line. */
  readonly from: number[];
  readonly made: Made[];
  readonly overlap: boolean;
  /** A conflict decided the last lines. */
  readonly fightAtEnd: boolean;
}

export type MergeLinesFn = (base: readonly number[], mine: readonly number[], theirs: readonly number[]) => LineMerge;

export type RunResolution =
  | {
      readonly kind: "lines";
      readonly lines: readonly number[];
      readonly made: readonly Made[];
      readonly overlap: boolean;
      readonly conflictAtEnd: boolean;
    }
  | { readonly kind: "queue"; readonly runs: readonly SideRun[] };

function sameLines(a: readonly number[], b: readonly number[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** For each base line, the one side line paired with it; undefined when some line pairs otherwise. */
function pairsWith(base: readonly number[], side: readonly number[], words: WordTable): number[] | undefined {
  const relatedTo = new Int32Array(side.length);
  const pairs: number[] = [];
  for (let i = 0; i < base.length; i++) {
    const b = base[i]!;
    let only = -1;
    let strong = false;
    for (let j = 0; j < side.length; j++) {
      const r = words.lineOf(b, side[j]!);
      if (r === 0) continue;
      relatedTo[j]!++;
      if (only >= 0) return undefined;
      only = j;
      strong = r === 2;
    }
    if (only < 0 || !strong) return undefined;
    if (pairs.length > 0 && only <= pairs[pairs.length - 1]!) return undefined;
    pairs.push(only);
  }
  for (const j of pairs) if (relatedTo[j] !== 1) return undefined;
  return pairs;
}

/**
 * Merges a run line by line when every base line has exactly one strongly related line on
 * each side and nothing else relates: lines standing between pairs are folded (theirs
 * first), and each base line takes the side that changed it, or both sides' words combined.
 */
export function pairedRun(
  base: readonly number[],
  mine: readonly number[],
  theirs: readonly number[],
  table: LineTable,
  words: WordTable,
): { lines: number[]; made: Made[] } | undefined {
  const comparisons = base.length * (mine.length + theirs.length);
  if (comparisons > MAX_PAIRED) return undefined;
  if (!table.work.spend(LAYOUT_WEIGHT * comparisons)) return undefined;
  const pm = pairsWith(base, mine, words);
  if (!pm) return undefined;
  const pt = pairsWith(base, theirs, words);
  if (!pt) return undefined;
  const lines: number[] = [];
  const made: Made[] = [];
  let nextM = 0;
  let nextT = 0;
  for (let i = 0; i <= base.length; i++) {
    const jm = i < base.length ? pm[i]! : mine.length;
    const jt = i < base.length ? pt[i]! : theirs.length;
    const folded = foldRuns(
      [
        { side: 1, lines: theirs.slice(nextT, jt) },
        { side: 0, lines: mine.slice(nextM, jm) },
      ],
      table.work,
    );
    if (!folded) return undefined;
    lines.push(...folded);
    if (i === base.length) break;
    const b = base[i]!;
    const m = mine[jm]!;
    const t = theirs[jt]!;
    if (m === t || t === b) {
      lines.push(m);
    } else if (m === b) {
      lines.push(t);
    } else {
      const combined = words.combineLine(b, m, t);
      if (combined === undefined) return undefined;
      made.push({ at: lines.length, of: [m, t] });
      lines.push(table.id(combined));
    }
    nextM = jm + 1;
    nextT = jt + 1;
  }
  return { lines, made };
}

/** Resolves a run of base lines against the version mine and theirs make of them. */
export function resolveRun(
  base: readonly number[],
  mine: readonly number[],
  theirs: readonly number[],
  table: LineTable,
  words: WordTable,
  merge: MergeLinesFn,
): RunResolution {
  if (sameLines(mine, theirs)) return { kind: "lines", lines: mine, made: [], overlap: false, conflictAtEnd: false };

  const most = Math.min(mine.length, theirs.length);
  let pre = 0;
  while (pre < most && mine[pre] === theirs[pre]) pre++;
  let suf = 0;
  while (suf < most - pre && mine[mine.length - 1 - suf] === theirs[theirs.length - 1 - suf]) suf++;
  if (pre > 0 || suf > 0) {
    // Cut from the base only what mine's shared head and tail keep of it.
    let cutHead = 0;
    while (cutHead < pre && cutHead < base.length && base[cutHead] === mine[cutHead]) cutHead++;
    let cutTail = 0;
    while (
      cutTail < suf &&
      cutTail < base.length - cutHead &&
      base[base.length - 1 - cutTail] === mine[mine.length - 1 - cutTail]
    ) {
      cutTail++;
    }
    const inner = merge(
      base.slice(cutHead, base.length - cutTail),
      mine.slice(pre, mine.length - suf),
      theirs.slice(pre, theirs.length - suf),
    );
    return {
      kind: "lines",
      lines: [...mine.slice(0, pre), ...inner.lines, ...mine.slice(mine.length - suf)],
      made: inner.made.map((m) => ({ at: m.at + pre, of: m.of })),
      overlap: inner.overlap,
      conflictAtEnd: suf === 0 && inner.fightAtEnd,
    };
  }

  // Pairing comes before the open-item rule below. When both sides fill an empty item and one
  // adds lines under it ("- [ ]" / "- [ ] m1" / "- [ ] t1", "t2", "t3"), each side's first line
  // pairs with the item: the item holds theirs' words, then mine's, and the added lines follow
  // ("- [ ] t1 m1", "t2", "t3"). The open-item rule (theirs' first line, mine's first line,
  // the rest of theirs, the rest of mine) takes only what pairing cannot: an added line that
  // relates to the item as well, say. The press and the door must agree on this byte for byte.
  const paired = pairedRun(base, mine, theirs, table, words);
  if (paired) return { kind: "lines", lines: paired.lines, made: paired.made, overlap: false, conflictAtEnd: false };

  if (base.length === 1 && mine.length > 0 && theirs.length > 0) {
    const item = table.text(base[0]!);
    const head = trimEndBlanks(item);
    if (
      OPEN_ITEM.test(item) &&
      table.text(mine[0]!).startsWith(head) &&
      table.text(theirs[0]!).startsWith(head)
    ) {
      return {
        kind: "queue",
        runs: [
          { side: 1, lines: theirs.slice(0, 1) },
          { side: 0, lines: mine.slice(0, 1) },
          { side: 1, lines: theirs.slice(1) },
          { side: 0, lines: mine.slice(1) },
        ],
      };
    }
  }

  return { kind: "lines", lines: mine, made: [], overlap: true, conflictAtEnd: true };
}
