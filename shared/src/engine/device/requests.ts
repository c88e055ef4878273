// How the unsent queue becomes one numbered request to the door, and how the request's own
// follow-ups (a landed part, a base moved on, a refusal, a new device id) put the queue back so
// that every refusal moves at least one change on. A request is written as meta "out" before it
// is sent and is sent with the same bytes until it is answered or taken apart, so a change lands
// at most once.
//
//   queue ──build──► out (meta) ──send──► 200: answered ──► drain
//                      ▲                 409/400/413: unbuild | refuseMalformed | remint ──┐
//                      └──────────────────────────── rebuilt ◄────────────────────────────┘
//
// Single-threaded: every function that writes is one serial step of the engine.

import { hashText as hashOf } from "../../hash";
import type { Meta, Out, OwnRead, Pend } from "../disk/contract";
import { COMMIT_WORK_MAX_BYTES, MAX_MUTATIONS, type Mutation } from "../model";
import { utf8Bytes } from "../../utf8";
import { groupOf, keptRefused, ownLanded, rebaseOff, rowsOf } from "./bases";
import { Batch } from "./batch";
import { awaitsRebase, leftOf, settleOwn } from "./settle";
import type { EngineFrame } from "./engine";
import { wire, type WireContext } from "./wireChange";

export const DEVICE_MESSAGE_MAX_BYTES = 180_000;

/** The changes that may go ahead of the rest past the storage limit. */
export const MAY_GO_AHEAD: ReadonlySet<string> = new Set(["bulk.trash", "bulk.restore", "bulk.delete", "folder.deleteBranch", "view.delete", "filter.delete", "spread.delete"]);

export const mayGoAheadWhenFull = (p: Pend): boolean => MAY_GO_AHEAD.has(p.name);

export type SendResult = "done" | "rebuilt" | "retry" | "hold" | "full" | "wait";

export interface BuildOptions {
  /** The changes that go ahead of every other. */
  only?: (p: Pend) => boolean;
}

/** Whether `out` is still the request out: the same number and the same bytes. */
export function isOut(e: EngineFrame, out: Out): boolean {
  const now = e.out;
  return now !== undefined && now.n === out.n && now.body === out.body;
}

export function metaSplit(e: EngineFrame): number | undefined {
  const s = e.disk.mem.meta?.get("split");
  return typeof s === "number" && Number.isInteger(s) && s >= 1 ? s : undefined;
}

function ownReadOf(b: Batch): OwnRead {
  const r = b.get<OwnRead>("meta", "ownRead");
  return typeof r === "object" && r !== null ? r : {};
}

/** Walks queued changes by unit: an atomic group (ordered by index) is one unit. */
function unitsOf(list: readonly Pend[]): Pend[][] {
  const out: Pend[][] = [];
  const groups = new Map<string, Pend[]>();
  for (const p of list) {
    if (p.atomic === undefined) {
      out.push([p]);
      continue;
    }
    let g = groups.get(p.atomic.id);
    if (g === undefined) {
      groups.set(p.atomic.id, (g = []));
      out.push(g);
    }
    g.push(p);
  }
  for (const g of groups.values()) g.sort((a, c) => (a.atomic?.index ?? 0) - (c.atomic?.index ?? 0));
  return out;
}

/** The sendable changes with `only`: a unit goes when all of it passes and no row it touches was left behind. */
export function goingAhead(e: EngineFrame, list: readonly Pend[], only: (p: Pend) => boolean): Pend[] {
  const behind = new Set<string>();
  const out: Pend[] = [];
  for (const unit of unitsOf(list.filter((p) => p.state !== "done"))) {
    const rows = new Set<string>();
    for (const p of unit) for (const key of rowsOf(e, p)) rows.add(key);
    const goes = unit.every((p) => p.state === "unsent" && !e.queued.held.has(p.k) && only(p)) && ![...rows].some((key) => behind.has(key));
    if (goes) out.push(...unit);
    else for (const key of rows) behind.add(key);
  }
  return out;
}

/** Rows this device's own changes touched in entries the inbox holds but the drain has not applied. */
function ownUnapplied(e: EngineFrame, b: Batch): Set<string> {
  const out = new Set<string>();
  if (e.app.guardRevs === undefined) return out;
  const cursor = e.meta.cursor;
  for (const key of b.keys("inbox")) {
    const entry = b.get<{ seq: number; device?: string; touched?: { kind: string; id: string }[] }>("inbox", key);
    if (entry === undefined || entry.seq <= cursor || (entry.device !== undefined && entry.device !== e.device)) continue;
    for (const t of entry.touched ?? []) out.add(t.kind + "\0" + t.id);
  }
  return out;
}

