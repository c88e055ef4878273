// How a gesture enters the queue, and the queue's own operations: holding changes until rows are
// ready, releasing them, withdrawing or editing unsent ones, retiring, letting a refusal go, the
// app's notes on a change, and the app's own stores. Each is one step of the engine.
//
// Single-threaded: every function runs inside one step of the engine.

import { canonicalJson } from "../../canonicalJson";
import type { Pend } from "../disk/contract";
import { rowKey, type JsonMap } from "../model";
import { copyOwn, putOwn } from "../own";
import { TEXT_MUTATION } from "../text";
import { Batch } from "./batch";
import { groupOf, keptRefused, rebaseOff, rowsOf } from "./bases";
import type { EngineFrame } from "./engine";
import { midOf, nextK, trial } from "./press";
import { ChangesMoved, type AppWrite, type MutateOptions, type Outcome } from "./types";

/** A copy of a map with another laid over it: a key set to undefined is removed. */
export function laidOver(under: JsonMap | undefined, over: JsonMap | undefined): JsonMap {
  const out = copyOwn(under);
  for (const key of Object.keys(over ?? {})) {
    const v = (over as JsonMap)[key];
    if (v === undefined) delete out[key];
    else putOwn(out, key, v);
  }
  return out;
}

/** Refuses a name the engine will not run as a gesture, before any step. */
export function checkGesture(e: EngineFrame, name: string, textWord: string): void {
  if (name === TEXT_MUTATION) throw new Error(textWord);
  if (!e.hasMutator(name)) throw new Error("no mutator " + name);
}

/** A gesture: run at the press and queued, kept refused with its words, or answered unchanged. */
export async function mutate(e: EngineFrame, name: string, args: JsonMap, stamps: JsonMap | undefined, opts: MutateOptions = {}): Promise<Outcome> {
  checkGesture(e, name, "a text change is saveText's");
  return e.run(async () => {
    await e.catchUp();
    const b = new Batch(e.disk);
    const k = nextK(e, b);
    const p: Pend = { k, mid: midOf(e, k), name, args, state: "unsent", at: e.now() };
    if (stamps !== undefined) p.stamps = stamps;
    if (opts.local !== undefined) p.local = opts.local;
    const point = b.savepoint();
    const retired = retireIn(e, b, opts.retire ?? []);
    const t = await trial(e, b, p, retired);
    if ("refused" in t.ran) {
      point.back();
      e.abandon(t.undo);
      b.put("refused", k, keptRefused(t.p, t.ran.refused));
      await e.land(b);
      return { status: "refused", mid: p.mid, reason: t.ran.refused };
    }
    if (t.ran.touched.length === 0) {
      e.abandon(t.undo);
      return t.ran.partial === undefined ? { status: "unchanged" } : { status: "unchanged", partial: t.ran.partial };
    }
    const asked = (opts.hold ?? []).map((r) => rowKey(r.kind, r.id));
    const q = holding(e, b, t.p, t.touched, asked);
    b.put("pend", k, q);
    b.app(opts.app);
    await e.land(b, { unit: t.unit, undo: t.undo, begun: true });
    if (q.held === undefined) e.tell(e.onWork, false);
    const out: Outcome = { status: "applied", mid: p.mid, touched: t.ran.touched };
    if (t.ran.partial !== undefined) out.partial = t.ran.partial;
    if (t.ran.annotations !== undefined) out.annotations = t.ran.annotations;
    if (t.ran.beyond !== undefined) out.beyond = t.ran.beyond;
    if (q.held !== undefined) out.held = true;
    return out;
  });
}

/**
 * Lets changes go in the batch: each must be an unsent pending change (its atomic group goes
 * whole) or a kept refusal, else `ChangesMoved` is thrown with nothing put in the batch.
 * Answers whether a pending change went.
 */
export function retireIn(e: EngineFrame, b: Batch, ks: readonly number[]): boolean {
  if (ks.length === 0) return false;
  const moved: number[] = [];
  const going = new Map<number, Pend>();
  const refusals: number[] = [];
  for (const k of ks) {
    const p = b.get<Pend>("pend", k);
    if (p !== undefined) {
      const group = groupOf(e, b, p);
      if (group.some((q) => q.state !== "unsent")) moved.push(k);
      else for (const q of group) going.set(q.k, q);
    } else if (b.get("refused", k) !== undefined) refusals.push(k);
    else moved.push(k);
  }
  if (moved.length > 0) throw new ChangesMoved(moved);
  for (const p of [...going.values()].sort((x, y) => x.k - y.k)) {
    b.del("pend", p.k);
    rebaseOff(e, b, p.k, p);
  }
  for (const k of refusals) b.del("refused", k);
  return going.size > 0;
}

