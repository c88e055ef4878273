// Laying both sides' pieces out over the base: pieces that fight (or that the repair rounds
// grouped) become conflict runs, runs swallow what touches them, and a walk over the base
// writes every line once: side lines, resolved runs, and the base lines nobody removed.
//
// Pure; callable from any thread of its home.

import { foldRuns, type SideRun } from "./fold";
import type { LineTable } from "./lines";
import { fights, insertMeetsRewrite, isInsertion, type Piece } from "./pieces";
import { resolveRun, type LineMerge, type Made, type MergeLinesFn } from "./runs";
import type { WordTable } from "./words";

export interface LayoutInput {
  readonly table: LineTable;
  readonly base: readonly number[];
  readonly mine: readonly number[];
  readonly theirs: readonly number[];
  /** Mine's pieces, then theirs', each side in base order; a piece's key is its index. */
  readonly pieces: readonly Piece[];
  /** Per key: a theirs piece given up (left out, its base lines kept). */
  readonly fought: readonly boolean[];
  /** Keys that must stand in one conflict run together. */
  readonly groups: readonly (readonly number[])[];
  readonly merge: MergeLinesFn;
  /** The words of the merge's lines, shared by all its layouts and nested merges. */
  readonly words: WordTable;
}

/** Union-find over piece keys; a set that was ever joined (or forced) is hot. */
class Sets {
  private readonly parent: Int32Array;
  readonly hot: Uint8Array;

  constructor(n: number) {
    this.parent = new Int32Array(n);
    for (let i = 0; i < n; i++) this.parent[i] = i;
    this.hot = new Uint8Array(n);
  }

  find(x: number): number {
    const p = this.parent;
    while (p[x] !== x) {
      p[x] = p[p[x]!]!;
      x = p[x]!;
    }
    return x;
  }

  /** Joins two sets under the smaller key; true when they were apart. */
  join(a: number, b: number): boolean {
    const ra = this.find(a);
    const rb = this.find(b);
    if (ra === rb) {
      this.hot[ra] = 1;
      return false;
    }
    const root = ra < rb ? ra : rb;
    this.parent[ra + rb - root] = root;
    this.hot[root] = 1;
    return true;
  }

  isHot(x: number): boolean {
    return this.hot[this.find(x)] === 1;
  }
}

interface Item {
  start: number;
  end: number;
  key: number;
  hot: boolean;
}

interface Run {
  start: number;
  end: number;
  key: number;
}

function reachStart(p: Piece): number {
  return Math.min(p.s, p.lo);
}

function reachEnd(p: Piece): number {
  return Math.max(p.e, p.hi);
}

/** Whether a piece outside a run must join it: it touches the run, or could slide into it. */
function meetsRun(p: Piece, r: Run): boolean {
  if (p.s <= r.end && r.start <= p.e) return true;
  if (!isInsertion(p) || p.lo > r.end || r.start > p.hi) return false;
  return p.lo < p.hi || insertMeetsRewrite(p.lo, p.hi, r.start, r.end);
}