/** The request out, else a new one from the queue; undefined when nothing may be sent. */
export function build(e: EngineFrame, opts: BuildOptions = {}): Promise<Out | undefined> {
  return e.run(async () => {
    await e.catchUp();
    if (e.out !== undefined) return e.out;
    const b = new Batch(e.disk);
    const list = b.pend(e.queued.list);
    let sendable = list.filter((p) => p.state === "unsent" && !e.queued.held.has(p.k));
    if (opts.only !== undefined) sendable = goingAhead(e, list, opts.only);
    const cap = metaSplit(e) ?? MAX_MUTATIONS;
    const guarded = ownUnapplied(e, b);
    const taken: Pend[] = [];
    const mutations: Mutation[] = [];
    let bytes = 0;
    let words = 0;
    const ctx: WireContext & { inRequest: Map<number, Pend>; lastOfField: Map<string, number> } = { b, inRequest: new Map(), lastOfField: new Map(), landed: ownLanded(e, b) };
    for (const unit of unitsOf(sendable)) {
      const first = unit[0] as Pend;
      if (first.atomic !== undefined) {
        const all = groupOf(e, b, first).filter((q) => q.state !== "done");
        const whole = all.length === first.atomic.of && all.every((q, i) => q.atomic?.index === i && q.atomic.of === first.atomic?.of);
        if (!whole || all.length !== unit.length) {
          if (all.some((q) => e.queued.held.has(q.k) || q.state !== "unsent")) break;
          for (const q of all) {
            b.del("pend", q.k);
            b.put("refused", q.k, keptRefused(q, "atomic"));
            rebaseOff(e, b, q.k, q, "atomic");
          }
          continue;
        }
      }
      if (guarded.size > 0 && unit.some((p) => [...rowsOf(e, p)].some((key) => guarded.has(key)))) break;
      if (unit.some((p) => awaitsRebase(e, b, p))) break;
      if (taken.length > 0 && taken.length + unit.length > cap) break;
      const wired = unit.map((p) => {
        const m = wire(p, ctx);
        ctx.inRequest.set(p.k, p);
        if (p.text !== undefined) ctx.lastOfField.set(p.text.kind + "\0" + p.text.id + "\0" + p.text.field, p.k);
        return m;
      });
      const unitBytes = wired.reduce((n, m) => n + utf8Bytes(JSON.stringify(m)), 0);
      const unitWords = unit.reduce((n, p) => n + (p.text === undefined ? 0 : utf8Bytes(p.text.mine)), 0);
      if (taken.length > 0 && (bytes + unitBytes > DEVICE_MESSAGE_MAX_BYTES || words + unitWords > COMMIT_WORK_MAX_BYTES)) {
        for (const p of unit) ctx.inRequest.delete(p.k);
        break;
      }
      bytes += unitBytes;
      words += unitWords;
      taken.push(...unit);
      mutations.push(...wired);
    }
    if (taken.length === 0) {
      await e.land(b);
      return undefined;
    }
    const meta = e.meta;
    const out: Out = { n: meta.nextN, body: JSON.stringify({ device: meta.device, n: meta.nextN, mutations }), ks: taken.map((p) => p.k) };
    for (const p of taken) b.put("pend", p.k, { ...(b.get<Pend>("pend", p.k) as Pend), state: "sent" });
    b.put("meta", "meta", { ...meta, nextN: meta.nextN + 1 } satisfies Meta);
    b.put("meta", "out", out);
    await e.land(b);
    return out;
  });
}

/** The trusted seqs of a landed part: `landed` changes at the seqs `at` expands to; else undefined. */
export function landedSeqs(detail: unknown, count: number): number[] | undefined {
  if (typeof detail !== "object" || detail === null) return undefined;
  const { landed, at } = detail as { landed?: unknown; at?: unknown };
  if (typeof landed !== "number" || !Number.isInteger(landed) || landed < 1 || landed > count || !Array.isArray(at)) return undefined;
  const seqs: number[] = [];
  for (const pair of at) {
    if (!Array.isArray(pair) || pair.length !== 2) return undefined;
    const [first, last] = pair as unknown[];
    if (typeof first !== "number" || typeof last !== "number" || !Number.isInteger(first) || !Number.isInteger(last) || first < 1 || last < first) return undefined;
    if (seqs.length + (last - first + 1) > landed) return undefined;
    for (let s = first; s <= last; s++) seqs.push(s);
  }
  return seqs.length === landed ? seqs : undefined;
}