/**
 * What a change waits for: what it waited for, what it asks now, and everything an earlier held
 * change touching one of its rows waits for, so a record's later changes never reach the service
 * before one that waits.
 */
export function holding(e: EngineFrame, b: Batch, p: Pend, touched: ReadonlySet<string>, asked: readonly string[]): Pend {
  const waits = new Set<string>([...(p.held ?? []), ...asked]);
  // Held changes: those the queue holds, and those this batch wrote.
  const ks = new Set<number>(e.queued.held);
  for (const k of b.written("pend")) ks.add(k as number);
  for (const k of ks) {
    const q = b.get<Pend>("pend", k);
    if (q === undefined || q.k === p.k || q.held === undefined || q.held.length === 0) continue;
    if ((q.rows ?? []).some((r) => touched.has(r))) for (const w of q.held) waits.add(w);
  }
  const out: Pend = { ...p };
  delete out.held;
  delete out.rows;
  delete out.asked;
  if (waits.size === 0) return out;
  out.held = [...waits];
  out.rows = [...touched];
  if (asked.length > 0) out.asked = [...asked];
  return out;
}

/**
 * After the queue changed, each unsent held change (an atomic group whole) keeps only the waits
 * it asked itself or that an earlier held unit touching one of its rows waits for, never more
 * than it waited for. Answers whether any unit waits no more.
 */
export function rehold(b: Batch, list: readonly Pend[], rowsOf: (p: Pend) => Iterable<string>): boolean {
  const earlier: { rows: Set<string>; waits: Set<string> }[] = [];
  let freed = false;
  for (let i = 0; i < list.length; ) {
    const first = list[i] as Pend;
    let n = 1;
    if (first.atomic !== undefined) while (i + n < list.length && (list[i + n] as Pend).atomic?.id === first.atomic.id) n++;
    const unit = list.slice(i, i + n);
    i += n;
    const was = new Set<string>(unit.flatMap((p) => p.held ?? []));
    if (was.size === 0) continue;
    const rows = new Set<string>();
    for (const p of unit) for (const r of rowsOf(p)) rows.add(r);
    if (!unit.every((p) => p.state === "unsent")) {
      earlier.push({ rows, waits: was });
      continue;
    }
    const waits = new Set<string>(unit.flatMap((p) => p.asked ?? []));
    for (const u of earlier) if ([...u.rows].some((r) => rows.has(r))) for (const w of u.waits) waits.add(w);
    for (const w of [...waits]) if (!was.has(w)) waits.delete(w);
    if (waits.size === 0) freed = true;
    else earlier.push({ rows, waits });
    for (const p of unit) {
      const sameWaits = waits.size === (p.held?.length ?? 0) && [...waits].every((w) => p.held?.includes(w));
      const sameRows = rows.size === (p.rows?.length ?? 0) && [...rows].every((r) => p.rows?.includes(r));
      if (sameWaits && (sameRows || waits.size === 0)) continue;
      const q: Pend = { ...p };
      if (waits.size === 0) {
        delete q.held;
        delete q.rows;
        delete q.asked;
      } else {
        q.held = [...waits];
        q.rows = [...rows];
      }
      b.put("pend", p.k, q);
    }
  }
  return freed;
}

/** The row is ready: changes waiting for it wait no more for it; answers how many wait for nothing now. */
export function release(e: EngineFrame, kind: string, id: string, argsPatch?: JsonMap): Promise<number> {
  return e.run(async () => {
    await e.catchUp();
    const key = rowKey(kind, id);
    const b = new Batch(e.disk);
    let freed = 0;
    let any = false;
    const patch = argsPatch !== undefined && Object.keys(argsPatch).length > 0 ? argsPatch : undefined;
    for (const p of e.queued.list) {
      if (p.held === undefined || !p.held.includes(key)) continue;
      any = true;
      const q: Pend = { ...p };
      const held = p.held.filter((w) => w !== key);
      if (held.length === 0) {
        delete q.held;
        delete q.rows;
        delete q.asked;
        freed++;
      } else q.held = held;
      if (patch !== undefined && p.asked?.includes(key) === true && p.state === "unsent") q.args = laidOver(p.args, patch);
      b.put("pend", p.k, q);
    }
    if (!any) return 0;
    await e.land(b);
    if (freed > 0) e.tell(e.onWork, false);
    return freed;
  });
}

