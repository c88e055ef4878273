// What a change did, kept to judge later whether the shelf shows it; how an own entry settles
// its change; and the rebase of unsent text changes onto words just acked. A change whose fate
// the service could not tell is never dropped on a guess: it is judged against the rows once the
// drain has passed its seq, and kept refused with its words when the shelf does not show it.
//
// Single-threaded: every function runs inside one step of the engine.

import { canonicalJson } from "../../canonicalJson";
import { hashText } from "../../hash";
import { utf8Bytes } from "../../utf8";
import type { Pend } from "../disk/contract";
import { kindOf, rowKey, type JsonMap, type Row, type Touch } from "../model";
import { mergeText } from "../textMerge";
import { keptRefused, rebaseOff, resolveDone } from "./bases";
import type { Batch } from "./batch";
import type { EngineFrame } from "./engine";

/** How far the clock is moved to tell values that depend on it. */
export const OTHER_CLOCK_MS = 34_304_461_001;

/** The refusal kept for a change that landed with no entry left and that the shelf does not show. */
export const LANDED_UNSEEN = "landed_unseen";

/** One row as a change left it. */
export interface Left {
  kind: string;
  id: string;
  created?: true;
  removed?: true;
  set?: JsonMap;
  unset?: string[];
  patch?: Record<string, JsonMap>;
  text?: Record<string, string>;
}

function leftBy(touched: readonly Touch[], texts: Map<string, string>): Left[] {
  return touched.map((t) => {
    const out: Left = { kind: t.kind, id: t.id };
    if (t.removed === true) {
      out.removed = true;
      return out;
    }
    if (t.created === true) out.created = true;
    if (t.set !== undefined) out.set = { ...t.set };
    if (t.unset !== undefined) out.unset = [...t.unset];
    if (t.patch !== undefined) {
      const patch: Record<string, JsonMap> = {};
      for (const field of Object.keys(t.patch)) patch[field] = { ...(t.patch[field] as JsonMap) };
      out.patch = patch;
    }
    for (const field of Object.keys(t.text ?? {})) {
      const hash = texts.get(t.kind + "\0" + t.id + "\0" + field) ?? t.text?.[field]?.hash;
      if (hash !== undefined) (out.text ??= {})[field] = hash;
    }
    return out;
  });
}

function asks(l: Left): boolean {
  return l.created === true || l.removed === true || Object.keys(l.set ?? {}).length > 0 || (l.unset?.length ?? 0) > 0 || Object.keys(l.patch ?? {}).length > 0 || Object.keys(l.text ?? {}).length > 0;
}

/** What a change did as this device ran it; null when it touched nothing. */
export async function leftOf(e: EngineFrame, p: Pend): Promise<Left[] | null> {
  if (p.text !== undefined) return [{ kind: p.text.kind, id: p.text.id, text: { [p.text.field]: hashText(p.text.mine) } }];
  const ran = e.live.ranOf(p.k);
  if (ran === undefined || !("touched" in ran) || ran.touched.length === 0) return null;
  const all = leftBy(ran.touched, new Map());
  // The same gesture run with its clock moved: what it sets differently depends on the clock.
  const m = e.live.members.get(p.k);
  if (m === undefined) return all;
  let other: Touch[];
  try {
    const unit = await e.live.runUnit([e.step(p)], m.unit.ord, e.device, e.actor, false, false, p.at + OTHER_CLOCK_MS);
    const r = unit.rans[0];
    if (r === undefined || !("touched" in r)) return all;
    other = r.touched;
  } catch {
    return all;
  }
  const moved = leftBy(other, new Map());
  const free = all.map((l) => {
    const o = moved.find((x) => x.kind === l.kind && x.id === l.id);
    if (o === undefined) return l;
    const out: Left = { ...l };
    if (l.set !== undefined) {
      const set: JsonMap = {};
      for (const key of Object.keys(l.set)) if (o.set !== undefined && canonicalJson(o.set[key]) === canonicalJson(l.set[key])) set[key] = l.set[key] as JsonMap[string];
      out.set = set;
    }
    if (l.patch !== undefined) {
      const patch: Record<string, JsonMap> = {};
      for (const field of Object.keys(l.patch)) {
        const mine = l.patch[field] as JsonMap;
        const theirs = o.patch?.[field] ?? {};
        const kept: JsonMap = {};
        for (const key of Object.keys(mine)) if (canonicalJson(theirs[key]) === canonicalJson(mine[key])) kept[key] = mine[key] as JsonMap[string];
        patch[field] = kept;
      }
      out.patch = patch;
    }
    return out;
  });
  return free.some(asks) ? free : all;
}