/** The detail of a request error: `detail` when it is a map, else the body itself. */
export function detailOf(body: Record<string, unknown>): Record<string, unknown> {
  const d = body.detail;
  return typeof d === "object" && d !== null && !Array.isArray(d) ? (d as Record<string, unknown>) : body;
}

/**
 * The part of a request that landed or was read from the log is settled in the batch; answers
 * how many of its changes (from the front) are settled, and whether anything was.
 */
async function settleFront(e: EngineFrame, b: Batch, out: Out, detail: Record<string, unknown>): Promise<{ count: number; any: boolean }> {
  const seqs = landedSeqs(detail, out.ks.length);
  const read = ownReadOf(b);
  if (seqs !== undefined) {
    for (let i = 0; i < seqs.length; i++) {
      const p = b.get<Pend>("pend", out.ks[i] as number);
      if (p === undefined) continue;
      const said = read[String(p.k)];
      if (said !== undefined && said.seq === seqs[i]) settleOwn(e, b, p, said);
      else b.put("pend", p.k, { ...p, state: "done", seq: seqs[i] as number, unseen: await leftOf(e, p) });
    }
    return { count: seqs.length, any: true };
  }
  let count = 0;
  let any = false;
  for (const k of out.ks) {
    const p = b.get<Pend>("pend", k);
    const said = read[String(k)];
    if (p === undefined || said === undefined) break;
    settleOwn(e, b, p, said);
    count++;
    any = true;
  }
  return { count, any };
}

function finishOut(e: EngineFrame, b: Batch, out: Out, nextN: number): void {
  b.put("meta", "meta", { ...(b.get<Meta>("meta", "meta") as Meta), nextN } satisfies Meta);
  b.del("meta", "out");
  if (b.get("meta", "ownRead") !== undefined) b.del("meta", "ownRead");
  void out;
}

function backToUnsent(b: Batch, k: number): Pend | undefined {
  const p = b.get<Pend>("pend", k);
  if (p === undefined || p.state === "done") return p;
  const q: Pend = { ...p, state: "unsent" };
  b.put("pend", k, q);
  return q;
}

function refuseWithGroup(e: EngineFrame, b: Batch, p: Pend, reason: string): void {
  for (const q of groupOf(e, b, p)) {
    if (q.state === "done") continue;
    b.del("pend", q.k);
    b.put("refused", q.k, keptRefused(q, reason));
    rebaseOff(e, b, q.k, q, reason);
  }
}

/** The base one step on after a fault: false when nothing is left to give (the change is refused). */
function rebased(p: Pend, textFault: boolean): Pend | false {
  if (p.text !== undefined && textFault) {
    if ("lost" in p.text.base) return false;
    if ("text" in p.text.base && p.text.base.text === p.text.baseText) return false;
    return { ...p, text: { ...p.text, base: { text: p.text.baseText, hash: hashOf(p.text.baseText) } } };
  }
  const base = p.base;
  if (base === undefined || "acked" in base) return { ...p, base: { lost: true } };
  if ("lost" in base || !("afterK" in base || "rev" in base)) return false;
  return { ...p, base: { row: base.row } };
}