/** Unsent changes taken off the queue (never sent, not kept), or gestures given new arguments. */
export function withdraw(e: EngineFrame, ks: readonly number[], opts: { edit?: readonly { k: number; args: JsonMap }[]; app?: readonly AppWrite[] } = {}): Promise<boolean> {
  const edits = opts.edit ?? [];
  if (edits.some((ed) => ks.includes(ed.k))) return Promise.reject(new Error("engine: a change is withdrawn or edited, not both"));
  return e.run(async () => {
    await e.catchUp();
    const b = new Batch(e.disk);
    const named = new Set(ks);
    for (const ed of edits) if (e.queued.get(ed.k)?.text !== undefined) throw new Error("engine: a text change's arguments are its save's");
    for (const k of [...ks, ...edits.map((ed) => ed.k)]) if (e.queued.get(k)?.state !== "unsent") return false;
    for (const k of ks) {
      const p = e.queued.get(k) as Pend;
      if (groupOf(e, b, p).some((q) => !named.has(q.k))) return false;
    }
    const wasHeld = new Set(e.queued.held);
    for (const k of [...ks].sort((x, y) => x - y)) {
      const p = b.get<Pend>("pend", k) as Pend;
      b.del("pend", k);
      rebaseOff(e, b, k, p);
    }
    for (const ed of edits) {
      const p = b.get<Pend>("pend", ed.k) as Pend;
      if (canonicalJson(p.args) !== canonicalJson(ed.args)) b.put("pend", ed.k, { ...p, args: ed.args });
    }
    e.live.begin();
    const undo = await e.rework(b.pend(e.queued.list));
    for (const ed of edits) {
      const ran = e.live.ranOf(ed.k);
      if (ran === undefined || "refused" in ran) {
        e.abandon(undo);
        return false;
      }
    }
    const list = b.pend(e.queued.list);
    rehold(b, list, (p) => rowsOf(e, p));
    b.app(opts.app);
    await e.land(b, { undo, begun: true });
    let freed = false;
    for (const k of wasHeld) if (!named.has(k) && !e.queued.held.has(k) && e.queued.get(k) !== undefined) freed = true;
    if (freed) e.tell(e.onWork, false);
    return true;
  });
}

/** A kept refusal let go; answers whether it was kept. */
export function dismiss(e: EngineFrame, k: number): Promise<boolean> {
  return e.run(async () => {
    await e.catchUp();
    if (!e.refusedMap.has(k)) return false;
    const b = new Batch(e.disk);
    b.del("refused", k);
    await e.land(b);
    return true;
  });
}

/** The app's notes on a pending or refused change, laid over what it holds; never sent. */
export function setLocal(e: EngineFrame, k: number, local: JsonMap): Promise<boolean> {
  return e.run(async () => {
    await e.catchUp();
    const store = e.pendMap.has(k) ? "pend" : e.refusedMap.has(k) ? "refused" : undefined;
    if (store === undefined) return false;
    const p = (store === "pend" ? e.pendMap.get(k) : e.refusedMap.get(k)) as Pend;
    const merged = laidOver(p.local, local);
    const q: Pend = { ...p };
    if (Object.keys(merged).length === 0) delete q.local;
    else q.local = merged;
    const b = new Batch(e.disk);
    b.put(store, k, q);
    // Notes change nothing the view runs: the queue is not reworked for them.
    const behind = e.movedQueue;
    try {
      await b.commit();
    } finally {
      e.movedQueue = behind;
    }
    return true;
  });
}

/** Moves an unsent change's times earlier (multi-client tests); false when k is not unsent. */
export function age(e: EngineFrame, k: number, ms: number): Promise<boolean> {
  return e.run(async () => {
    await e.catchUp();
    const p = e.queued.get(k);
    if (p === undefined || p.state !== "unsent") return false;
    const q: Pend = { ...p, at: p.at - ms };
    if (q.changed !== undefined) q.changed -= ms;
    if (typeof p.stamps?.sessionStart === "number") q.stamps = { ...p.stamps, sessionStart: p.stamps.sessionStart - ms };
    const b = new Batch(e.disk);
    b.put("pend", k, q);
    await e.land(b);
    return true;
  });
}

/** A sitting ended: when an unsent, unheld text change of it waits, sending is urgent. */
export function endSitting(e: EngineFrame, sitting: unknown): Promise<boolean> {
  return e.run(() => {
    const waiting = e.queued.list.some((p) => p.state === "unsent" && !e.queued.held.has(p.k) && p.text !== undefined && p.text.sitting === sitting);
    if (waiting) e.tell(e.onWork, true);
    return waiting;
  });
}

/** The app's writes of its own stores alone, in one write. */
export function writeApp(e: EngineFrame, writes: readonly AppWrite[]): Promise<void> {
  return e.run(async () => {
    await e.catchUp();
    const b = new Batch(e.disk);
    b.app(writes);
    await e.write(b);
  });
}
