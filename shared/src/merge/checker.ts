// The checker of a laid-out merge: it proves nothing, but it catches the layouts that would
// lose or double a line, or put two lines in an order that neither side asked for. Its
// faults drive the repair rounds.
//
// Pure; callable from any thread of its home.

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

interface Tally {
  bc: number;
  mc: number;
  tc: number;
  x: number;
  atB: number;
  atM: number;
  atT: number;
}

/** The faults of a layout; none when it is sound. Count faults by line id, then order faults in result order. */
export function checker(
  base: readonly number[],
  mine: readonly number[],
  theirs: readonly number[],
  pieces: readonly Piece[],
  result: LineMerge,
): Fault[] {
  const tallies = new Map<number, Tally>();
  const tally = (id: number): Tally => {
    let t = tallies.get(id);
    if (!t) {
      t = { bc: 0, mc: 0, tc: 0, x: 0, atB: -1, atM: -1, atT: -1 };
      tallies.set(id, t);
    }
    return t;
  };
  base.forEach((id, i) => {
    const t = tally(id);
    t.bc++;
    t.atB = i;
  });
  mine.forEach((id, i) => {
    const t = tally(id);
    t.mc++;
    t.atM = i;
  });
  theirs.forEach((id, i) => {
    const t = tally(id);
    t.tc++;
    t.atT = i;
  });
  const madeAt = new Map<number, readonly [number, number]>();
  for (const m of result.made) madeAt.set(m.at, m.of);
  result.lines.forEach((id, i) => {
    const of = madeAt.get(i);
    if (of) {
      tally(of[0]).x++;
      tally(of[1]).x++;
    } else {
      tally(id).x++;
    }
  });

  // Lines a piece touches, the result writes, or the result drops.
  const checked = new Set<number>();
  const inside = new Uint8Array(base.length);
  for (const p of pieces) {
    const side = p.side === 0 ? mine : theirs;
    for (let i = p.s; i < p.e; i++) {
      checked.add(base[i]!);
      inside[i] = 1;
    }
    for (let j = p.bs; j < p.be; j++) checked.add(side[j]!);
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
      checked.add(of[0]);
      checked.add(of[1]);
    } else {
      checked.add(id);
    }
  });
  for (let i = 0; i < base.length; i++) if (!kept[i]) checked.add(base[i]!);

  const faults: Fault[] = [];
  const faulted = new Set<number>();
  for (const id of [...checked].sort((a, b) => a - b)) {
    const { bc, mc, tc, x } = tally(id);
    const most = bc + Math.max(0, mc - bc) + Math.max(0, tc - bc);
    const mineLeast = mc + Math.min(0, tc - bc);
    const least = result.overlap ? mineLeast : Math.max(mineLeast, tc + Math.min(0, mc - bc));
    let fault = 0;
    if (x > most) fault = x - most;
    else if (x < least) fault = x - least;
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
    const t = tally(result.lines[i]!);
    if (t.bc === 1 && t.mc === 1 && t.tc === 1 && t.x === 1) listed.push(i);
  }
  const places = (pick: (t: Tally) => number): number[] => listed.map((i) => pick(tally(result.lines[i]!)));
  const atM = places((t) => t.atM);
  const atT = places((t) => t.atT);
  const marked = crossed(atM, atT);
  if (!result.overlap) {
    const atB = places((t) => -t.atB);
    for (const r of crossed(atB, atM)) marked.add(r);
    for (const r of crossed(atB, atT)) marked.add(r);
  }
  for (const r of [...marked].sort((a, b) => a - b)) {
    const id = result.lines[listed[r]!]!;
    if (faulted.has(id)) continue;
    faulted.add(id);
    faults.push({ id, fault: 0 });
  }
  return faults;
}