/** Grows conflict sets until runs, the items they hold and what touches them stop changing. */
function formRuns(input: LayoutInput, active: readonly number[], sets: Sets): void {
  const { pieces } = input;
  const mineKeys = active.filter((k) => pieces[k]!.side === 0);
  const theirsKeys = active.filter((k) => pieces[k]!.side === 1);

  // Pieces of one side do not overlap, so their reaches rise in both ends: one sweep finds
  // every pair whose reaches overlap.
  let first = 0;
  for (const mk of mineKeys) {
    const m = pieces[mk]!;
    while (first < theirsKeys.length && reachEnd(pieces[theirsKeys[first]!]!) < reachStart(m)) first++;
    for (let j = first; j < theirsKeys.length; j++) {
      const t = pieces[theirsKeys[j]!]!;
      if (reachStart(t) > reachEnd(m)) break;
      if (fights(m, t)) sets.join(mk, theirsKeys[j]!);
    }
  }
  for (const group of input.groups) {
    const members = group.filter((k) => !input.fought[k]);
    for (const k of members) sets.join(members[0]!, k);
  }

  // Items sorted by start, then end, then key, without a sort per round: pieces sorted once,
  // a hot set's item emitted at its first member (whose start is the set's), ties ordered in
  // place (they are few).
  const order = [...active].sort((a, b) => pieces[a]!.s - pieces[b]!.s || pieces[a]!.e - pieces[b]!.e || a - b);
  const size = pieces.length;
  const hullStart = new Int32Array(size);
  const hullEnd = new Int32Array(size);
  const stamp = new Int32Array(size);
  const items: Item[] = order.map(() => ({ start: 0, end: 0, key: 0, hot: false }));
  for (let round = 1, changed = true; changed; round++) {
    changed = false;
    for (const k of active) {
      const p = pieces[k]!;
      const root = sets.find(k);
      if (sets.hot[root] !== 1) continue;
      if (stamp[root] !== round) {
        stamp[root] = round;
        hullStart[root] = p.s;
        hullEnd[root] = p.e;
      } else {
        if (p.s < hullStart[root]!) hullStart[root] = p.s;
        if (p.e > hullEnd[root]!) hullEnd[root] = p.e;
      }
    }
    let count = 0;
    for (const k of order) {
      const root = sets.find(k);
      const hot = sets.hot[root] === 1;
      if (hot && stamp[root] === -round) continue;
      const it = items[count++]!;
      if (hot) {
        stamp[root] = -round;
        it.start = hullStart[root]!;
        it.end = hullEnd[root]!;
        it.key = root;
      } else {
        it.start = pieces[k]!.s;
        it.end = pieces[k]!.e;
        it.key = k;
      }
      it.hot = hot;
      for (let x = count - 1; x > 0; x--) {
        const a = items[x - 1]!;
        const b = items[x]!;
        if (a.start !== b.start || a.end < b.end || (a.end === b.end && a.key < b.key)) break;
        items[x - 1] = b;
        items[x] = a;
      }
    }

    const runs: Run[] = [];
    for (let i = 0; i < count; ) {
      const head = items[i]!;
      let end = head.end;
      let hot = head.hot;
      let j = i + 1;
      for (; j < count; j++) {
        const it = items[j]!;
        const inside = it.start === it.end ? head.start < it.start && it.start < end : it.start < end;
        if (!inside) break;
        end = Math.max(end, it.end);
        hot ||= it.hot;
      }
      if (hot) {
        for (let x = i + 1; x < j; x++) if (sets.join(head.key, items[x]!.key)) changed = true;
        const prev = runs[runs.length - 1];
        if (prev && prev.end >= head.start) {
          if (sets.join(prev.key, head.key)) changed = true;
          prev.end = Math.max(prev.end, end);
        } else {
          runs.push({ start: head.start, end, key: head.key });
        }
      }
      i = j;
    }

    // What touches a run joins it, and the run grows at once to take it in, so that a chain
    // of touching pieces joins in one sweep each way rather than one piece per round. Every
    // rule here only ever adds joins as runs grow, so this ends where round by round would.
    const meeting: Run[] = [];
    for (const sweep of [order, [...order].reverse()]) {
      for (const k of sweep) {
        if (sets.isHot(k)) continue;
        const p = pieces[k]!;
        const from = reachStart(p);
        const to = reachEnd(p);
        let lo = 0;
        let hi = runs.length;
        while (lo < hi) {
          const mid = (lo + hi) >> 1;
          if (runs[mid]!.end < from) lo = mid + 1;
          else hi = mid;
        }
        meeting.length = 0;
        for (let r = lo; r < runs.length && runs[r]!.start <= to; r++) if (meetsRun(p, runs[r]!)) meeting.push(runs[r]!);
        for (const run of meeting) {
          // A run already swallowed by a neighbour it touched holds this piece already.
          const r = runs.indexOf(run);
          if (r < 0) continue;
          sets.join(run.key, k);
          changed = true;
          run.start = Math.min(run.start, p.s);
          run.end = Math.max(run.end, p.e);
          absorbNeighbours(runs, r, sets);
        }
      }
    }
  }
}

/** Joins the runs around runs[r] that it now touches, keeping the list sorted and apart. */
function absorbNeighbours(runs: Run[], r: number, sets: Sets): void {
  while (r + 1 < runs.length && runs[r]!.end >= runs[r + 1]!.start) {
    const next = runs[r + 1]!;
    sets.join(runs[r]!.key, next.key);
    runs[r]!.end = Math.max(runs[r]!.end, next.end);
    runs.splice(r + 1, 1);
  }
  while (r > 0 && runs[r - 1]!.end >= runs[r]!.start) {
    const prev = runs[r - 1]!;
    sets.join(prev.key, runs[r]!.key);
    prev.start = Math.min(prev.start, runs[r]!.start);
    prev.end = Math.max(prev.end, runs[r]!.end);
    runs.splice(r, 1);
    r--;
  }
}