/** An own change settled by what its entry said. */
export function settleOwn(e: EngineFrame, b: Batch, p: Pend, said: { seq: number; refused?: string; hash?: string }): void {
  if (said.refused !== undefined) {
    b.del("pend", p.k);
    b.put("refused", p.k, keptRefused(p, said.refused));
    rebaseOff(e, b, p.k, p, said.refused);
    return;
  }
  const q: Pend = { ...p, state: "done", seq: said.seq };
  delete q.unseen;
  if (said.hash !== undefined) q.hashAfter = said.hash;
  else delete q.hashAfter;
  b.put("pend", p.k, q);
}

/** A text change waits for the drain to settle the change it was typed over. */
export function awaitsRebase(e: EngineFrame, b: Batch, p: Pend): boolean {
  if (p.text === undefined || !("afterK" in p.text.base)) return false;
  const j = b.get<Pend>("pend", p.text.base.afterK);
  if (j === undefined || j.state !== "done") return false;
  if (j.unseen !== undefined) return true;
  return typeof j.seq === "number" && j.seq > e.meta.cursor && j.text !== undefined && "text" in resolveDone(j);
}

/** Whether the rows show what a change left, apart from the slots a newer shown change covers. */
function shows(b: Batch, left: readonly Left[], covered: Set<string>, words: (key: string) => string | undefined): boolean {
  for (const l of left) {
    const key = rowKey(l.kind, l.id);
    const row = b.get<Row>("rows", key);
    if (l.removed === true) {
      if (!covered.has(key) && row !== undefined) return false;
      continue;
    }
    if (l.created === true && row === undefined && !covered.has(key)) return false;
    for (const field of Object.keys(l.set ?? {})) {
      if (covered.has(key + "\0" + field)) continue;
      if (row === undefined || canonicalJson(row.values[field]) !== canonicalJson((l.set as JsonMap)[field])) return false;
    }
    for (const field of l.unset ?? []) if (!covered.has(key + "\0" + field) && row !== undefined && row.values[field] !== undefined) return false;
    for (const field of Object.keys(l.patch ?? {})) {
      const map = (row?.values[field] ?? {}) as JsonMap;
      const patch = (l.patch as Record<string, JsonMap>)[field] as JsonMap;
      for (const k of Object.keys(patch)) {
        if (covered.has(key + "\0" + field + "\0" + k)) continue;
        const want = patch[k];
        if (want === null ? map[k] !== undefined : canonicalJson(map[k]) !== canonicalJson(want)) return false;
      }
    }
    for (const field of Object.keys(l.text ?? {})) {
      if (covered.has(key + "\0$" + field)) continue;
      const hash = row?.texts[field]?.hash;
      if (hash !== (l.text as Record<string, string>)[field]) {
        const w = words(key + "\0" + field);
        if (w === undefined || hashText(w) !== (l.text as Record<string, string>)[field]) return false;
      }
    }
  }
  return true;
}

function cover(left: readonly Left[], covered: Set<string>): void {
  for (const l of left) {
    const key = rowKey(l.kind, l.id);
    if (l.removed === true || l.created === true) covered.add(key);
    for (const f of Object.keys(l.set ?? {})) covered.add(key + "\0" + f);
    for (const f of l.unset ?? []) covered.add(key + "\0" + f);
    for (const f of Object.keys(l.patch ?? {})) for (const k of Object.keys((l.patch as Record<string, JsonMap>)[f] as JsonMap)) covered.add(key + "\0" + f + "\0" + k);
    for (const f of Object.keys(l.text ?? {})) covered.add(key + "\0$" + f);
  }
}

