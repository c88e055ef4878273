// Option ids: a select option keeps one id through renames, so that values stored as ids
// follow the option. Ids are minted from a seed (library, column, name), so two devices that
// add the same option name mint the same id; an id no option holds is retired under its last
// name and is taken back when an option of that name returns.
//
// Pure; callable from any thread.

import { canonicalJson } from "../canonicalJson";
import { hasOwnKey, isPlainMap, ownOf, putOwn } from "../engine/own";
import { ID_EPOCH_MS, idFromSeed } from "../ids";
import type { PropertyConfig } from "../libraryDefinition";
import { optionNamed } from "../optionNames";
import { asText } from "../text";
import { parseDefinitionJson } from "./definitionJson";
import { typeWord } from "./systemFields";

const OPTION_ID = /^o:[0-9A-HJKMNP-TV-Z]{26}$/;
/** Salts tried when minting before the column is taken as it is (ids clash once in 2^86). */
const MINT_SALT_MAX = 64;

export function isOptionId(value: unknown): value is string {
  return typeof value === "string" && OPTION_ID.test(value);
}

/** A column's option names: texts trimmed, other values as text, empty ones and repeats dropped. */
export function cleanOptions(raw: unknown): string[] | undefined {
  if (!Array.isArray(raw)) return undefined;
  const out: string[] = [];
  const seen = new Set<string>();
  for (const item of raw) {
    const name = asText(item).trim();
    if (name === "" || seen.has(name)) continue;
    seen.add(name);
    out.push(name);
  }
  return out;
}

/** Option -> id for current options, each id once; undefined when none. */
export function cleanOptionIds(raw: unknown, options: readonly string[]): Record<string, string> | undefined {
  if (!isPlainMap(raw)) return undefined;
  const out: Record<string, string> = {};
  const used = new Set<string>();
  for (const option of options) {
    const id = hasOwnKey(raw, option) ? raw[option] : undefined;
    if (!isOptionId(id) || used.has(id)) continue;
    used.add(id);
    putOwn(out, option, id);
  }
  return used.size > 0 ? out : undefined;
}

/** Retired id -> last name (ids in order), for ids no current option holds; undefined when none. */
export function cleanRetiredOptions(raw: unknown, optionIds: Readonly<Record<string, string>> | undefined): Record<string, string> | undefined {
  if (!isPlainMap(raw)) return undefined;
  const live = new Set(optionIds === undefined ? [] : Object.values(optionIds));
  const out: Record<string, string> = {};
  let any = false;
  for (const id of Object.keys(raw).sort()) {
    const name = raw[id];
    if (!isOptionId(id) || live.has(id) || typeof name !== "string") continue;
    putOwn(out, id, name.trim());
    any = true;
  }
  return any ? out : undefined;
}

function stringMap(raw: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (!isPlainMap(raw)) return out;
  for (const key of Object.keys(raw)) if (typeof raw[key] === "string") putOwn(out, key, raw[key] as string);
  return out;
}

/** The option id of a new option name. */
export function mintOptionId(libraryId: string, key: string, name: string, salt: number): string {
  return "o:" + idFromSeed(JSON.stringify(["option", libraryId, key, name.trim().toLowerCase(), salt]), ID_EPOCH_MS);
}

/**
 * A column's `optionIds` and `retiredOptions` after its options changed from the previous
 * column's; null when the column already holds exactly these.
 */
export function columnTable(
  column: Readonly<Record<string, unknown>>,
  previous: Readonly<Record<string, unknown>> | undefined,
  libraryId: string,
  key: string,
): { optionIds?: Record<string, string>; retiredOptions?: Record<string, string> } | null {
  const options = cleanOptions(column["options"]) ?? [];
  const given = stringMap(column["optionIds"]);
  const before = stringMap(previous?.["optionIds"]);
  const retiredGiven = stringMap(column["retiredOptions"]);
  const retired = stringMap(previous?.["retiredOptions"]);
  for (const id of Object.keys(retiredGiven)) putOwn(retired, id, retiredGiven[id] as string);
  const known = new Set<string>([...Object.values(given), ...Object.values(before), ...Object.keys(retired)]);
  // Retired ids by the folded name they retired under, smallest first.
  const retiredByName = new Map<string, string[]>();
  for (const rid of Object.keys(retired).sort()) {
    if (!isOptionId(rid)) continue;
    const folded = (retired[rid] as string).trim().toLowerCase();
    const list = retiredByName.get(folded);
    if (list === undefined) retiredByName.set(folded, [rid]);
    else list.push(rid);
  }
  const ids: Record<string, string> = {};
  const held = new Set<string>();
  for (const name of options) {
    let id: string | undefined;
    for (const candidate of [ownOf(given, name), ownOf(before, name)]) {
      if (id === undefined && isOptionId(candidate) && !held.has(candidate)) id = candidate;
    }
    if (id === undefined) id = (retiredByName.get(name.toLowerCase()) ?? []).find((rid) => !held.has(rid));
    for (let salt = 0; id === undefined && salt < MINT_SALT_MAX; salt++) {
      const minted = mintOptionId(libraryId, key, name, salt);
      if (!known.has(minted) && !held.has(minted)) id = minted;
    }
    if (id === undefined) continue;
    held.add(id);
    known.add(id);
    putOwn(ids, name, id);
  }
  const nextRetired: Record<string, string> = {};
  for (const id of Object.keys(retired)) if (!held.has(id) && isOptionId(id)) putOwn(nextRetired, id, retired[id] as string);
  for (const map of [before, given]) {
    for (const name of Object.keys(map)) {
      const id = map[name] as string;
      if (isOptionId(id) && !held.has(id) && !hasOwnKey(nextRetired, id)) putOwn(nextRetired, id, name);
    }
  }
  const same = canonicalJson(ids) === canonicalJson(column["optionIds"] ?? {}) && canonicalJson(nextRetired) === canonicalJson(column["retiredOptions"] ?? {});
  if (same) return null;
  const out: { optionIds?: Record<string, string>; retiredOptions?: Record<string, string> } = {};
  if (Object.keys(ids).length > 0) out.optionIds = ids;
  if (Object.keys(nextRetired).length > 0) out.retiredOptions = nextRetired;
  return out;
}

