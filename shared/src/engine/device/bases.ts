// What a change is based on. A gesture names the row it was made over (acked, over an own change
// still pending, or at a seq the device can vouch for); a save names the words it was typed over.
// When a change leaves the queue unlanded, the changes based on it take over its base, so none
// is based on a change that will never land and no words are lost.
//
// Single-threaded: every function runs inside one step of the engine.

import { hashText } from "../../hash";
import { carriedOff } from "../disk/carriedOff";
import type { Pend, PendText, RowBase, TextBase } from "../disk/contract";
import { lastSeq, rowKey, type Entry, type Mutation, type Row } from "../model";
import type { View } from "../view";
import type { Batch } from "./batch";
import type { EngineFrame } from "./engine";

/** A landed own change's move of one row: the revision it started from (null: removed) and its seq. */
export interface LandedMove {
  k: number;
  before: number | null;
  seq: number;
}

/**
 * For every done change still queued, the rows its entry touched, in queue order; undefined
 * when an entry is missing (nothing can be vouched for then).
 */
export function ownLanded(e: EngineFrame, b: Batch, entries?: ReadonlyMap<string, Entry>): Map<string, LandedMove[]> | undefined {
  const out = new Map<string, LandedMove[]>();
  for (const p of b.pend(e.queued.list)) {
    if (p.state !== "done" || typeof p.seq !== "number") continue;
    const entry = entries?.get(p.mid) ?? b.get<Entry>("inbox", p.seq);
    if (entry === undefined || !Array.isArray(entry.touched)) return undefined;
    for (const touch of entry.touched) {
      let before: number | null;
      if (touch.removed === true) before = null;
      else if (touch.created === true) before = 0;
      else {
        before = touch.mrevBefore ?? 0;
        for (const field of Object.keys(touch.text ?? {})) {
          const rev = touch.text?.[field]?.revBefore ?? 0;
          if (rev > before) before = rev;
        }
      }
      const key = rowKey(touch.kind, touch.id);
      let list = out.get(key);
      if (list === undefined) out.set(key, (list = []));
      list.push({ k: p.k, before, seq: entry.seq });
    }
  }
  return out;
}

/**
 * The seq at which the service holds a row as this device showed it after change `upTo`: from
 * the row's acked seq, every own landed change must start where the one before it left off.
 */
export function heldAt(landed: ReadonlyMap<string, readonly LandedMove[]> | undefined, key: string, rest: number, upTo?: number): number | undefined {
  if (landed === undefined) return undefined;
  let reached = rest;
  for (const move of landed.get(key) ?? []) {
    if (upTo !== undefined && move.k > upTo) break;
    if (move.before !== reached) return undefined;
    reached = move.seq;
    if (move.k === upTo) return reached;
  }
  return upTo === undefined ? reached : undefined;
}

/** The row base of a change, from the view as it stands before it. */
export function based(e: EngineFrame, b: Batch, view: View, mutation: Mutation, text: boolean): RowBase | undefined {
  const named = e.app.baseRow?.(mutation);
  if (named === undefined) return undefined;
  const row = view.row(named.kind, named.id);
  if (row === undefined) return undefined;
  const k = view.lastChange(named.kind, named.id);
  if (k === undefined) return text ? undefined : { acked: true, row };
  const p = b.get<Pend>("pend", k);
  if (p === undefined || p.state !== "done") return { afterK: k, row };
  const key = rowKey(named.kind, named.id);
  const acked = b.get<Row>("rows", key);
  const rev = heldAt(ownLanded(e, b), key, acked === undefined ? 0 : lastSeq(acked), k);
  return rev === undefined ? { row } : { rev, row };
}

/** A done text change as a base: at its seq when the service kept its words, else its words. */
export function resolveDone(j: Pend): TextBase {
  const t = j.text as PendText;
  const hash = t.hash ?? hashText(t.mine);
  if (j.hashAfter === hash && typeof j.seq === "number") return { rev: j.seq, hash };
  return { text: t.mine, hash };
}

/** As `resolveDone`, but typed over a merged answer not yet drained, the base stays the change itself. */
export function overDone(e: EngineFrame, j: Pend, typedOver: string): TextBase {
  const t = j.text as PendText;
  const hash = t.hash ?? hashText(t.mine);
  const merged = j.hashAfter !== undefined && j.hashAfter !== hash;
  const undrained = j.unseen !== undefined || (typeof j.seq === "number" && j.seq > (e.meta?.cursor ?? 0));
  if (merged && typedOver === t.mine && undrained) return { afterK: j.k };
  return resolveDone(j);
}

export interface CaptureOf {
  text: string;
  rev?: number;
  afterK?: number;
}

