// Property maps: cleaning, comparing and the three-way merge. A map's keys come from people
// and from the wire, so every map made here is built by definition and read by own member.
//
// Pure; callable from any thread.

import { canonicalJson } from "../canonicalJson";
import { isPlainMap, putOwn } from "../engine/own";
import { mergeRelationLinks, readRelationLinks } from "../library/relations";

export type PropertyMap = Record<string, unknown>;

function copyValue(value: unknown): unknown {
  if (Array.isArray(value)) return value.slice();
  if (isPlainMap(value)) {
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(value)) putOwn(out, key, value[key]);
    return out;
  }
  return value;
}

/** The map with keys trimmed, blank keys and undefined values dropped, lists and dates copied. */
export function clonePropertyMap(map: unknown, keep?: (key: string) => boolean): PropertyMap {
  const out: PropertyMap = {};
  if (!isPlainMap(map)) return out;
  for (const raw of Object.keys(map)) {
    const key = raw.trim();
    const value = map[raw];
    if (key === "" || value === undefined || (keep !== undefined && !keep(key))) continue;
    putOwn(out, key, copyValue(value));
  }
  return out;
}

/** The cleaned map, or undefined when it has no key. */
export function propsOrUndefined(map: unknown): PropertyMap | undefined {
  const out = clonePropertyMap(map);
  return Object.keys(out).length > 0 ? out : undefined;
}

function dateParts(value: unknown): [unknown, unknown, unknown] | undefined {
  if (!isPlainMap(value) || typeof value["start"] !== "string") return undefined;
  return [value["start"], value["end"], value["zone"]];
}

/** Identical values, lists equal item by item as texts, or dates with equal start, end and zone. */
export function propertyValuesEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) && Array.isArray(b)) {
    return a.length === b.length && a.every((item, i) => String(item) === String(b[i]));
  }
  const da = dateParts(a);
  const db = dateParts(b);
  return da !== undefined && db !== undefined && da[0] === db[0] && da[1] === db[1] && da[2] === db[2];
}

const collator = new Intl.Collator("en", { sensitivity: "base" });

/** Keys in an English base-letter order (case and accents ignored), then by code units. */
export function comparePropertyKeys(a: string, b: string): number {
  return collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
}

/** The cleaned map as one JSON text: keys in `comparePropertyKeys` order, values canonical. */
export function canonicalPropertiesJson(map: unknown): string {
  const clean = clonePropertyMap(map);
  const keys = Object.keys(clean).sort(comparePropertyKeys);
  return "{" + keys.map((key) => JSON.stringify(key) + ":" + canonicalJson(clean[key])).join(",") + "}";
}

export function mapsEqual(a: unknown, b: unknown): boolean {
  return canonicalPropertiesJson(a) === canonicalPropertiesJson(b);
}

/** Like `mapsEqual`, an absent map counting as an empty one. */
export function samePropertyMaps(a: unknown, b: unknown): boolean {
  return mapsEqual(a ?? {}, b ?? {});
}

export interface PropertiesMerge {
  properties: PropertyMap;
  overlapKeys: string[];
}

function sameSide(hasA: boolean, a: unknown, hasB: boolean, b: unknown): boolean {
  return hasA === hasB && (!hasA || canonicalJson(a) === canonicalJson(b));
}

/**
 * The three-way merge of property maps, key by key: what one side changed is taken; where
 * both changed differently mine stands and the key is an overlap, except that the links of a
 * relation column (`relations`: key -> multi) merge.
 */
export function mergeProperties3(base: unknown, mine: unknown, theirs: unknown, relations: ReadonlyMap<string, boolean> = new Map()): PropertiesMerge {
  const b = clonePropertyMap(base);
  const m = clonePropertyMap(mine);
  const t = clonePropertyMap(theirs);
  const has = (map: PropertyMap, key: string): boolean => Object.prototype.hasOwnProperty.call(map, key);
  const keys = new Set([...Object.keys(m), ...Object.keys(t), ...Object.keys(b)]);
  const out: PropertyMap = {};
  const overlap: string[] = [];
  for (const key of keys) {
    const [hb, hm, ht] = [has(b, key), has(m, key), has(t, key)];
    // An absent key reads as undefined, never as a member the map inherits.
    const [vb, vm, vt] = [hb ? b[key] : undefined, hm ? m[key] : undefined, ht ? t[key] : undefined];
    const mineChanged = !sameSide(hb, vb, hm, vm);
    const theirsChanged = !sameSide(hb, vb, ht, vt);
    if (!mineChanged) {
      if (theirsChanged ? ht : hb) putOwn(out, key, theirsChanged ? vt : vb);
      continue;
    }
    if (!theirsChanged || sameSide(hm, vm, ht, vt)) {
      if (hm) putOwn(out, key, vm);
      continue;
    }
    const multi = relations.get(key);
    const links = multi === undefined ? null : mergeRelationLinks(vb, vm, vt, multi);
    if (links === null) {
      overlap.push(key);
      if (hm) putOwn(out, key, vm);
      continue;
    }
    if (links.length > 0) putOwn(out, key, links);
    else if (hm) putOwn(out, key, vm);
    if (multi === false) {
      const kept = readRelationLinks(links).ids;
      const before = readRelationLinks(vb).ids;
      if (readRelationLinks(vt).ids.some((id) => !kept.includes(id) && !before.includes(id))) overlap.push(key);
    }
  }
  return { properties: out, overlapKeys: overlap.sort() };
}
