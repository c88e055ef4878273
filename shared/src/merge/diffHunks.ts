// Where two sequences differ. The press and the door both turn a text change into splices
// through this module, and the three-way merge aligns its sides with it, so every choice
// below (bounds, tie rules, walk order) is part of the wire contract: the same inputs must
// give the same hunks on every device and at the service.
//
// The work is bounded on any input: a dynamic-programming LCS where the table is small, the
// Myers O(ND) search where it is large, and one hunk over the whole differing middle where
// both would cost too much.
//
// Pure and synchronous; callable from any thread of its home (it keeps one reusable table).

/** Largest LCS table, in cells of 32-bit integers (16 MB). */
export const MAX_DP_CELLS = 4_000_000;
/** Most edits the Myers search looks for before giving up. */
export const MAX_MYERS_EDITS = 4_000;

/** a[aStart..aEnd) is replaced by b[bStart..bEnd); indices are absolute, ends exclusive. */
export interface Hunk {
  aStart: number;
  aEnd: number;
  bStart: number;
  bEnd: number;
}

/** Where a caller counts the work of its searches: steps are added to `spent`. */
export interface Meter {
  spent: number;
}

/** Answers true to skip a's unit first when two alignments are equally long. */
export type TieRule<T> = (a: T, b: T) => boolean;

const skipAFirst: TieRule<unknown> = () => true;

/**
 * Skip a's unit first, except a line break of a against anything else of b: then b's unit
 * goes first, so a removed line break lands after the inserted units that stand before it.
 */
export const unitTieRule: TieRule<string> = (a, b) => !(a === "\n" && b !== "\n");

function hunk(aStart: number, aEnd: number, bStart: number, bEnd: number): Hunk {
  return { aStart, aEnd, bStart, bEnd };
}

// One table reused by every call: a fresh 16 MB zeroed buffer per diff would cost more than
// filling it. Grows on demand, never shrinks.
let table = new Int32Array(0);

/** The LCS diff of a[aStart..aEnd) and b[bStart..bEnd), with hunks in absolute indices. */
export function lcsHunks<T>(
  a: readonly T[],
  aStart: number,
  aEnd: number,
  b: readonly T[],
  bStart: number,
  bEnd: number,
  tie: TieRule<T>,
): Hunk[] {
  while (aStart < aEnd && bStart < bEnd && a[aStart] === b[bStart]) {
    aStart++;
    bStart++;
  }
  while (aEnd > aStart && bEnd > bStart && a[aEnd - 1] === b[bEnd - 1]) {
    aEnd--;
    bEnd--;
  }
  const n = aEnd - aStart;
  const m = bEnd - bStart;
  if (n === 0 && m === 0) return [];
  if (n === 0 || m === 0) return [hunk(aStart, aEnd, bStart, bEnd)];
  if (n * m > MAX_DP_CELLS) {
    return myersHunks(a, aStart, n, b, bStart, m) ?? [hunk(aStart, aEnd, bStart, bEnd)];
  }

  // cell(i, j) = length of the LCS of a[i..n) and b[j..m), row-major with width m; cells past
  // the last row or column read as 0 without being stored, so the table is at most n x m.
  const cells = n * m;
  if (table.length < cells) table = new Int32Array(Math.max(cells, Math.min(table.length * 2, MAX_DP_CELLS)));
  const t = table;
  const last = (n - 1) * m;
  const an = a[aStart + n - 1];
  t[last + m - 1] = an === b[bStart + m - 1] ? 1 : 0;
  for (let j = m - 2; j >= 0; j--) t[last + j] = an === b[bStart + j] ? 1 : (t[last + j + 1] as number);
  for (let i = n - 2; i >= 0; i--) {
    const ai = a[aStart + i];
    const row = i * m;
    const below = row + m;
    t[row + m - 1] = ai === b[bStart + m - 1] ? 1 : (t[below + m - 1] as number);
    for (let j = m - 2; j >= 0; j--) {
      if (ai === b[bStart + j]) {
        t[row + j] = (t[below + j + 1] as number) + 1;
      } else {
        const down = t[below + j] as number;
        const right = t[row + j + 1] as number;
        t[row + j] = down > right ? down : right;
      }
    }
  }
  const cell = (i: number, j: number): number => (i < n && j < m ? (t[i * m + j] as number) : 0);

  const out: Hunk[] = [];
  let i = 0;
  let j = 0;
  let openI = 0;
  let openJ = 0;
  while (i < n && j < m) {
    const ai = a[aStart + i] as T;
    const bj = b[bStart + j] as T;
    if (ai === bj) {
      if (i > openI || j > openJ) out.push(hunk(aStart + openI, aStart + i, bStart + openJ, bStart + j));
      i++;
      j++;
      openI = i;
      openJ = j;
      continue;
    }
    const down = cell(i + 1, j);
    const right = cell(i, j + 1);
    if (down > right || (down === right && tie(ai, bj))) i++;
    else j++;
  }
  if (openI < n || openJ < m) out.push(hunk(aStart + openI, aEnd, bStart + openJ, bEnd));
  return out;
}