/** The text base of a save and the words it was typed over. */
export function textBase(
  e: EngineFrame,
  b: Batch,
  where: { kind: string; id: string; field: string },
  shown: string,
  last: Pend | undefined,
  capture: CaptureOf | undefined,
  lost: { rev: number; hash: string } | undefined,
): { base: TextBase; baseText: string } {
  if (lost !== undefined) return { base: { lost: true, rev: lost.rev, hash: lost.hash }, baseText: "" };
  if (capture !== undefined && capture.text !== shown) {
    const words = capture.text;
    if (typeof capture.rev === "number") return { base: { rev: capture.rev, hash: hashText(words) }, baseText: words };
    if (typeof capture.afterK === "number") {
      const j = b.get<Pend>("pend", capture.afterK);
      if (j?.text !== undefined && j.state === "done") return { base: overDone(e, j, words), baseText: words };
      if (j?.text !== undefined && j.text.mine === words) return { base: { afterK: j.k }, baseText: words };
    }
    return { base: { text: words, hash: hashText(words) }, baseText: words };
  }
  if (last === undefined) {
    const acked = b.get<Row>("rows", rowKey(where.kind, where.id))?.texts[where.field];
    if (acked !== undefined) return { base: { rev: acked.rev, hash: hashText(shown) }, baseText: shown };
    return { base: { text: shown, hash: hashText(shown) }, baseText: shown };
  }
  if (last.state === "done") return { base: overDone(e, last, shown), baseText: shown };
  return { base: { afterK: last.k }, baseText: shown };
}

/** The rows a queued change touched, as the view ran it (and as it asked, when held). */
export function rowsOf(e: EngineFrame, p: Pend): Set<string> {
  const out = new Set<string>(p.rows ?? []);
  const ran = e.live.ranOf(p.k);
  if (ran !== undefined && "touched" in ran) for (const t of ran.touched) out.add(rowKey(t.kind, t.id));
  if (p.text !== undefined) out.add(rowKey(p.text.kind, p.text.id));
  return out;
}

/**
 * Change k left the queue (refused with `reason`, retired or withdrawn; already out of pend in
 * the batch, and in the refused store when refused). Changes of rows it set out to make follow it
 * into the refused store; every other unsent change based on it takes over its base.
 */
export function rebaseOff(e: EngineFrame, b: Batch, k: number, gone: Pend, reason?: string): void {
  const todo: { k: number; gone: Pend; reason: string | undefined }[] = [{ k, gone, reason }];
  for (let i = 0; i < todo.length; i++) {
    const cur = todo[i] as { k: number; gone: Pend; reason: string | undefined };
    if (cur.reason !== undefined && e.app.unmade !== undefined) {
      const unmade = new Set<string>();
      for (const r of e.app.unmade(e.step(cur.gone).mutation, cur.reason)) {
        const key = rowKey(r.kind, r.id);
        if (b.get("rows", key) === undefined) unmade.add(key);
      }
      if (unmade.size > 0) {
        for (const p of b.pend(e.queued.list)) {
          if (p.k <= cur.k || p.state !== "unsent") continue;
          if (![...rowsOf(e, p)].some((key) => unmade.has(key))) continue;
          for (const q of groupOf(e, b, p)) {
            b.del("pend", q.k);
            b.put("refused", q.k, keptRefused(q, cur.reason));
            todo.push({ k: q.k, gone: q, reason: cur.reason });
          }
        }
      }
    }
    for (const p of b.pend(e.queued.list)) {
      if (p.state !== "unsent") continue;
      let next: Pend | undefined;
      if (p.text !== undefined && "afterK" in p.text.base && p.text.base.afterK === cur.k) {
        let moved: { base: TextBase; baseText: string };
        if (cur.reason !== undefined) {
          moved = carriedOff(p.text, (j) => b.get<Pend>("refused", j)?.text);
          if ("afterK" in moved.base && moved.base.afterK === cur.k) moved = { base: { text: moved.baseText, hash: hashText(moved.baseText) }, baseText: moved.baseText };
        } else moved = { base: { text: p.text.baseText, hash: hashText(p.text.baseText) }, baseText: p.text.baseText };
        next = { ...p, text: { ...p.text, base: moved.base, baseText: moved.baseText } };
      }
      if (p.base !== undefined && "afterK" in p.base && p.base.afterK === cur.k) next = { ...(next ?? p), base: { row: p.base.row } };
      if (next !== undefined) b.put("pend", p.k, next);
    }
  }
}

/** A change as the refused store keeps it: unsent, waiting for nothing, with its reason. */
export function keptRefused(p: Pend, reason: string): Pend {
  const out: Pend = { ...p, state: "unsent", reason };
  delete out.held;
  delete out.rows;
  delete out.asked;
  delete out.seq;
  delete out.hashAfter;
  delete out.unseen;
  return out;
}

/** The members of p's atomic group still pending (p alone when it has none). */
export function groupOf(e: EngineFrame, b: Batch, p: Pend): Pend[] {
  if (p.atomic === undefined) return [p];
  const id = p.atomic.id;
  return b.pend(e.queued.list).filter((q) => q.atomic?.id === id);
}

/** Every other member of k's atomic group not yet done leaves the queue, kept refused "atomic". */
export function refuseGroupOf(e: EngineFrame, b: Batch, k: number): void {
  const p = b.get<Pend>("pend", k) ?? b.get<Pend>("refused", k);
  if (p?.atomic === undefined) return;
  for (const q of groupOf(e, b, p)) {
    if (q.k === k || q.state === "done") continue;
    b.del("pend", q.k);
    b.put("refused", q.k, keptRefused(q, "atomic"));
    rebaseOff(e, b, q.k, q, "atomic");
  }
}
