// A map field (a note's properties) changes by a patch of keys set and cleared, so that two
// devices changing different keys of the same map both hold. A map that loses its last key
// is absent from the row, never an empty map.
//
// Keys come from people and from the wire: every map built here gets its members by
// definition, not assignment, so a key named "__proto__" stays a key.
//
// Pure; callable from any thread.

import { canonicalJson } from "../canonicalJson";
import { hasOwnKey, putOwn } from "./own";

export type JsonMap = Record<string, unknown>;

/** Keys set to new values and keys removed; each part absent when empty. */
export interface Patch {
  set?: JsonMap;
  clear?: string[];
}

function holds(map: Readonly<JsonMap> | undefined, key: string): boolean {
  return map !== undefined && hasOwnKey(map, key) && map[key] !== undefined;
}

function patchOf(set: JsonMap, clear: readonly string[]): Patch {
  const out: Patch = {};
  if (Object.keys(set).length > 0) out.set = set;
  if (clear.length > 0) out.clear = [...clear];
  return out;
}

/** Cleared keys up to this many are looked for in their list; a longer list is made a set. */
const CLEARED_LISTED = 32;

/** The map with the patch applied; nothing when no key is left. */
export function applyPatch(map: Readonly<JsonMap> | undefined, patch: Patch): JsonMap | undefined {
  const out: JsonMap = {};
  const set = patch.set;
  // Cleared keys are left out rather than copied and deleted (a delete turns the map into a
  // dictionary); a cleared key that is set again goes last, as a delete then a set would put it.
  // A patch re-typing a row's properties clears a score of keys: a set of them per row cost more
  // than looking through the list.
  const clear = patch.clear ?? [];
  const clearedSet = clear.length > CLEARED_LISTED ? new Set(clear) : undefined;
  const cleared = (key: string): boolean => (clearedSet === undefined ? clear.includes(key) : clearedSet.has(key));
  let count = 0;
  if (map !== undefined) {
    for (const key of Object.keys(map)) {
      if (map[key] === undefined || cleared(key)) continue;
      putOwn(out, key, set !== undefined && hasOwnKey(set, key) && set[key] !== undefined ? set[key] : map[key]);
      count++;
    }
  }
  if (set !== undefined) {
    for (const key of Object.keys(set)) {
      if (set[key] === undefined || hasOwnKey(out, key)) continue;
      putOwn(out, key, set[key]);
      count++;
    }
  }
  return count > 0 ? out : undefined;
}

/**
 * The patch as it lands, in a copy of its own: keys set to undefined left out, each cleared key
 * once and not when it is also set (what `joinPatches({}, patch)` answers, in one pass).
 */
export function ownPatch(patch: Patch): Patch {
  const out: Patch = {};
  const given = patch.set;
  let set: JsonMap | undefined;
  if (given !== undefined) {
    for (const key of Object.keys(given)) {
      if (given[key] === undefined) continue;
      putOwn((set ??= {}), key, given[key]);
    }
  }
  if (set !== undefined) out.set = set;
  if (patch.clear !== undefined) {
    const clear: string[] = [];
    // A few cleared keys are told apart in the list itself; many, through a set.
    const seen = patch.clear.length > 16 ? new Set<unknown>() : undefined;
    for (const key of patch.clear) {
      if (typeof key === "string" && set !== undefined && hasOwnKey(set, key)) continue;
      if (seen === undefined ? clear.includes(key) : seen.has(key)) continue;
      seen?.add(key);
      clear.push(key);
    }
    if (clear.length > 0) out.clear = clear;
  }
  return out;
}

/** One patch doing a, then b. */
export function joinPatches(a: Patch, b: Patch): Patch {
  const set: JsonMap = {};
  const aSet = a.set;
  if (aSet !== undefined) for (const key of Object.keys(aSet)) if (aSet[key] !== undefined) putOwn(set, key, aSet[key]);
  const clear = new Set(a.clear ?? []);
  for (const key of b.clear ?? []) {
    delete set[key];
    clear.add(key);
  }
  // A key set to undefined sets nothing when applied, so it changes nothing here either.
  const bSet = b.set;
  if (bSet !== undefined) {
    for (const key of Object.keys(bSet)) {
      if (bSet[key] === undefined) continue;
      putOwn(set, key, bSet[key]);
      clear.delete(key);
    }
  }
  return patchOf(set, [...clear]);
}

/** The patch that turns before into after; values compared by canonical JSON. */
export function patchBetween(before: Readonly<JsonMap> | undefined, after: Readonly<JsonMap> | undefined): Patch {
  const set: JsonMap = {};
  const clear: string[] = [];
  if (after !== undefined) {
    for (const key of Object.keys(after)) {
      const value = after[key];
      if (value === undefined) continue;
      if (!holds(before, key) || canonicalJson(before?.[key]) !== canonicalJson(value)) putOwn(set, key, value);
    }
  }
  if (before !== undefined) for (const key of Object.keys(before)) if (holds(before, key) && !holds(after, key)) clear.push(key);
  return patchOf(set, clear);
}

/** The keys a patch sets, then the keys it clears. */
export function patchKeys(patch: Patch): string[] {
  return [...Object.keys(patch.set ?? {}), ...(patch.clear ?? [])];
}

/** Whether a patch sets and clears nothing. */
export function emptyPatch(patch: Patch): boolean {
  return Object.keys(patch.set ?? {}).length === 0 && (patch.clear ?? []).length === 0;
}
