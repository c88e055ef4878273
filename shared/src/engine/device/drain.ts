// Entries of the shelf's log reach the device in a commit's answer, a pull or a socket frame; all
// go into the inbox and the drain applies them in seq order. It lands the acked rows, lets this
// device's answered changes leave the queue once it has passed them, judges those whose fate was
// unknown, re-aims later gestures' guards at the revisions its own changes moved rows to, and
// rebases unsent text changes onto the words just acked. A row it cannot bring up
// stops it at that entry; the row is owed a whole read and the drain goes on after.
//
//   inbox ──► one Run (each text hashed once) ──ok──► settle run ──► re-aim ──► passed changes ──► land
//                 │ Behind
//                 └──► back to the savepoint ──► an entry at a time (stop at Behind, owe the row)
//
// Single-threaded: every receiving operation is one serial step of the engine.

import { hashText } from "../../hash";
import { applyEntry, Behind, newRun, settleRun, type Run, type Store } from "../apply";
import type { Meta, OwnRead, Pend } from "../disk/contract";
import { entriesOfFrame, type CompactEntry } from "../frameEntry";
import { kindOf, rowKey, textKey, type Entry, type Row, type Touch } from "../model";
import { Batch } from "./batch";
import type { EngineFrame } from "./engine";
import { moveOf, reaimAfter, type ReaimMove } from "./reaim";
import { passChanges, settleOwn } from "./settle";
import { syncOf } from "./syncState";

export const LANDED_AT_ONCE = 500;
const EMPTY_HASH = hashText("");

/** Whether a value read off the wire is an entry the drain can take. */
export function isEntry(x: unknown): x is Entry {
  if (typeof x !== "object" || x === null || Array.isArray(x)) return false;
  const e = x as Partial<Entry>;
  if (typeof e.seq !== "number" || !Number.isSafeInteger(e.seq) || e.seq < 1) return false;
  if (!Array.isArray(e.touched) || !e.touched.every((t) => typeof t === "object" && t !== null && typeof t.kind === "string" && typeof t.id === "string")) return false;
  return typeof e.mutation === "object" && e.mutation !== null && typeof e.mutation.id === "string";
}

/** Row keys owed a whole read (meta "refetch"). */
export function refetchOf(b: Batch | EngineFrame): string[] {
  const r = b instanceof Batch ? b.get("meta", "refetch") : b.disk.mem.meta?.get("refetch");
  return Array.isArray(r) ? r.filter((k): k is string => typeof k === "string") : [];
}

export function owe(b: Batch, keys: Iterable<string>): void {
  const now = new Set(refetchOf(b));
  const before = now.size;
  for (const k of keys) now.add(k);
  if (now.size !== before) b.put("meta", "refetch", [...now]);
}

/** The cursor, moved on through the inbox entries that follow it without a gap. */
export function inboxTop(e: EngineFrame): number {
  let top = e.meta.cursor;
  const inbox = e.disk.mem.inbox;
  while (inbox?.has(top + 1) === true) top++;
  return top;
}

function storeOver(e: EngineFrame, b: Batch, seqNow: () => number): Store {
  const s = syncOf(e);
  return {
    row: (kind, id) => b.get<Row>("rows", rowKey(kind, id)),
    text: (kind, id, field) => {
      const w = b.get("texts", textKey(kind, id, field));
      return typeof w === "string" ? w : undefined;
    },
    putRow: (row) => b.put("rows", rowKey(row.kind, row.id), row),
    putText: (kind, id, field, words) => b.put("texts", textKey(kind, id, field), words),
    removeRow: (kind, id) => {
      const key = rowKey(kind, id);
      const row = b.get<Row>("rows", key);
      const fields = new Set([...(kindOf(e.app.kinds, kind)?.text ?? []), ...Object.keys(row?.texts ?? {})]);
      for (const f of fields) if (b.get("texts", textKey(kind, id, f)) !== undefined) b.del("texts", textKey(kind, id, f));
      b.del("rows", key);
      if (s.readsOut > 0) s.removed.set(key, seqNow());
    },
  };
}

/** Whether the entry came from this device: its mutation id begins with `prefix` (the device id and a dot), or it names no device. */
function isOwn(prefix: string, entry: Entry): boolean {
  return entry.mutation.id.startsWith(prefix) || entry.device === undefined || entry.device === "";
}

/** An own entry served lite gets its words from the change that sent them. */
export function withOwnWords(store: Store, entry: Entry, p: Pend | undefined): Entry {
  if (p?.text === undefined) return entry;
  const t = p.text;
  let changed = false;
  const touched = entry.touched.map((touch) => {
    const tc = touch.text?.[t.field];
    if (touch.kind !== t.kind || touch.id !== t.id || tc === undefined) return touch;
    const lite = (!Array.isArray(tc.edits) || tc.edits.length === 0) && tc.hash !== (tc.revBefore === null ? EMPTY_HASH : (tc.hashBefore ?? EMPTY_HASH));
    if (!lite || hashText(t.mine) !== tc.hash) return touch;
    changed = true;
    const before = tc.revBefore === null ? "" : (store.text(touch.kind, touch.id, t.field) ?? "");
    return { ...touch, text: { ...touch.text, [t.field]: { ...tc, edits: [[0, before, t.mine]] } } } as Touch;
  });
  return changed ? { ...entry, touched } : entry;
}