/** Nothing of the request's rest landed: its changes go back, the stopped one with its base moved on. */
export function unbuild(e: EngineFrame, out: Out, code: string, body: Record<string, unknown>, textFault = false): Promise<void> {
  return e.run(async () => {
    await e.catchUp();
    if (!isOut(e, out)) return;
    const b = new Batch(e.disk);
    const detail = detailOf(body);
    const front = await settleFront(e, b, out, detail);
    const rest = out.ks.slice(front.count);
    let split: number | undefined;
    if (code === "needs_base" && rest.length > 0) {
      const mid = typeof detail.mutation === "string" ? detail.mutation : undefined;
      const named = typeof detail.id === "string" ? detail.id : undefined;
      let at = rest.findIndex((k) => b.get<Pend>("pend", k)?.mid === mid);
      if (at < 0 && named !== undefined) at = rest.findIndex((k) => {
        const p = b.get<Pend>("pend", k);
        return p?.text?.id === named || (p?.base !== undefined && "row" in p.base && p.base.row.id === named);
      });
      if (at < 0) at = 0;
      const stopped = b.get<Pend>("pend", rest[at] as number) as Pend;
      const fault = textFault || typeof detail.field === "string";
      if (fault && stopped.text !== undefined && "afterK" in stopped.text.base && at > 0 && stopped.atomic === undefined && rest.slice(0, at).includes(stopped.text.base.afterK)) {
        split = at;
      }
      for (const k of rest) backToUnsent(b, k);
      if (split === undefined) {
        const moved = rebased(b.get<Pend>("pend", stopped.k) as Pend, fault && stopped.text !== undefined);
        if (moved === false) refuseWithGroup(e, b, stopped, "needs_base");
        else {
          b.put("pend", stopped.k, moved);
          if (!fault && stopped.base !== undefined && "afterK" in stopped.base) {
            const key = stopped.base.row.kind + "\0" + stopped.base.row.id;
            for (const k of rest.slice(at + 1)) {
              const q = b.get<Pend>("pend", k);
              if (q?.base !== undefined && "afterK" in q.base && q.base.row.kind + "\0" + q.base.row.id === key) b.put("pend", k, { ...q, base: { row: q.base.row } });
            }
          }
        }
      }
    } else for (const k of rest) backToUnsent(b, k);
    let nextN = front.any ? out.n + 1 : out.n;
    if (code === "out_of_order" && typeof detail.last === "number" && Number.isInteger(detail.last) && detail.last >= 0) nextN = detail.last + 1;
    finishOut(e, b, out, nextN);
    if (split !== undefined) b.put("meta", "split", split);
    else if (code === "too_big") b.put("meta", "split", Math.max(1, Math.floor(rest.length / 2)));
    else if (b.get("meta", "split") !== undefined) b.del("meta", "split");
    await e.land(b);
  });
}

/** A malformed request: the named change (or the only one) is kept refused; else the next request is halved. */
export function refuseMalformed(e: EngineFrame, out: Out, code: string, body: Record<string, unknown>): Promise<void> {
  return e.run(async () => {
    await e.catchUp();
    if (!isOut(e, out)) return;
    const b = new Batch(e.disk);
    const detail = detailOf(body);
    const front = await settleFront(e, b, out, detail);
    const rest = out.ks.slice(front.count);
    for (const k of rest) backToUnsent(b, k);
    const pends = rest.map((k) => b.get<Pend>("pend", k)).filter((p): p is Pend => p !== undefined);
    let culprit = pends.find((p) => typeof detail.mutation === "string" && p.mid === detail.mutation);
    if (culprit === undefined && pends.length > 0) {
      const first = pends[0] as Pend;
      const oneGroup = first.atomic !== undefined && pends.every((p) => p.atomic?.id === first.atomic?.id);
      if (pends.length === 1 || oneGroup) culprit = first;
    }
    finishOut(e, b, out, front.any ? out.n + 1 : out.n);
    if (culprit !== undefined) {
      refuseWithGroup(e, b, culprit, code === "" ? "malformed" : code);
      if (b.get("meta", "split") !== undefined) b.del("meta", "split");
    } else b.put("meta", "split", Math.max(1, Math.floor(pends.length / 2)));
    await e.land(b);
  });
}

/** The door no longer takes this device id: a new id, every change not done re-minted under it. */
export function remint(e: EngineFrame, out: Out): Promise<void> {
  return e.run(async () => {
    await e.catchUp();
    if (!isOut(e, out)) return;
    const b = new Batch(e.disk);
    await settleFront(e, b, out, {});
    const device = e.newId();
    for (const p of b.pend(e.queued.list)) {
      if (p.state === "done") continue;
      b.put("pend", p.k, { ...p, mid: device + "." + p.k, state: "unsent" });
    }
    b.put("meta", "meta", { ...(b.get<Meta>("meta", "meta") as Meta), device, nextN: 1 } satisfies Meta);
    b.del("meta", "out");
    if (b.get("meta", "ownRead") !== undefined) b.del("meta", "ownRead");
    if (b.get("meta", "split") !== undefined) b.del("meta", "split");
    await e.land(b);
  });
}

/** One unsent change kept refused with its atomic group. */
export function refuseLocally(e: EngineFrame, k: number, reason: string): Promise<boolean> {
  return e.run(async () => {
    await e.catchUp();
    const b = new Batch(e.disk);
    const p = b.get<Pend>("pend", k);
    if (p === undefined || p.state !== "unsent") return false;
    refuseWithGroup(e, b, p, reason);
    await e.land(b);
    return true;
  });
}
