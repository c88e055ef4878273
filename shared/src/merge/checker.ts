// The checker of a laid-out merge: it proves nothing, but it catches the layouts that would
// lose or double a line, or put two lines in an order that neither side asked for. Its
// faults drive the repair rounds.
//
// Pure; callable from any thread of its home.

import type { LineTable } from "./lines";
import type { Piece } from "./pieces";
import type { LineMerge } from "./runs";

/** A line shown too often (fault > 0), too rarely (fault < 0) or out of order (fault 0). */
export interface Fault {
  readonly id: number;
  readonly fault: number;
}

/**
 * Over lines listed in result order with their places in two other lists, marks every line
 * that has an earlier line standing after it in both lists, together with the one such
 * earlier line that stands latest in the second list. Places in each list are distinct.
 * A Fenwick tree of running maxima over the first list's places, counted from the top.
 */
export function crossed(first: readonly number[], second: readonly number[]): Set<number> {
  const marked = new Set<number>();
  const k = first.length;
  if (k < 2) return marked;
  let top = -Infinity;
  let bottom = Infinity;
  for (const v of first) {
    if (v > top) top = v;
    if (v < bottom) bottom = v;
  }
  const size = top - bottom + 1;
  const best = new Float64Array(size + 1).fill(-Infinity);
  const who = new Int32Array(size + 1).fill(-1);
  for (let r = 0; r < k; r++) {
    // Slot 1 holds the highest place of the first list, so a prefix holds the places above.
    const slot = top - first[r]! + 1;
    let max = -Infinity;
    let at = -1;
    for (let i = slot - 1; i > 0; i -= i & -i) {
      if (best[i]! > max) {
        max = best[i]!;
        at = who[i]!;
      }
    }
    const mine = second[r]!;
    if (max > mine) {
      marked.add(r);
      marked.add(at);
    }
    for (let i = slot; i <= size; i += i & -i) {
      if (mine > best[i]!) {
        best[i] = mine;
        who[i] = r;
      }
    }
  }
  return marked;
}

/**
 * Per-line counts of one check, in arrays indexed by line id and kept with the table between
 * checks: a stamp per id marks the counts that belong to the current check, so a check costs
 * the lines it looks at, not the size of the table.
 */
class Tallies {
  stamp = new Int32Array(0);
  bc = new Int32Array(0);
  mc = new Int32Array(0);
  tc = new Int32Array(0);
  x = new Int32Array(0);
  atB = new Int32Array(0);
  atM = new Int32Array(0);
  atT = new Int32Array(0);
  checked = new Int32Array(0);
  private check = 0;

  begin(size: number): void {
    if (this.stamp.length < size) {
      const n = Math.max(size, this.stamp.length * 2);
      this.stamp = new Int32Array(n);
      this.bc = new Int32Array(n);
      this.mc = new Int32Array(n);
      this.tc = new Int32Array(n);
      this.x = new Int32Array(n);
      this.atB = new Int32Array(n);
      this.atM = new Int32Array(n);
      this.atT = new Int32Array(n);
      this.checked = new Int32Array(n);
      this.check = 0;
    }
    this.check++;
  }

  /** Makes the id's counts this check's, zeroed on first touch. */
  at(id: number): number {
    if (this.stamp[id] !== this.check) {
      this.stamp[id] = this.check;
      this.bc[id] = 0;
      this.mc[id] = 0;
      this.tc[id] = 0;
      this.x[id] = 0;
      this.atB[id] = -1;
      this.atM[id] = -1;
      this.atT[id] = -1;
    }
    return id;
  }

  /** Marks the id as checked; true the first time in this check. */
  mark(id: number): boolean {
    if (this.checked[id] === this.check) return false;
    this.checked[id] = this.check;
    return true;
  }
}

const scratch = new WeakMap<LineTable, Tallies>();