/** Judges the passed changes newest first: "seen", "wait" (a row is owed a whole read) or "refused". */
export function unseenOf(b: Batch, passed: readonly Pend[], owed: ReadonlySet<string>): Map<number, "seen" | "wait" | "refused"> {
  const out = new Map<number, "seen" | "wait" | "refused">();
  const covered = new Set<string>();
  const words = (key: string): string | undefined => {
    const w = b.get("texts", key);
    return typeof w === "string" ? w : undefined;
  };
  for (let i = passed.length - 1; i >= 0; i--) {
    const p = passed[i] as Pend;
    if (p.unseen === undefined) {
      out.set(p.k, "seen");
      if (p.text !== undefined) covered.add(rowKey(p.text.kind, p.text.id) + "\0$" + p.text.field);
      continue;
    }
    const left = (p.unseen ?? []) as Left[];
    if (left.some((l) => owed.has(rowKey(l.kind, l.id)))) {
      out.set(p.k, "wait");
      continue;
    }
    if (shows(b, left, covered, words)) {
      out.set(p.k, "seen");
      cover(left, covered);
    } else out.set(p.k, "refused");
  }
  return out;
}

/** Passed changes leave the queue; the unseen the shelf does not show are kept refused "landed_unseen". */
export function passChanges(e: EngineFrame, b: Batch, cursor: number, owed: ReadonlySet<string>): boolean {
  const passed = b.pend(e.queued.list).filter((p) => p.state === "done" && typeof p.seq === "number" && p.seq <= cursor);
  if (passed.length === 0) return false;
  const judged = unseenOf(b, passed, owed);
  const seen = passed.filter((p) => judged.get(p.k) === "seen");
  const rebasedAny = rebaseOnto(e, b, seen);
  for (const p of seen) b.del("pend", p.k);
  for (const p of passed) {
    if (judged.get(p.k) !== "refused") continue;
    b.del("pend", p.k);
    b.put("refused", p.k, keptRefused(p, LANDED_UNSEEN));
    rebaseOff(e, b, p.k, p, LANDED_UNSEEN);
  }
  return rebasedAny;
}

/** Unsent text changes typed over a change just acked are moved onto the acked words. */
export function rebaseOnto(e: EngineFrame, b: Batch, passed: readonly Pend[]): boolean {
  const acked = new Map<number, Pend>();
  for (const p of passed) if (p.text !== undefined) acked.set(p.k, p);
  if (acked.size === 0) return false;
  const rebasedNow = new Map<number, Pend>();
  let any = false;
  for (const p of b.pend(e.queued.list)) {
    if (p.state !== "unsent" || p.text === undefined || !("afterK" in p.text.base)) continue;
    const under = p.text.base.afterK;
    const j = acked.get(under);
    const t = p.text;
    if (j !== undefined && j.text !== undefined) {
      const hash = j.text.hash ?? hashText(j.text.mine);
      if (j.hashAfter === hash && typeof j.seq === "number") {
        b.put("pend", p.k, { ...p, text: { ...t, base: { rev: j.seq, hash } } });
        continue;
      }
      const key = rowKey(t.kind, t.id);
      const row = b.get<Row>("rows", key);
      const words = b.get("texts", key + "\0" + t.field);
      const state = row?.texts[t.field];
      if (row !== undefined && row.values.deleted !== true && typeof words === "string" && state !== undefined) {
        const moved = mergedOnto(e, t, words, { rev: state.rev, hash: state.hash });
        b.put("pend", p.k, { ...p, text: moved });
        rebasedNow.set(p.k, { ...p, text: moved });
        any = true;
      } else {
        const base = resolveDone(j);
        b.put("pend", p.k, { ...p, text: { ...t, base, baseText: j.text.mine } });
      }
      continue;
    }
    const r = rebasedNow.get(under);
    if (r?.text !== undefined) {
      const moved = mergedOnto(e, t, r.text.mine, { afterK: r.k });
      b.put("pend", p.k, { ...p, text: moved });
      rebasedNow.set(p.k, { ...p, text: moved });
      any = true;
    }
  }
  return any;
}

function mergedOnto(e: EngineFrame, t: NonNullable<Pend["text"]>, target: string, base: { rev: number; hash: string } | { afterK: number }): NonNullable<Pend["text"]> {
  const merged = mergeText(t.baseText, t.mine, target);
  const max = kindOf(e.app.kinds, t.kind)?.textMaxBytes;
  if (merged.overlap || (max !== undefined && utf8Bytes(merged.content) > max)) {
    return { ...t, base: { text: t.baseText, hash: hashText(t.baseText) } };
  }
  const out = { ...t, mine: merged.content, base, baseText: target };
  delete out.hash;
  return out;
}
