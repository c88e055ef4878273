// Readers of mutation arguments shared by every mutator: property maps, the type hints of
// free-form properties, and the scalar three-way pick.
//
// Pure; callable from any thread.

import { equalValue } from "../canonicalJson";
import { isPlainMap, putOwn } from "../engine/own";
import { isPropertyValue } from "../propertyValue";

export const BAD_ARGS = "bad_args";

/** Why a value is not a property map ("property __proto__", "property " and the key); null when it is one. */
export function propertyMapProblem(value: unknown): string | null {
  if (!isPlainMap(value)) return "properties";
  for (const key of Object.keys(value)) {
    if (key.trim() === "__proto__") return "property __proto__";
    const item = value[key];
    if (item !== undefined && !isPropertyValue(item)) return "property " + key;
  }
  return null;
}

export function isPropertyMap(value: unknown): value is Record<string, unknown> {
  return propertyMapProblem(value) === null;
}

export const FREEFORM_TYPES = ["text", "number", "checkbox", "date", "select", "multiselect", "url", "email", "phone"] as const;
export type FreeformType = (typeof FREEFORM_TYPES)[number];

export interface TypeHint {
  type: FreeformType;
  options?: string[];
}

export type TypeHintReading = { ok: true; hint: TypeHint } | { ok: false; error: "invalid type hint" | "invalid options" };

/** A free-form property's type hint; options are kept for select kinds only, each once ignoring case. */
export function readTypeHint(raw: unknown): TypeHintReading {
  if (!isPlainMap(raw) || typeof raw["type"] !== "string") return { ok: false, error: "invalid type hint" };
  const type = raw["type"].trim().toLowerCase();
  if (!(FREEFORM_TYPES as readonly string[]).includes(type)) return { ok: false, error: "invalid type hint" };
  const hint: TypeHint = { type: type as FreeformType };
  const options = raw["options"];
  if (options === undefined || (type !== "select" && type !== "multiselect")) return { ok: true, hint };
  if (!Array.isArray(options) || !options.every((item) => typeof item === "string")) return { ok: false, error: "invalid options" };
  const seen = new Set<string>();
  hint.options = [];
  for (const item of options as string[]) {
    const name = item.trim();
    if (name === "" || seen.has(name.toLowerCase())) continue;
    seen.add(name.toLowerCase());
    hint.options.push(name);
  }
  return { ok: true, hint };
}

/** The shelf settings' `propertyTypes` read by own member: each good hint kept, built by definition. */
export function readPropertyTypes(raw: unknown): Record<string, TypeHint> {
  const out: Record<string, TypeHint> = {};
  if (!isPlainMap(raw)) return out;
  for (const name of Object.keys(raw)) {
    const reading = readTypeHint(raw[name]);
    if (reading.ok) putOwn(out, name, reading.hint);
  }
  return out;
}

/**
 * The three-way pick of one value, compared as JSON with undefined as null: mine when mine
 * changed it, else theirs when theirs did, else mine (theirs when mine is undefined).
 */
export function pickScalar<T>(base: T, mine: T, theirs: T): T {
  if (!equalValue(mine, base)) return mine;
  if (!equalValue(theirs, base)) return theirs;
  return mine === undefined ? theirs : mine;
}