/** The faults of a layout; none when it is sound. Count faults by line id, then order faults in result order. */
export function checker(
  table: LineTable,
  base: readonly number[],
  mine: readonly number[],
  theirs: readonly number[],
  pieces: readonly Piece[],
  result: LineMerge,
): Fault[] {
  let t = scratch.get(table);
  if (!t) {
    t = new Tallies();
    scratch.set(table, t);
  }
  t.begin(table.size);
  const { bc, mc, tc, x, atB, atM, atT } = t;
  for (let i = 0; i < base.length; i++) {
    const id = t.at(base[i]!);
    bc[id]!++;
    atB[id] = i;
  }
  for (let i = 0; i < mine.length; i++) {
    const id = t.at(mine[i]!);
    mc[id]!++;
    atM[id] = i;
  }
  for (let i = 0; i < theirs.length; i++) {
    const id = t.at(theirs[i]!);
    tc[id]!++;
    atT[id] = i;
  }
  const madeAt = new Map<number, readonly [number, number]>();
  for (const m of result.made) madeAt.set(m.at, m.of);
  result.lines.forEach((id, i) => {
    const of = madeAt.get(i);
    if (of) {
      x[t.at(of[0])]!++;
      x[t.at(of[1])]!++;
    } else {
      x[t.at(id)]!++;
    }
  });

  // Lines a piece touches, the result writes, or the result drops.
  const checked: number[] = [];
  const check = (id: number): void => {
    if (t.mark(id)) checked.push(id);
  };
  const inside = new Uint8Array(base.length);
  for (const p of pieces) {
    const side = p.side === 0 ? mine : theirs;
    for (let i = p.s; i < p.e; i++) {
      check(base[i]!);
      inside[i] = 1;
    }
    for (let j = p.bs; j < p.be; j++) check(side[j]!);
  }
  const kept = new Uint8Array(base.length);
  result.lines.forEach((id, i) => {
    const origin = result.from[i]!;
    if (origin >= 0) {
      kept[origin] = 1;
      return;
    }
    const of = madeAt.get(i);
    if (of) {
      check(of[0]);
      check(of[1]);
    } else {
      check(id);
    }
  });
  for (let i = 0; i < base.length; i++) if (!kept[i]) check(base[i]!);

  const faults: Fault[] = [];
  const faulted = new Set<number>();
  for (const id of Int32Array.from(checked).sort()) {
    const b = bc[id]!;
    const m = mc[id]!;
    const th = tc[id]!;
    const most = b + Math.max(0, m - b) + Math.max(0, th - b);
    const mineLeast = m + Math.min(0, th - b);
    const least = result.overlap ? mineLeast : Math.max(mineLeast, th + Math.min(0, m - b));
    let fault = 0;
    if (x[id]! > most) fault = x[id]! - most;
    else if (x[id]! < least) fault = x[id]! - least;
    if (fault !== 0) {
      faults.push({ id, fault });
      faulted.add(id);
    }
  }

  // Order: lines standing once everywhere, in result order; of a stretch of untouched base
  // lines only the first, as the rest of it follows in the same order on every side.
  const listed: number[] = [];
  let stretchFrom = -2;
  for (let i = 0; i < result.lines.length; i++) {
    if (madeAt.has(i)) {
      stretchFrom = -2;
      continue;
    }
    const origin = result.from[i]!;
    const untouched = origin >= 0 && !inside[origin];
    const continues = untouched && origin === stretchFrom + 1;
    stretchFrom = untouched ? origin : -2;
    if (continues) continue;
    const id = result.lines[i]!;
    if (bc[id] === 1 && mc[id] === 1 && tc[id] === 1 && x[id] === 1) listed.push(i);
  }
  const places = (at: Int32Array, sign: number): number[] => listed.map((i) => sign * at[result.lines[i]!]!);
  const marked = crossed(places(atM, 1), places(atT, 1));
  if (!result.overlap) {
    const fromBase = places(atB, -1);
    for (const r of crossed(fromBase, places(atM, 1))) marked.add(r);
    for (const r of crossed(fromBase, places(atT, 1))) marked.add(r);
  }
  for (const r of [...marked].sort((a, b) => a - b)) {
    const id = result.lines[listed[r]!]!;
    if (faulted.has(id)) continue;
    faulted.add(id);
    faults.push({ id, fault: 0 });
  }
  return faults;
}