/** How many units the two ranges share as multisets. */
function sharedUnits<T>(a: readonly T[], aStart: number, n: number, b: readonly T[], bStart: number, m: number): number {
  const counts = new Map<T, number>();
  for (let j = bStart; j < bStart + m; j++) {
    const u = b[j] as T;
    counts.set(u, (counts.get(u) ?? 0) + 1);
  }
  let shared = 0;
  for (let i = aStart; i < aStart + n; i++) {
    const u = a[i] as T;
    const c = counts.get(u);
    if (c) {
      counts.set(u, c - 1);
      shared++;
    }
  }
  return shared;
}

/**
 * The Myers diff of a[aStart..aStart+n) and b[bStart..bStart+m), with hunks in absolute
 * indices; undefined when the difference needs more than MAX_MYERS_EDITS edits.
 */
export function myersHunks<T>(
  a: readonly T[],
  aStart: number,
  n: number,
  b: readonly T[],
  bStart: number,
  m: number,
  meter?: Meter,
): Hunk[] | undefined {
  const bound = Math.min(n + m, MAX_MYERS_EDITS);
  // The multiset count is a lower bound on the edits: hopeless inputs never start the search.
  if (bound < n + m && n + m - 2 * sharedUnits(a, aStart, n, b, bStart, m) > bound) return undefined;

  // v[off + k] = furthest x reached on diagonal k = x - y.
  const off = bound + 1;
  const v = new Int32Array(2 * bound + 3);
  v[off + 1] = 0;
  // trace[d] = v over diagonals -d-1..d+1 as it stood before step d.
  const trace: Int32Array[] = [];
  let found = -1;
  // Steps: the units the two sides hold, and one per diagonal visited.
  let steps = n + m;
  search: for (let d = 0; d <= bound; d++) {
    trace.push(v.slice(off - d - 1, off + d + 2));
    steps += d + 1;
    for (let k = -d; k <= d; k += 2) {
      let x: number;
      if (k === -d || (k !== d && (v[off + k - 1] as number) < (v[off + k + 1] as number))) x = v[off + k + 1] as number;
      else x = (v[off + k - 1] as number) + 1;
      let y = x - k;
      while (x < n && y < m && a[aStart + x] === b[bStart + y]) {
        x++;
        y++;
      }
      v[off + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break search;
      }
    }
  }
  if (meter) meter.spent += steps;
  if (found < 0) return undefined;

  // Matches as (x, y, length), collected from the end.
  const matches: number[] = [];
  let x = n;
  let y = m;
  for (let d = found; d > 0; d--) {
    const saved = trace[d] as Int32Array;
    // saved[0] is diagonal -d-1.
    const at = (kk: number): number => saved[kk + d + 1] as number;
    const k = x - y;
    const down = k === -d || (k !== d && at(k - 1) < at(k + 1));
    const prevK = down ? k + 1 : k - 1;
    const prevX = at(prevK);
    const startX = down ? prevX : prevX + 1;
    if (x > startX) matches.push(startX, startX - k, x - startX);
    x = prevX;
    y = prevX - prevK;
  }
  if (x > 0) matches.push(0, 0, x);

  const out: Hunk[] = [];
  let ai = 0;
  let bi = 0;
  for (let p = matches.length - 3; p >= 0; p -= 3) {
    const mx = matches[p] as number;
    const my = matches[p + 1] as number;
    const len = matches[p + 2] as number;
    if (mx > ai || my > bi) out.push(hunk(aStart + ai, aStart + mx, bStart + bi, bStart + my));
    ai = mx + len;
    bi = my + len;
  }
  if (ai < n || bi < m) out.push(hunk(aStart + ai, aStart + n, bStart + bi, bStart + m));
  return out;
}