function tierOf(definition: Record<string, unknown> | null, tier: string): Record<string, unknown> | undefined {
  const map = definition !== null && hasOwnKey(definition, tier) ? definition[tier] : undefined;
  return isPlainMap(map) ? map : undefined;
}

/**
 * The definition text with option ids given to every select option and retired ids kept, as a
 * folder mutation stores it; the same text when no column changed.
 */
export function withOptionIds(library: string, previous: string | undefined, libraryId: string): string {
  const definition = parseDefinitionJson(library);
  if (definition === null) return library;
  const before = parseDefinitionJson(previous);
  let changed = false;
  for (const tier of ["properties", "deletedProperties"]) {
    const columns = tierOf(definition, tier);
    if (columns === undefined) continue;
    for (const key of Object.keys(columns)) {
      const column = columns[key];
      if (!isPlainMap(column) || !Array.isArray(column["options"])) continue;
      const prior = ownOf(tierOf(before, "properties"), key) ?? ownOf(tierOf(before, "deletedProperties"), key);
      const priorColumn = isPlainMap(prior) ? prior : undefined;
      const table = columnTable(column, priorColumn, libraryId, key);
      if (table === null) continue;
      const next: Record<string, unknown> = {};
      for (const name of Object.keys(column)) if (name !== "optionIds" && name !== "retiredOptions") putOwn(next, name, column[name]);
      if (table.optionIds !== undefined) putOwn(next, "optionIds", table.optionIds);
      if (table.retiredOptions !== undefined) putOwn(next, "retiredOptions", table.retiredOptions);
      putOwn(columns, key, next);
      changed = true;
    }
  }
  return changed ? JSON.stringify(definition) : library;
}

function isSelect(column: Readonly<PropertyConfig> | undefined): boolean {
  const type = typeWord(column);
  return type === "select" || type === "multiselect";
}

function idToName(column: Readonly<PropertyConfig>): Map<string, string> {
  const out = new Map<string, string>();
  const retired = column.retiredOptions;
  if (retired !== undefined) for (const id of Object.keys(retired)) out.set(id, retired[id] as string);
  const ids = column.optionIds;
  if (ids !== undefined) for (const name of Object.keys(ids)) out.set(ids[name] as string, name);
  return out;
}

function mapText(value: string, one: (piece: string) => string): string {
  if (!value.includes(",")) return one(value);
  return value
    .split(",")
    .map((piece) => one(piece.trim()))
    .join(", ");
}

/** A stored select value with its ids as option names (retired ids by their last name). */
export function optionValueNamed(value: unknown, column: Readonly<PropertyConfig> | undefined): unknown {
  if (column === undefined || column.optionIds === undefined && column.retiredOptions === undefined) return value;
  const names = idToName(column);
  const one = (piece: string): string => (isOptionId(piece.trim()) ? (names.get(piece.trim()) ?? piece) : piece);
  if (typeof value === "string") {
    const pieces = value.split(",");
    return pieces.every((piece) => isOptionId(piece.trim())) ? (pieces.length === 1 ? one(value) : mapText(value, one)) : value;
  }
  if (Array.isArray(value)) return value.map((item: unknown) => (typeof item === "string" ? one(item) : item));
  return value;
}

/** A select value with option names as their ids; other texts as they are. */
export function optionValueAsId(value: unknown, column: Readonly<PropertyConfig> | undefined): unknown {
  const ids = column?.optionIds;
  if (ids === undefined) return value;
  const one = (piece: string): string => ownOf(ids, piece.trim()) ?? piece;
  if (typeof value === "string") return one(value);
  if (Array.isArray(value)) return value.map((item: unknown) => (typeof item === "string" ? one(item) : item));
  return value;
}

/** A value as a column stores it: a select column's option names as ids; other columns' values as they are. */
export function columnValueAsId(value: unknown, column: Readonly<PropertyConfig> | undefined): unknown {
  return isSelect(column) ? optionValueAsId(value, column) : value;
}

/** The map with every select column's option names stored as ids. */
export function propertiesAsOptionIds(map: Readonly<Record<string, unknown>>, columns: Readonly<Record<string, PropertyConfig>>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(map)) putOwn(out, key, columnValueAsId(map[key], ownOf(columns, key)));
  return out;
}

/** A stored select value as the options it names now: ids as names, past names as current ones. */
export function spelledNow(stored: unknown, column: Readonly<PropertyConfig> | undefined): unknown {
  if (column === undefined || !isSelect(column)) return stored;
  const names = idToName(column);
  const options = column.options ?? [];
  const one = (piece: string): string => {
    const named = isOptionId(piece.trim()) ? (names.get(piece.trim()) ?? piece) : piece;
    return optionNamed(named, options, column.optionNames) ?? named;
  };
  if (typeof stored === "string") return typeWord(column) === "multiselect" ? mapText(stored, one) : one(stored);
  if (Array.isArray(stored)) return stored.map((item: unknown) => (typeof item === "string" ? one(item) : item));
  return stored;
}
