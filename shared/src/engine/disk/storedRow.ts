// How a disk writes a row: the kind and id live in the key, and field revisions are written as
// the revision most values share plus the exceptions, since most rows were written by one
// change. Anything that is not a row under its own key is stored as it is.
//
// Pure; callable from any thread.

import type { Frev } from "../frev";
import { rowKey, splitRowKey, type JsonMap, type Row } from "../model";
import { copyOwn, hasOwnKey, putOwn } from "../own";

export interface StoredRow {
  m: number;
  v: JsonMap;
  t?: Record<string, [number, string]>;
  x?: 1;
  r?: number;
  f?: Frev;
  n?: string[];
}

function isRow(value: unknown): value is Row {
  if (typeof value !== "object" || value === null) return false;
  const r = value as Row;
  return typeof r.kind === "string" && typeof r.id === "string" && typeof r.mrev === "number" && typeof r.values === "object" && r.values !== null && typeof r.texts === "object" && r.texts !== null;
}

/** The stored form of a row under its key; any other value as it is. */
export function storedRow(key: string, value: unknown): unknown {
  if (!isRow(value) || rowKey(value.kind, value.id) !== key) return value;
  const out: StoredRow = { m: value.mrev, v: copyOwn(value.values) };
  const fields = Object.keys(value.texts);
  if (fields.length > 0) {
    const t: Record<string, [number, string]> = {};
    for (const field of fields) {
      const state = value.texts[field] as { rev: number; hash: string };
      putOwn(t, field, [state.rev, state.hash]);
    }
    out.t = t;
  }
  const frev = value.frev;
  if (frev === undefined) {
    out.x = 1;
    return out;
  }
  // The revision most value names carry; among equal counts the first counted keeps its place.
  const counts = new Map<number, number>();
  const names = Object.keys(value.values);
  const missing: string[] = [];
  for (const name of names) {
    if (!hasOwnKey(frev, name)) {
      missing.push(name);
      continue;
    }
    const rev = frev[name] as number;
    counts.set(rev, (counts.get(rev) ?? 0) + 1);
  }
  let r: number | undefined;
  let best = 0;
  for (const [rev, count] of counts) {
    if (count > best) {
      best = count;
      r = rev;
    }
  }
  if (r !== undefined) out.r = r;
  const f: Frev = {};
  for (const name of Object.keys(frev)) {
    if (r !== undefined && frev[name] === r && hasOwnKey(value.values, name)) continue;
    putOwn(f, name, frev[name] as number);
  }
  if (Object.keys(f).length > 0) out.f = f;
  if (missing.length > 0) out.n = missing;
  return out;
}

/**
 * The row a stored value under its key stands for; any other value as it is. `fresh` when the
 * value was just decoded and nothing else holds it: the row takes its values map as it is.
 */
export function rowOfStored(key: string, value: unknown, fresh = false): unknown {
  if (typeof value !== "object" || value === null || hasOwnKey(value, "kind")) return value;
  const s = value as StoredRow;
  if (typeof s.m !== "number" || typeof s.v !== "object" || s.v === null) return value;
  const [kind, id] = splitRowKey(key);
  const texts: Row["texts"] = {};
  if (s.t !== undefined) {
    for (const field of Object.keys(s.t)) {
      const [rev, hash] = s.t[field] as [number, string];
      putOwn(texts, field, { rev, hash });
    }
  }
  const row: Row = { kind, id, values: fresh ? s.v : copyOwn(s.v), mrev: s.m, texts };
  if (s.x === 1) return row;
  const frev: Frev = {};
  const r = s.r;
  if (r !== undefined) {
    if (s.n === undefined) for (const name of Object.keys(s.v)) putOwn(frev, name, r);
    else {
      const none = new Set(s.n);
      for (const name of Object.keys(s.v)) if (!none.has(name)) putOwn(frev, name, r);
    }
  }
  if (s.f !== undefined) for (const name of Object.keys(s.f)) putOwn(frev, name, s.f[name] as number);
  row.frev = frev;
  return row;
}
