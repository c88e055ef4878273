// What a property value may be: null, a text, a boolean, a finite number, a list of texts, or a
// stored date.
//
// Pure; callable from any thread.

import { isPlainMap } from "./engine/own";

export interface StoredDate {
  start: string;
  end?: string;
  zone?: string;
}

const DATE_KEYS: ReadonlySet<string> = new Set(["start", "end", "zone"]);

/** {start, end?, zone?} with texts and no other key. */
export function isStoredDate(value: unknown): value is StoredDate {
  if (!isPlainMap(value) || typeof value["start"] !== "string") return false;
  for (const key of Object.keys(value)) if (!DATE_KEYS.has(key)) return false;
  const end = value["end"];
  const zone = value["zone"];
  return (end === undefined || typeof end === "string") && (zone === undefined || typeof zone === "string");
}

export function isPropertyValue(value: unknown): boolean {
  if (value === null || typeof value === "string" || typeof value === "boolean") return true;
  if (typeof value === "number") return Number.isFinite(value);
  if (Array.isArray(value)) return value.every((item) => typeof item === "string");
  return isStoredDate(value);
}

/** Undefined, null, a blank text or an empty list. */
export function isEmptyPropertyValue(value: unknown): boolean {
  if (value === undefined || value === null) return true;
  if (typeof value === "string") return value.trim() === "";
  return Array.isArray(value) && value.length === 0;
}
