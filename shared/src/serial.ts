// ID numbers of a library's ID column (type "serial"): each library and column has a counter
// row holding the highest number given and the ranges below it never given, so a number once
// given is never given again, even after its note is deleted.
//
// Pure; callable from any thread.

import { isPlainMap } from "./engine/own";
import { ROW_ID_MAX_BYTES } from "./engine/model";
import { parseDefinitionJson } from "./library/definitionJson";
import { utf8Bytes } from "./utf8";

export const SERIAL_TYPE = "serial";
/** Rows one numbering slice takes. */
export const SERIAL_SLICE_MAX = 1_000;
/**
 * Holes one counter keeps. Sparse imported numbers could otherwise grow a counter past the
 * row values cap, after which every later note of the library would be refused; past this
 * many the lowest hole is dropped and its numbers count as given.
 */
export const SERIAL_HOLES_MAX = 4_096;

export type Hole = [lo: number, hi: number];

export interface Counter {
  last: number;
  holes: Hole[];
}

/** The counter row's id for a library's column. */
export function serialCounterKey(libraryId: string, key: string): string {
  return libraryId + "#" + key;
}

/** The key of a note's mark for a library's column in its `serials` record. */
export const serialMark: (libraryId: string, key: string) => string = serialCounterKey;

/** A number an ID column may hold: a safe whole number of 1 or more; else none. */
export function serialValue(value: unknown): number | undefined {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 1 ? value : undefined;
}

/**
 * The ID columns of a library's definition text. A column whose counter id would pass the
 * row id limit (an old key written before keys were capped) is left out: numbering it would
 * refuse every note write of the library.
 */
export function serialKeysOf(library: unknown, libraryId: string): string[] {
  if (typeof library !== "string") return [];
  const cacheKey = libraryId + "\u0000" + library;
  const known = serialKeysByText.get(cacheKey);
  if (known !== undefined) return known;
  const keys = readSerialKeys(library, libraryId);
  serialKeysByText.set(cacheKey, keys);
  if (serialKeysByText.size > SERIAL_KEYS_KEPT) serialKeysByText.delete(serialKeysByText.keys().next().value as string);
  return keys;
}

// Every note write in a library asks its ID columns; the answer is the same for the same text.
const SERIAL_KEYS_KEPT = 16;
const serialKeysByText = new Map<string, string[]>();

function readSerialKeys(library: string, libraryId: string): string[] {
  const raw = parseDefinitionJson(library);
  const properties = raw === null ? undefined : raw["properties"];
  if (!isPlainMap(properties)) return [];
  const out: string[] = [];
  for (const key of Object.keys(properties)) {
    const column = properties[key];
    if (!isPlainMap(column) || typeof column["type"] !== "string" || column["type"].trim().toLowerCase() !== SERIAL_TYPE) continue;
    if (utf8Bytes(serialCounterKey(libraryId, key)) > ROW_ID_MAX_BYTES) continue;
    out.push(key);
  }
  return out.sort();
}

/** A counter from its row's values; a missing or malformed one starts at 0 with no holes. */
export function counterOf(values: Readonly<Record<string, unknown>> | undefined): Counter {
  const last = serialValue(values?.["last"]) ?? 0;
  const holes: Hole[] = [];
  const raw = values?.["holes"];
  if (Array.isArray(raw)) {
    for (const item of raw) {
      if (!Array.isArray(item) || item.length !== 2) continue;
      const lo = serialValue(item[0]);
      const hi = serialValue(item[1]);
      if (lo !== undefined && hi !== undefined && lo <= hi && hi < last) holes.push([lo, hi]);
    }
  }
  holes.sort((a, b) => a[0] - b[0]);
  return { last, holes };
}

/** Whether no note holds the number: above `last`, or inside a hole. */
export function unheld(counter: Counter, n: number): boolean {
  return n > counter.last || counter.holes.some(([lo, hi]) => n >= lo && n <= hi);
}

/** The counter with n given: above `last` the skipped range becomes a hole; inside a hole the hole splits. */
export function give(counter: Counter, n: number): Counter {
  let holes = counter.holes;
  let last = counter.last;
  if (n > last) {
    if (n - 1 >= last + 1) holes = [...holes, [last + 1, n - 1]];
    last = n;
  } else {
    const at = holes.findIndex(([lo, hi]) => n >= lo && n <= hi);
    if (at < 0) return counter;
    const [lo, hi] = holes[at] as Hole;
    const split: Hole[] = [];
    if (lo <= n - 1) split.push([lo, n - 1]);
    if (n + 1 <= hi) split.push([n + 1, hi]);
    holes = [...holes.slice(0, at), ...split, ...holes.slice(at + 1)];
  }
  if (holes.length > SERIAL_HOLES_MAX) holes = holes.slice(holes.length - SERIAL_HOLES_MAX);
  return { last, holes };
}

/** Holes wholly at or below n dropped, and a hole reaching past n starting at n + 1. */
export function serialHolesAbove(holes: readonly Hole[], n: number): Hole[] {
  const out: Hole[] = [];
  for (const [lo, hi] of holes) {
    if (hi <= n) continue;
    out.push([Math.max(lo, n + 1), hi]);
  }
  return out;
}

/** A counter's row values: `holes` omitted when empty. */
export function counterValues(counter: Counter): Record<string, unknown> {
  return counter.holes.length === 0 ? { last: counter.last } : { last: counter.last, holes: counter.holes.map(([lo, hi]) => [lo, hi]) };
}