/** The version one side makes of base lines [start, end), from its pieces in a run. */
function versionOf(input: LayoutInput, keys: readonly number[], start: number, end: number): number[] {
  const { base, pieces } = input;
  const out: number[] = [];
  let at = start;
  for (const k of keys) {
    const p = pieces[k]!;
    const side = p.side === 0 ? input.mine : input.theirs;
    for (; at < p.s; at++) out.push(base[at]!);
    for (let j = p.bs; j < p.be; j++) out.push(side[j]!);
    at = p.e;
  }
  for (; at < end; at++) out.push(base[at]!);
  return out;
}

interface RunSpan {
  start: number;
  end: number;
  mine: number[];
  theirs: number[];
}

/** Lays the pieces out and writes the merged lines. */
export function layout(input: LayoutInput): LineMerge {
  const { base, pieces, fought } = input;
  const n = base.length;
  const active: number[] = [];
  for (let k = 0; k < pieces.length; k++) if (!fought[k]) active.push(k);
  const sets = new Sets(pieces.length);
  for (const group of input.groups) for (const k of group) if (!fought[k]) sets.hot[sets.find(k)] = 1;
  formRuns(input, active, sets);

  const runsByRoot = new Map<number, RunSpan>();
  const insertions = new Map<number, number[]>();
  const replacements = new Map<number, number[]>();
  const removed = new Uint8Array(n);
  for (const k of active) {
    const p = pieces[k]!;
    const root = sets.find(k);
    if (sets.hot[root] === 1) {
      let run = runsByRoot.get(root);
      if (!run) {
        run = { start: p.s, end: p.e, mine: [], theirs: [] };
        runsByRoot.set(root, run);
      }
      run.start = Math.min(run.start, p.s);
      run.end = Math.max(run.end, p.e);
      (p.side === 0 ? run.mine : run.theirs).push(k);
      continue;
    }
    const at = isInsertion(p) ? insertions : replacements;
    const list = at.get(p.s);
    if (list) list.push(k);
    else at.set(p.s, [k]);
    for (let b = p.s; b < p.e; b++) removed[b] = 1;
  }
  const runAt = new Map<number, RunSpan>();
  for (const run of runsByRoot.values()) {
    run.mine.sort((a, b) => pieces[a]!.s - pieces[b]!.s);
    run.theirs.sort((a, b) => pieces[a]!.s - pieces[b]!.s);
    runAt.set(run.start, run);
  }

  const lines: number[] = [];
  const from: number[] = [];
  const made: Made[] = [];
  let overlap = false;
  let lastConflict = false;
  let pending: SideRun[] = [];

  const write = (ids: readonly number[], origin: number): void => {
    for (const id of ids) {
      lines.push(id);
      from.push(origin);
    }
  };
  const flush = (): void => {
    if (pending.length === 0) return;
    const runs = pending;
    pending = [];
    if (runs.every((r) => r.lines.length === 0)) return;
    const folded = foldRuns(runs, input.table.work);
    if (folded) {
      write(folded, -1);
      lastConflict = false;
    } else {
      for (const r of runs) if (r.side === 0) write(r.lines, -1);
      overlap = true;
      lastConflict = true;
    }
  };
  const sideLines = (k: number): SideRun => {
    const p = pieces[k]!;
    const side = p.side === 0 ? input.mine : input.theirs;
    return { side: p.side, lines: side.slice(p.bs, p.be) };
  };

  for (let at = 0; at <= n; at++) {
    const here = insertions.get(at);
    if (here) {
      for (const k of here) if (pieces[k]!.side === 1) pending.push(sideLines(k));
      for (const k of here) if (pieces[k]!.side === 0) pending.push(sideLines(k));
    }
    const run = runAt.get(at);
    if (run) {
      const resolved = resolveRun(
        base.slice(run.start, run.end),
        versionOf(input, run.mine, run.start, run.end),
        versionOf(input, run.theirs, run.start, run.end),
        input.table,
        input.words,
        input.merge,
      );
      if (resolved.kind === "queue") {
        pending.push(...resolved.runs);
      } else {
        flush();
        for (const m of resolved.made) made.push({ at: lines.length + m.at, of: m.of });
        write(resolved.lines, -1);
        overlap ||= resolved.overlap;
        lastConflict = resolved.conflictAtEnd;
      }
      at = run.end;
    }
    const starting = replacements.get(at);
    if (starting) for (const k of starting) pending.push(sideLines(k));
    if (at < n && !removed[at]) {
      flush();
      write([base[at]!], at);
      lastConflict = false;
    }
  }
  flush();

  let fightAtEnd = lastConflict;
  for (let k = 0; k < pieces.length; k++) {
    if (!fought[k]) continue;
    overlap = true;
    if (pieces[k]!.e === n) fightAtEnd = true;
  }
  return { lines, from, made, overlap, fightAtEnd };
}
