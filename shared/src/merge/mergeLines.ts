// The line merge: pieces of each side, a layout, the checker, and up to MAX_ROUNDS repair
// rounds that give up theirs pieces or force pieces into one conflict run until the checker
// finds nothing. When repair runs out, everything left is laid out as one run; when even
// that is unsound, mine wins.
//
//   round: layout -> checker --sound--> answer
//                       | faults
//                       v
//          give up theirs pieces holding a faulty line --some--> next round
//                       | none
//                       v
//          force the pieces holding faulty lines into one group --new--> next round
//                       | nothing new
//                       v
//          all pieces in one group -> layout -> checker --sound--> answer
//                                                  | faults
//                                                  v
//                                          mine, with overlap
//
// A merge solves each nested merge (a conflict run's middle, merged again) once, and splits
// each line into words once: the repair rounds lay the same runs out again and again, and
// meet the same nested merges and the same lines each time.
// Every merge spends steps from one budget (work.ts); once it is spent, every line merge
// still running answers mine at once and the whole merge answers mine with overlap.
//
// Pure; callable from any thread of its home.

import { checker, type Fault } from "./checker";
import { layout } from "./layout";
import { LineTable } from "./lines";
import { piecesOf, sizeOf, type Piece } from "./pieces";
import type { LineMerge } from "./runs";
import { WordTable } from "./words";
import { LAYOUT_WEIGHT } from "./work";

export type { LineMerge, Made } from "./runs";

/** Repair rounds before the last resort. */
export const MAX_ROUNDS = 12;