function liteRows(entry: Entry): string[] {
  const out: string[] = [];
  for (const t of entry.touched) {
    for (const f of Object.keys(t.text ?? {})) {
      const tc = t.text?.[f];
      if (tc === undefined) continue;
      const lite = (!Array.isArray(tc.edits) || tc.edits.length === 0) && tc.hash !== (tc.revBefore === null ? EMPTY_HASH : (tc.hashBefore ?? EMPTY_HASH));
      if (lite) out.push(rowKey(t.kind, t.id));
    }
  }
  return out;
}

/** The rows of inbox entries from `seq` on that leave a text without its words and that the device does not hold past that entry. */
export function liteFrom(b: Batch, seq: number): string[] {
  const out = new Set<string>();
  for (let s = seq; ; s++) {
    const entry = b.get<Entry>("inbox", s);
    if (entry === undefined) break;
    for (const key of liteRows(entry)) {
      const row = b.get<Row>("rows", key);
      if (row === undefined || Object.values(row.texts).every((t) => t.rev < s)) out.add(key);
    }
  }
  return [...out];
}

/** Applies one entry; a row a later held entry removes is left out of it when it cannot be brought up. */
function applyPassing(e: EngineFrame, b: Batch, store: Store, entry: Entry, owed: ReadonlySet<string>, run: Run | undefined): void {
  let now = entry;
  for (let tries = 0; tries <= entry.touched.length; tries++) {
    try {
      for (const t of now.touched) if (t.removed !== true && owed.has(rowKey(t.kind, t.id))) throw new Behind(t.kind, t.id);
      applyEntry(store, now, e.app.kinds, run?.later, run?.checks);
      return;
    } catch (x) {
      if (!(x instanceof Behind) || !removedLater(b, now.seq, x.kind, x.id)) throw x;
      now = { ...now, touched: now.touched.filter((t) => t.kind !== x.kind || t.id !== x.id) };
    }
  }
}

function removedLater(b: Batch, seq: number, kind: string, id: string): boolean {
  for (let s = seq + 1; ; s++) {
    const later = b.get<Entry>("inbox", s);
    if (later === undefined) return false;
    if (later.touched.some((t) => t.kind === kind && t.id === id && t.removed === true)) return true;
  }
}

/** One pass of the drain (`moved`: it re-aimed or rebased a waiting change); throws `Behind` in one-run mode when the run cannot settle. */
export function drainOnce(e: EngineFrame, b: Batch, oneRun: boolean): { applied: Entry[]; moved: boolean } {
  const meta = b.get<Meta>("meta", "meta") as Meta;
  let cursor = meta.cursor;
  const owed = new Set(refetchOf(b));
  const run = oneRun ? newRun() : undefined;
  const store = storeOver(e, b, () => cursor + 1);
  const applied: Entry[] = [];
  const read: OwnRead = { ...((b.get<OwnRead>("meta", "ownRead") ?? {}) as OwnRead) };
  let readMoved = false;
  const byMid = new Map<string, Pend>();
  for (const p of b.pend(e.queued.list)) byMid.set(p.mid, p);
  const reaims = e.app.guardRevs !== undefined;
  const moves: ReaimMove[] = [];
  const ownPrefix = e.device + ".";
  for (;;) {
    const first = b.get<Entry>("inbox", cursor + 1);
    if (first === undefined) break;
    const unit: Entry[] = [first];
    if (first.atomic !== undefined && first.atomic.index === 0) {
      for (let i = 1; i < first.atomic.of; i++) {
        const next = b.get<Entry>("inbox", cursor + 1 + i);
        if (next === undefined || next.atomic?.id !== first.atomic.id) break;
        unit.push(next);
      }
      if (unit.length < first.atomic.of) break;
    }
    // One run goes back whole (the caller's savepoint); an entry at a time goes back a unit.
    const point = oneRun ? undefined : b.savepoint();
    const unitMoves: ReaimMove[] = [];
    try {
      for (const entry of unit) {
        const own = isOwn(ownPrefix, entry) ? byMid.get(entry.mutation.id) : undefined;
        if (reaims && own !== undefined) unitMoves.push(moveOf(e, b, entry, own.k));
        applyPassing(e, b, store, withOwnWords(store, entry, own), owed, run);
      }
    } catch (x) {
      if (!(x instanceof Behind) || point === undefined) throw x;
      point.back();
      point.release();
      owe(b, [rowKey(x.kind, x.id), ...liteFrom(b, cursor + 1)]);
      break;
    }
    point?.release();
    moves.push(...unitMoves);
    for (const entry of unit) {
      cursor = entry.seq;
      b.del("inbox", entry.seq);
      applied.push(entry);
      if (!isOwn(ownPrefix, entry)) continue;
      const p0 = byMid.get(entry.mutation.id);
      const p = p0 === undefined ? undefined : b.get<Pend>("pend", p0.k);
      if (p === undefined) continue;
      const hash = p.text === undefined ? undefined : entry.touched.find((t) => t.kind === p.text?.kind && t.id === p.text.id)?.text?.[p.text.field]?.hash;
      const said: { seq: number; refused?: string; hash?: string } = { seq: entry.seq };
      if (entry.refused !== undefined) said.refused = entry.refused;
      if (hash !== undefined) said.hash = hash;
      if (p.state === "sent") {
        read[String(p.k)] = said;
        readMoved = true;
      } else if (p.state === "done" && p.seq === entry.seq && (entry.refused !== undefined || p.unseen !== undefined || (hash !== undefined && hash !== p.hashAfter))) {
        settleOwn(e, b, p, said);
      }
    }
  }
  if (run !== undefined) settleRun(store, run, e.app.kinds, true);
  if (readMoved) b.put("meta", "ownRead", read);
  const reaimed = reaimAfter(e, b, moves);
  if (cursor !== meta.cursor) b.put("meta", "meta", { ...(b.get<Meta>("meta", "meta") as Meta), cursor } satisfies Meta);
  const rebased = passChanges(e, b, cursor, owed);
  for (const key of b.keys("inbox")) if (typeof key === "number" && key <= cursor) b.del("inbox", key);
  return { applied, moved: rebased || reaimed };
}