interface Lines {
  /** Start unit of each line, plus one entry for the sequence's end. */
  starts: number[];
  /** Interned key of each line. */
  keys: number[];
}

function splitIntoLines(units: readonly string[], intern: Map<string, number>): Lines {
  const starts: number[] = [];
  const keys: number[] = [];
  let start = 0;
  const close = (end: number, keyEnd: number): void => {
    const key = keyEnd - start === 1 ? (units[start] as string) : units.slice(start, keyEnd).join("");
    let id = intern.get(key);
    if (id === undefined) {
      id = intern.size;
      intern.set(key, id);
    }
    starts.push(start);
    keys.push(id);
    start = end;
  };
  for (let i = 0; i < units.length; i++) if (units[i] === "\n") close(i + 1, i);
  if (start < units.length) close(units.length, units.length);
  starts.push(units.length);
  return { starts, keys };
}

/**
 * The line-aware diff of two unit sequences in which the unit "\n" ends a line: lines are
 * aligned first, then matched and paired lines are diffed unit by unit.
 */
export function diffHunks(a: readonly string[], b: readonly string[]): Hunk[] {
  const intern = new Map<string, number>();
  const la = splitIntoLines(a, intern);
  const lb = splitIntoLines(b, intern);
  const na = la.keys.length;
  const nb = lb.keys.length;
  const lineHunks = lcsHunks(la.keys, 0, na, lb.keys, 0, nb, skipAFirst);

  const out: Hunk[] = [];
  const add = (h: Hunk): void => {
    const last = out[out.length - 1];
    if (last && last.aEnd === h.aStart && last.bEnd === h.bStart) {
      last.aEnd = h.aEnd;
      last.bEnd = h.bEnd;
    } else {
      out.push(h);
    }
  };
  const startA = (line: number): number => la.starts[line] as number;
  const startB = (line: number): number => lb.starts[line] as number;
  const pairUp = (lineA: number, lineB: number): void => {
    const as = startA(lineA);
    const ae = startA(lineA + 1);
    const bs = startB(lineB);
    const be = startB(lineB + 1);
    if (ae - as === be - bs) {
      let same = true;
      for (let i = 0; i < ae - as && same; i++) same = a[as + i] === b[bs + i];
      if (same) return;
    }
    for (const h of lcsHunks(a, as, ae, b, bs, be, unitTieRule)) add(h);
  };

  let nextA = 0;
  let nextB = 0;
  for (const lh of lineHunks) {
    for (; nextA < lh.aStart; nextA++, nextB++) pairUp(nextA, nextB);
    const count = lh.aEnd - lh.aStart;
    if (count === lh.bEnd - lh.bStart) {
      for (let p = 0; p < count; p++) pairUp(lh.aStart + p, lh.bStart + p);
    } else {
      add(hunk(startA(lh.aStart), startA(lh.aEnd), startB(lh.bStart), startB(lh.bEnd)));
    }
    nextA = lh.aEnd;
    nextB = lh.bEnd;
  }
  for (; nextA < na; nextA++, nextB++) pairUp(nextA, nextB);
  return out;
}
