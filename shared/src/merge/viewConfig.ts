// The three-way merge of a view's config text, key by key; the keys that hold one entry per
// column or group merge entry by entry, so that two people widening different columns both
// keep their widths.
//
// Pure; callable from any thread.

import { canonicalJson } from "../canonicalJson";
import { hasOwnKey, isPlainMap, putOwn } from "../engine/own";
import { parseJsonObjectText } from "../library/definitionJson";

export const VIEW_CONFIG_ENTRY_KEYS: readonly string[] = Object.freeze(["columnWidths", "calc", "board", "tableGroups", "timeline", "calendar"]);

function readSide(text: string | undefined): Record<string, unknown> | null {
  return text === undefined ? {} : parseJsonObjectText(text);
}

function valueAt(map: Record<string, unknown>, key: string): string | undefined {
  return hasOwnKey(map, key) && map[key] !== undefined ? canonicalJson(map[key]) : undefined;
}

/** Key by key: mine's when mine changed it, else theirs' when theirs did, else the base's. */
function mergeKeys(b: Record<string, unknown>, m: Record<string, unknown>, t: Record<string, unknown>, nested: readonly string[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  const keys = new Set([...Object.keys(m), ...Object.keys(t), ...Object.keys(b)]);
  for (const key of keys) {
    const [vb, vm, vt] = [valueAt(b, key), valueAt(m, key), valueAt(t, key)];
    const mineChanged = vm !== vb;
    const theirsChanged = vt !== vb;
    // Both sides setting the same value is one change, taken whole.
    if (mineChanged && theirsChanged && vm !== vt && nested.includes(key) && isPlainMap(b[key]) && isPlainMap(m[key]) && isPlainMap(t[key])) {
      const inner = mergeKeys(b[key], m[key], t[key], []);
      if (Object.keys(inner).length > 0) putOwn(out, key, inner);
      continue;
    }
    const from = mineChanged ? m : theirsChanged ? t : b;
    if (hasOwnKey(from, key) && from[key] !== undefined) putOwn(out, key, from[key]);
  }
  return out;
}

/** The merged config text; undefined for no config. */
export function mergeViewConfig3(base: string | undefined, mine: string | undefined, theirs: string | undefined): string | undefined {
  const [b, m, t] = [readSide(base), readSide(mine), readSide(theirs)];
  if (b === null || m === null || t === null) {
    if (mine !== base) return mine;
    return theirs !== base ? theirs : mine;
  }
  const [cb, cm, ct] = [canonicalJson(b), canonicalJson(m), canonicalJson(t)];
  if (cm === cb) return theirs;
  if (ct === cb) return mine;
  const out = mergeKeys(b, m, t, VIEW_CONFIG_ENTRY_KEYS);
  return Object.keys(out).length === 0 ? undefined : canonicalJson(out);
}