function sameLines(a: readonly number[], b: readonly number[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function plain(lines: readonly number[], overlap = false, fightAtEnd = false): LineMerge {
  return { lines: [...lines], from: lines.map(() => -1), made: [], overlap, fightAtEnd };
}

function countIn(ids: readonly number[], from: number, to: number, id: number): number {
  let c = 0;
  for (let i = from; i < to; i++) if (ids[i] === id) c++;
  return c;
}

/** How many of the faulty line a theirs piece gives back when it is given up. */
function payment(p: Piece, base: readonly number[], theirs: readonly number[], f: Fault): number {
  const sideCount = f.fault >= 0 ? countIn(theirs, p.bs, p.be, f.id) : 0;
  const baseCount = f.fault <= 0 ? countIn(base, p.s, p.e, f.id) : 0;
  return sideCount + baseCount;
}

function holds(p: Piece, base: readonly number[], side: readonly number[], ids: ReadonlySet<number>): boolean {
  for (let i = p.s; i < p.e; i++) if (ids.has(base[i]!)) return true;
  for (let j = p.bs; j < p.be; j++) if (ids.has(side[j]!)) return true;
  return false;
}

/** A nested merge's three sides as one text: ids in decimal, sides apart. */
function keyOf(base: readonly number[], mine: readonly number[], theirs: readonly number[]): string {
  return `${base.join(",")}|${mine.join(",")}|${theirs.join(",")}`;
}

/** One merge's nested merges, each solved once. */
class Solver {
  private readonly solved = new Map<string, LineMerge>();
  readonly merge = (base: readonly number[], mine: readonly number[], theirs: readonly number[]): LineMerge => {
    if (this.table.work.exhausted) return plain(mine, true, true);
    const key = keyOf(base, mine, theirs);
    let answer = this.solved.get(key);
    if (answer === undefined) {
      answer = solve(this, base, mine, theirs);
      this.solved.set(key, answer);
    }
    return answer;
  };

  readonly words: WordTable;

  constructor(readonly table: LineTable) {
    this.words = new WordTable((line) => table.text(line), table.work);
  }
}

/**
 * The line merge over interned lines; merges it starts inside itself share the table and its
 * budget. When the budget is spent the answer is mine with overlap (and `table.work` says so).
 */
export function mergeLineIds(
  table: LineTable,
  base: readonly number[],
  mine: readonly number[],
  theirs: readonly number[],
): LineMerge {
  table.work.grant(base.length + mine.length + theirs.length);
  const answer = new Solver(table).merge(base, mine, theirs);
  return table.work.exhausted ? plain(mine, true, true) : answer;
}

function solve(solver: Solver, base: readonly number[], mine: readonly number[], theirs: readonly number[]): LineMerge {
  const { table, merge, words } = solver;
  const work = table.work;
  work.merges++;
  if (sameLines(mine, theirs)) return plain(mine);
  if (sameLines(mine, base)) return plain(theirs);
  if (sameLines(theirs, base)) return plain(mine);
  const lines = base.length + mine.length + theirs.length;
  if (!work.spend(lines)) return plain(mine, true, true);

  const minePieces = piecesOf(base, mine, 0, table);
  if (work.exhausted) return plain(mine, true, true);
  const pieces = [...minePieces, ...piecesOf(base, theirs, 1, table)];
  if (work.exhausted) return plain(mine, true, true);
  const fought = pieces.map(() => false);
  const groupOf = pieces.map(() => -1);
  const groups: number[][] = [];
  const lay = (gs: readonly (readonly number[])[]): LineMerge | undefined => {
    if (!work.spend(LAYOUT_WEIGHT * (lines + pieces.length))) return undefined;
    work.layouts++;
    return layout({ table, base, mine, theirs, pieces, fought, groups: gs, merge, words });
  };

  for (let round = 0; round < MAX_ROUNDS; round++) {
    const result = lay(groups.filter((g) => g.length > 0));
    if (result === undefined || work.exhausted) return plain(mine, true, true);
    const faults = checker(table, base, mine, theirs, pieces, result);
    if (faults.length === 0) return result;

    let gaveUp = false;
    for (const f of faults) {
      const owed = Math.max(1, Math.abs(f.fault));
      // Only pieces that give back some of the faulty line are given up: a theirs piece that
      // holds the line only where giving it up pays nothing (in its side lines for a
      // shortage, in its base lines for a surplus) stays. The press and the door must agree
      // on this byte for byte.
      const candidates: { key: number; pays: number }[] = [];
      pieces.forEach((p, key) => {
        if (p.side !== 1 || fought[key]) return;
        const pays = payment(p, base, theirs, f);
        if (pays > 0) candidates.push({ key, pays });
      });
      candidates.sort((a, b) => sizeOf(pieces[a.key]!) - sizeOf(pieces[b.key]!) || a.key - b.key);
      let paid = 0;
      for (const c of candidates) {
        if (paid >= owed) break;
        fought[c.key] = true;
        paid += c.pays;
        gaveUp = true;
      }
    }
    if (gaveUp) continue;

    const unsound = new Set(faults.map((f) => f.id));
    const gathered: number[] = [];
    pieces.forEach((p, key) => {
      if (!fought[key] && holds(p, base, p.side === 0 ? mine : theirs, unsound)) gathered.push(key);
    });
    if (gathered.length === 0) break;
    const g0 = groupOf[gathered[0]!]!;
    if (g0 >= 0 && gathered.every((k) => groupOf[k] === g0)) break;
    let g = g0;
    if (g < 0) {
      g = groups.length;
      groups.push([]);
    }
    const target = groups[g]!;
    for (const k of gathered) {
      const was = groupOf[k]!;
      if (was === g) continue;
      if (was >= 0) {
        for (const member of groups[was]!) {
          groupOf[member] = g;
          target.push(member);
        }
        groups[was] = [];
      } else {
        groupOf[k] = g;
        target.push(k);
      }
    }
  }

  const everything: number[] = [];
  for (let k = 0; k < pieces.length; k++) if (!fought[k]) everything.push(k);
  const last = lay([everything]);
  if (last === undefined || work.exhausted) return plain(mine, true, true);
  if (checker(table, base, mine, theirs, pieces, last).length === 0) return last;
  return plain(mine, true, true);
}

/** A line merge's answer over texts; `made` lines are combined from a mine and a theirs line. */
export interface LineMergeText {
  readonly lines: string[];
  readonly overlap: boolean;
  readonly fightAtEnd: boolean;
  readonly made: { readonly line: string; readonly of: readonly [mine: string, theirs: string] }[];
  readonly from: number[];
}

/** Merges three versions of a list of lines (each keeping its line break). */
export function mergeLines(base: readonly string[], mine: readonly string[], theirs: readonly string[]): LineMergeText {
  const table = new LineTable();
  const r = mergeLineIds(table, table.idsOf(base), table.idsOf(mine), table.idsOf(theirs));
  return {
    lines: r.lines.map((id) => table.text(id)),
    overlap: r.overlap,
    fightAtEnd: r.fightAtEnd,
    made: r.made.map((m) => ({ line: table.text(r.lines[m.at]!), of: [table.text(m.of[0]), table.text(m.of[1])] })),
    from: r.from,
  };
}