/** Reads into RAM the words of every row the inbox's entries touch (the drain runs without awaiting). */
async function preload(e: EngineFrame, b: Batch): Promise<void> {
  if (e.disk.readTexts === undefined) return;
  const keys: string[] = [];
  for (const seq of b.keys("inbox")) {
    const entry = b.get<Entry>("inbox", seq);
    for (const t of entry?.touched ?? []) for (const f of kindOf(e.app.kinds, t.kind)?.text ?? []) keys.push(textKey(t.kind, t.id, f));
  }
  if (keys.length > 0) await e.readWords(keys);
}

/** The drain: one run first, an entry at a time when the run cannot settle. */
export async function drainInto(e: EngineFrame, b: Batch): Promise<Entry[]> {
  await preload(e, b);
  const point = b.savepoint();
  let out: { applied: Entry[]; moved: boolean };
  try {
    out = drainOnce(e, b, true);
  } catch (x) {
    if (!(x instanceof Behind)) throw x;
    point.back();
    point.release();
    out = drainOnce(e, b, false);
  }
  point.release();
  if (out.moved) syncOf(e).reaimed = true;
  return out.applied;
}

/** Lands the batch, then tells the listeners of the entries applied and the leader of re-aimed work. */
export async function landApplied(e: EngineFrame, b: Batch, applied: readonly Entry[], tell = false): Promise<void> {
  await e.land(b, tell ? { tell: true } : {});
  e.applied(applied);
  const s = syncOf(e);
  if (s.reaimed) {
    s.reaimed = false;
    e.tell(e.onWork, false);
  }
}

/** Entries past the cursor and not yet held go into the inbox; the drain runs; landed. */
export function receive(e: EngineFrame, entries: readonly Entry[]): Promise<Entry[]> {
  return e.run(async () => {
    await e.catchUp();
    const b = new Batch(e.disk);
    const cursor = e.meta.cursor;
    for (const entry of entries) {
      if (!isEntry(entry)) throw new Error("engine: an entry that cannot be read reached the drain");
      if (entry.seq > cursor && b.get("inbox", entry.seq) === undefined) b.put("inbox", entry.seq, entry);
    }
    const applied = await drainInto(e, b);
    await landApplied(e, b, applied);
    return applied;
  });
}

/** A socket frame's compact entries made whole and received; false when one could not be made whole. */
export function takeFrame(e: EngineFrame, compact: readonly CompactEntry[]): Promise<boolean> {
  return e.run(async () => {
    await e.catchUp();
    const b = new Batch(e.disk);
    const cursor = e.meta.cursor;
    const fresh = compact.filter((c) => typeof c === "object" && c !== null && typeof c.s === "number" && c.s > cursor && b.get("inbox", c.s) === undefined);
    const made = entriesOfFrame(fresh, e.app.kinds, {
      hash: (kind, id, field, rev) => {
        const entry = b.get<Entry>("inbox", rev);
        const t = entry?.touched.find((x) => x.kind === kind && x.id === id)?.text?.[field];
        if (t !== undefined) return t.hash;
        const row = b.get<Row>("rows", rowKey(kind, id));
        return row?.texts[field]?.rev === rev ? row.texts[field]?.hash : undefined;
      },
      value: (kind, id, key, mrev) => {
        const entry = b.get<Entry>("inbox", mrev);
        const t = entry?.touched.find((x) => x.kind === kind && x.id === id);
        if (t?.set !== undefined && Object.prototype.hasOwnProperty.call(t.set, key)) return t.set[key];
        const row = b.get<Row>("rows", rowKey(kind, id));
        return row?.mrev === mrev ? row.values[key] : undefined;
      },
    });
    for (const entry of made.whole) if (isEntry(entry)) b.put("inbox", entry.seq, entry);
    const applied = await drainInto(e, b);
    await landApplied(e, b, applied);
    return made.complete;
  });
}
