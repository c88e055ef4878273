// A note's meta: small display state such as the lines a person folded away. Merged key by
// key; `collapsedLines` is kept sorted and bounded.
//
// Pure; callable from any thread.

import { canonicalJson } from "../canonicalJson";
import { jsonBytes } from "../engine/jsonBytes";
import { ARGS_DEPTH_MAX, deeperThan } from "../engine/jsonDepth";
import { hasOwnKey, isPlainMap, putOwn } from "../engine/own";

export const MAX_COLLAPSED_LINES = 512;
export const NOTE_META_MAX_BYTES = 8 * 1024;

/** The meta with `collapsedLines` cleaned; undefined when it is empty or not an object. */
export function normalizeNoteMeta(meta: unknown): Record<string, unknown> | undefined {
  if (!isPlainMap(meta) || deeperThan(meta, ARGS_DEPTH_MAX)) return undefined;
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(meta)) {
    const value = meta[key];
    if (value === undefined) continue;
    if (key !== "collapsedLines") {
      putOwn(out, key, value);
      continue;
    }
    if (!Array.isArray(value)) continue;
    const lines = [...new Set(value.filter((n): n is number => typeof n === "number" && Number.isInteger(n) && n >= 1))].sort((a, b) => a - b);
    if (lines.length > 0) out["collapsedLines"] = lines.slice(0, MAX_COLLAPSED_LINES);
  }
  return Object.keys(out).length > 0 ? out : undefined;
}

export function noteMetaTooLarge(meta: unknown): boolean {
  return jsonBytes(meta) > NOTE_META_MAX_BYTES;
}

/** Key by key: mine's when mine changed it, else theirs' when theirs did, else the base's. */
export function mergeNoteMeta3(base: unknown, mine: unknown, theirs: unknown): Record<string, unknown> | undefined {
  const sides = [base, mine, theirs].map((side) => normalizeNoteMeta(side) ?? {}) as [Record<string, unknown>, Record<string, unknown>, Record<string, unknown>];
  const [b, m, t] = sides;
  const text = (map: Record<string, unknown>, key: string): string | undefined => (hasOwnKey(map, key) ? canonicalJson(map[key]) : undefined);
  const out: Record<string, unknown> = {};
  for (const key of new Set([...Object.keys(m), ...Object.keys(t), ...Object.keys(b)])) {
    const from = text(m, key) !== text(b, key) ? m : text(t, key) !== text(b, key) ? t : b;
    if (hasOwnKey(from, key)) putOwn(out, key, from[key]);
  }
  return normalizeNoteMeta(out);
}
