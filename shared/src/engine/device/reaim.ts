// Re-aiming guards: a gesture pressed while this device's own earlier change was still on its way
// names a row at the revision the person saw. Once the drain has passed that change, the row
// stands at the change's seq, so the guard is moved there: the person's later gesture was made
// over their own earlier one and must not be refused for it. Moves are taken in seq order and
// only from exactly the revision the row had before the move, so a move of another device in
// between is never carried across, and the door refuses such a gesture as it should.
//
// Single-threaded: runs inside the drain's step.

import { canonicalJson } from "../../canonicalJson";
import type { Pend } from "../disk/contract";
import { lastSeq, rowKey, type Entry, type Row } from "../model";
import type { Reaim } from "../run";
import type { Batch } from "./batch";
import type { EngineFrame } from "./engine";

/** What one own entry did to the rows it kept: each from the revision before it to its seq. */
export interface ReaimMove {
  k: number;
  to: number;
  rows: { kind: string; id: string; from: number; merged: boolean }[];
}

/** The move of an own entry, read before the entry is applied (a created row comes from 0). */
export function moveOf(e: EngineFrame, b: Batch, entry: Entry, k: number): ReaimMove {
  const rows: ReaimMove["rows"] = [];
  for (const t of entry.touched) {
    if (t.removed === true) continue;
    const held = t.created === true ? undefined : b.get<Row>("rows", rowKey(t.kind, t.id));
    const merged = t.fought !== undefined || (entry.merged ?? []).some((m) => m.kind === t.kind && m.id === t.id) || e.app.fought?.(entry, t) === true;
    rows.push({ kind: t.kind, id: t.id, from: held === undefined ? 0 : lastSeq(held), merged });
  }
  return { k, to: entry.seq, rows };
}

/** A row's moves in seq order, each with the change that made it. */
type RowMoves = { k: number; to: number; from: number; merged: boolean }[];

function byRow(moves: readonly ReaimMove[]): Map<string, RowMoves> {
  const out = new Map<string, RowMoves>();
  for (const move of [...moves].sort((x, y) => x.to - y.to)) {
    for (const r of move.rows) {
      const key = rowKey(r.kind, r.id);
      let list = out.get(key);
      if (list === undefined) out.set(key, (list = []));
      list.push({ k: move.k, to: move.to, from: r.from, merged: r.merged });
    }
  }
  return out;
}

/** Re-aims a guard of change k through the moves of earlier changes, in seq order. */
function reaimerFor(rows: ReadonlyMap<string, RowMoves>, k: number): Reaim {
  return (kind, id, rev, acrossMerges) => {
    let at = rev;
    for (const m of rows.get(rowKey(kind, id)) ?? []) {
      if (m.k < k && at === m.from && (!m.merged || acrossMerges === true)) at = m.to;
    }
    return at;
  };
}

/** The app rewrites the guards of unsent gestures after each move's change; true when one changed. */
export function reaimAfter(e: EngineFrame, b: Batch, moves: readonly ReaimMove[]): boolean {
  const guardRevs = e.app.guardRevs?.bind(e.app);
  if (guardRevs === undefined || moves.length === 0) return false;
  const rows = byRow(moves);
  let first = Infinity;
  for (const m of moves) if (m.k < first) first = m.k;
  let any = false;
  for (const p of b.pend(e.queued.list)) {
    if (p.state !== "unsent" || p.text !== undefined || p.k <= first) continue;
    const args = guardRevs({ id: p.mid, name: p.name, args: p.args }, reaimerFor(rows, p.k));
    if (args === p.args || canonicalJson(args) === canonicalJson(p.args)) continue;
    b.put("pend", p.k, { ...p, args } satisfies Pend);
    any = true;
  }
  return any;
}
