// Property maps: cleaning, comparing and the three-way merge. A map's keys come from people
// and from the wire, so every map made here is built by definition and read by own member.
//
// Pure; callable from any thread.

import { canonicalJson } from "../canonicalJson";
import { isPlainMap, putOwn } from "../engine/own";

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
export function clonePropertyMap(map: unknown): PropertyMap {
  const out: PropertyMap = {};
  if (!isPlainMap(map)) return out;
  for (const raw of Object.keys(map)) {
    const key = raw.trim();
    const value = map[raw];
    if (key === "" || value === undefined) continue;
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
