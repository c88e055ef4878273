// The service pushes entries over the socket in a compact form: single-letter keys, a text's
// hash before left out where the device can fill it, the stamp values left out where the
// kind's stamp gives them again. This rebuilds whole entries from a frame, or says it cannot
// (the device then reads the log instead).
//
// Pure; callable from any thread. Members of outside data are defined, never assigned, so a
// name such as "__proto__" stays data.

import type { Splice } from "./edits";
import { kindOf, rowKey, textKey, type Before, type Entry, type JsonMap, type Kinds, type Stamps, type TextChange, type Touch } from "./model";
import { copyOwn, putOwn } from "./own";

export type CompactText = [revBefore: number | null, hashBefore: unknown, hash: string, edits: Splice[], parts?: unknown];

export interface CompactTouch {
  k: string;
  i: string;
  r: number | null;
  c?: unknown;
  x?: unknown;
  v?: JsonMap;
  S?: unknown;
  w?: Record<string, CompactText>;
  b?: Before;
  B?: unknown;
  [other: string]: unknown;
}

export interface CompactEntry {
  s: number;
  a: number;
  d: string;
  u: string;
  m: [number | string, string];
  t: CompactTouch[];
  p?: Stamps;
  [other: string]: unknown;
}

/** What the device knows of the past: a text's hash at a rev, a field's value at an mrev. */
export interface Held {
  hash(kind: string, id: string, field: string, rev: number): string | undefined;
  value(kind: string, id: string, key: string, mrev: number): unknown;
}

const ENTRY_LETTERS = new Set(["s", "a", "d", "u", "m", "t", "p"]);
const TOUCH_LETTERS = new Set(["k", "i", "r", "c", "x", "v", "S", "w", "b", "B"]);

class Unfilled extends Error {}

/**
 * Whole entries of a frame, in seq order; `complete` false when one could not be filled (the
 * entries before it are answered). A frame holding an entry that is not an object with a whole
 * seq cannot be put in order, and answers nothing.
 */
export function entriesOfFrame(compact: readonly CompactEntry[], kinds: Kinds, held: Held): { whole: Entry[]; complete: boolean } {
  for (const c of compact) if (typeof c !== "object" || c === null || !Number.isSafeInteger(c.s)) return { whole: [], complete: false };
  const sorted = [...compact].sort((x, y) => x.s - y.s);
  const hashes = new Map<string, string>();
  const values = new Map<string, unknown>();
  const whole: Entry[] = [];
  for (const c of sorted) {
    let entry: Entry;
    try {
      entry = build(c, kinds, held, hashes, values);
    } catch (e) {
      if (e instanceof Unfilled) return { whole, complete: false };
      throw e;
    }
    for (const touch of entry.touched) {
      for (const field of Object.keys(touch.text ?? {})) {
        hashes.set(textKey(touch.kind, touch.id, field) + "\0" + entry.seq, (touch.text as Record<string, TextChange>)[field]?.hash as string);
      }
      const set = touch.set ?? {};
      for (const field of Object.keys(set)) values.set(rowKey(touch.kind, touch.id) + "\0" + field + "\0" + entry.seq, set[field]);
    }
    whole.push(entry);
  }
  return { whole, complete: true };
}

function build(c: CompactEntry, kinds: Kinds, held: Held, hashes: Map<string, string>, values: Map<string, unknown>): Entry {
  const m = Array.isArray(c.m) ? c.m : [undefined, undefined];
  const mutationId = typeof m[0] === "number" ? c.d + "." + m[0] : String(m[0]);
  const entry: Entry = { seq: c.s, at: c.a, device: c.d, uid: c.u, mutation: { id: mutationId, name: String(m[1]) }, touched: [] };
  if (c.p !== undefined) entry.stamps = c.p;
  for (const key of Object.keys(c)) if (!ENTRY_LETTERS.has(key)) putOwn(entry as unknown as JsonMap, key, c[key]);
  for (const t of Array.isArray(c.t) ? c.t : []) entry.touched.push(touchOf(t, entry, kinds, held, hashes, values));
  return entry;
}

function touchOf(t: CompactTouch, entry: Entry, kinds: Kinds, held: Held, hashes: Map<string, string>, values: Map<string, unknown>): Touch {
  const touch: Touch = { kind: t.k, id: t.i, mrevBefore: t.r ?? null };
  if (t.c) touch.created = true;
  if (t.x) touch.removed = true;
  const stamp = kindOf(kinds, t.k)?.stamp;
  let set: JsonMap | undefined = t.v === undefined ? undefined : copyOwn(t.v);
  if (t.S && stamp !== undefined) {
    const stamped = stamp({ at: entry.at, uid: entry.uid });
    set ??= {};
    for (const field of Object.keys(stamped)) if (stamped[field] !== undefined) putOwn(set, field, stamped[field]);
  }
  if (set !== undefined) touch.set = set;
  if (t.w !== undefined) {
    const texts: Record<string, TextChange> = {};
    for (const field of Object.keys(t.w)) {
      const [revBefore, before, hash, edits, parts] = t.w[field] as CompactText;
      const change: TextChange = { revBefore, hash, edits };
      if (before === 0) {
        if (revBefore === null) throw new Unfilled();
        const known = hashes.get(textKey(t.k, t.i, field) + "\0" + revBefore) ?? held.hash(t.k, t.i, field, revBefore);
        if (known === undefined) throw new Unfilled();
        change.hashBefore = known;
      } else if (typeof before === "string") change.hashBefore = before;
      if (parts !== undefined) change.parts = parts;
      putOwn(texts, field, change);
    }
    touch.text = texts;
  }
  let before: Before | undefined = t.b === undefined ? undefined : { ...t.b, ...(t.b.set ? { set: copyOwn(t.b.set) } : {}) };
  if (t.B && stamp !== undefined) {
    const mrev = touch.mrevBefore;
    if (mrev === null) throw new Unfilled();
    const fields = Object.keys(stamp({ at: entry.at, uid: entry.uid }));
    before ??= {};
    const bset = (before.set ??= {});
    for (const field of fields) {
      const key = rowKey(t.k, t.i) + "\0" + field + "\0" + mrev;
      const value = values.has(key) ? values.get(key) : held.value(t.k, t.i, field, mrev);
      if (value === undefined) throw new Unfilled();
      putOwn(bset, field, value);
    }
  }
  if (before !== undefined) touch.before = before;
  for (const key of Object.keys(t)) if (!TOUCH_LETTERS.has(key)) putOwn(touch as unknown as JsonMap, key, t[key]);
  return touch;
}
