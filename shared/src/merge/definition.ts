// The three-way merge of a library definition text. Columns merge one by one (a column is
// compared by what it means, as the definition reader reads it), options of a select column
// merge option by option, and what is purged on any side stays purged.
//
// Pure; callable from any thread.

import { canonicalJson } from "../canonicalJson";
import { hasOwnKey, isPlainMap, putOwn } from "../engine/own";
import { parseDefinitionJson } from "../library/definitionJson";
import { parsePropertyConfig } from "../library/parseDefinition";
import { PROPERTY_SETTINGS } from "../libraryDefinition";
import { OPTION_SETTINGS, type OptionSettings, mergeOptions } from "./definitionOptions";

type Json = Record<string, unknown>;

export interface DefinitionMerge {
  library: string | undefined;
  adoptedKeys: string[];
  keptKeys: string[];
}

const KNOWN: ReadonlySet<string> = new Set(PROPERTY_SETTINGS);

function member(map: Json | undefined, key: string): unknown {
  return map !== undefined && hasOwnKey(map, key) ? map[key] : undefined;
}

function mapAt(map: Json | undefined, key: string): Json {
  const value = member(map, key);
  return isPlainMap(value) ? value : {};
}

// A merge reads each stored column several times (its meaning against both other sides, its
// option settings); each reading is kept per stored object so that a column of thousands of
// options is parsed and written out once per side.
const parsedOf = new WeakMap<object, Json>();
const meaningOf = new WeakMap<object, { full: string; bare: () => string; derivedYaml: boolean }>();
const optionsOf = new WeakMap<object, string>();
const EMPTY: Json = Object.freeze({}) as Json;

function parsedConfig(stored: unknown): Json {
  const raw = isPlainMap(stored) ? stored : EMPTY;
  let parsed = parsedOf.get(raw);
  if (parsed === undefined) parsedOf.set(raw, (parsed = parsePropertyConfig(raw) as Json));
  return parsed;
}

/** What a stored column means: its settings as read, unknown settings beside, nested maps joined. */
function meaning(stored: unknown): { full: string; bare: () => string; derivedYaml: boolean } {
  const raw = isPlainMap(stored) ? stored : EMPTY;
  const known = meaningOf.get(raw);
  if (known !== undefined) return known;
  const parsed = parsedConfig(raw);
  const value: Json = {};
  for (const key of Object.keys(raw)) if (!KNOWN.has(key)) putOwn(value, key, raw[key]);
  for (const key of Object.keys(parsed)) {
    const read = parsed[key];
    const kept = raw[key];
    if (isPlainMap(read) && isPlainMap(kept)) {
      const joined: Json = {};
      for (const inner of Object.keys(kept)) putOwn(joined, inner, kept[inner]);
      for (const inner of Object.keys(read)) putOwn(joined, inner, read[inner]);
      putOwn(value, key, joined);
    } else putOwn(value, key, read);
  }
  let bare: string | undefined;
  const out = {
    full: canonicalJson(value),
    bare: (): string => {
      if (bare === undefined) {
        delete value["yamlName"];
        delete value["yamlNameHistory"];
        bare = canonicalJson(value);
      }
      return bare;
    },
    derivedYaml: !hasOwnKey(raw, "yamlName"),
  };
  meaningOf.set(raw, out);
  return out;
}

/** Two stored columns mean the same; a side whose YAML name is derived compares without it. */
function sameMeaning(a: unknown, b: unknown): boolean {
  const [ma, mb] = [meaning(a), meaning(b)];
  return ma.derivedYaml || mb.derivedYaml ? ma.bare() === mb.bare() : ma.full === mb.full;
}

function optionsKey(config: unknown): string {
  const raw = isPlainMap(config) ? config : EMPTY;
  let key = optionsOf.get(raw);
  if (key === undefined) {
    // The reader builds every option map in the order of the options list (retired ids sorted),
    // so equal settings write equal texts without sorting keys.
    const parsed = parsedConfig(raw);
    const out: Json = {};
    for (const name of OPTION_SETTINGS) out[name] = name === "options" ? (parsed[name] ?? []) : parsed[name];
    optionsOf.set(raw, (key = JSON.stringify(out)));
  }
  return key;
}

function same(a: unknown, b: unknown): boolean {
  return canonicalJson(a ?? null) === canonicalJson(b ?? null);
}

/** One column's settings when both sides changed it. */
function mergeSettings(base: Json, mine: Json, theirs: Json): { config: Json; adopted: boolean; kept: boolean } {
  const mineOptions = optionsKey(mine) !== optionsKey(base);
  const theirsOptions = optionsKey(theirs) !== optionsKey(base);
  const both = mineOptions && theirsOptions;
  const out: Json = {};
  let adopted = false;
  let kept = false;
  const keys = new Set([...Object.keys(mine), ...Object.keys(theirs), ...Object.keys(base)]);
  for (const key of keys) {
    if (both && (OPTION_SETTINGS as readonly string[]).includes(key)) continue;
    const [b, m, t] = [member(base, key), member(mine, key), member(theirs, key)];
    let value: unknown;
    if (same(m, t)) value = m;
    else if (same(m, b)) {
      value = t;
      adopted = true;
    } else {
      value = m;
      kept = true;
    }
    if (value !== undefined) putOwn(out, key, value);
  }
  if (both) {
    const read = (config: Json): OptionSettings => parsedConfig(config);
    const merged = mergeOptions(read(base), read(mine), read(theirs)) as Json;
    for (const key of OPTION_SETTINGS) if (merged[key] !== undefined) putOwn(out, key, merged[key]);
    const result = optionsKey(merged);
    if (optionsKey(mine) !== result) adopted = true;
    if (optionsKey(theirs) !== result) kept = true;
  }
  return { config: out, adopted, kept };
}

/** One tier (live or deleted columns), column by column. */
function mergeTier(base: Json, mine: Json, theirs: Json, adopted: Set<string>, kept: Set<string>): Json {
  const out: Json = {};
  const keys = [...Object.keys(mine), ...Object.keys(theirs).filter((key) => !hasOwnKey(mine, key)), ...Object.keys(base).filter((key) => !hasOwnKey(mine, key) && !hasOwnKey(theirs, key))];
  for (const key of keys) {
    const [hb, hm, ht] = [hasOwnKey(base, key), hasOwnKey(mine, key), hasOwnKey(theirs, key)];
    const mineChanged = hb !== hm || (hb && !sameMeaning(base[key], mine[key]));
    const theirsChanged = hb !== ht || (hb && !sameMeaning(base[key], theirs[key]));
    if (!mineChanged && !theirsChanged) {
      if (hm) putOwn(out, key, mine[key]);
    } else if (!theirsChanged) {
      if (hm) putOwn(out, key, mine[key]);
      kept.add(key);
    } else if (!mineChanged) {
      if (ht) putOwn(out, key, theirs[key]);
      adopted.add(key);
    } else if (hb && hm && ht) {
      const asMap = (value: unknown): Json => (isPlainMap(value) ? value : {});
      const merged = mergeSettings(asMap(base[key]), asMap(mine[key]), asMap(theirs[key]));
      putOwn(out, key, merged.config);
      if (merged.adopted) adopted.add(key);
      if (merged.kept) kept.add(key);
    } else if (hm) {
      putOwn(out, key, mine[key]);
      kept.add(key);
    } else if (ht) {
      putOwn(out, key, theirs[key]);
      adopted.add(key);
    }
  }
  return out;
}

/** The full merge of three parsed definitions. */
export function mergeDefinition3(base: Json, mine: Json, theirs: Json): { definition: Json; adoptedKeys: string[]; keptKeys: string[] } {
  const adopted = new Set<string>();
  const kept = new Set<string>();
  const properties = mergeTier(mapAt(base, "properties"), mapAt(mine, "properties"), mapAt(theirs, "properties"), adopted, kept);
  const deleted = mergeTier(mapAt(base, "deletedProperties"), mapAt(mine, "deletedProperties"), mapAt(theirs, "deletedProperties"), adopted, kept);
  const purged: Json = {};
  for (const side of [mine, theirs, base]) {
    const map = mapAt(side, "purgedProperties");
    for (const key of Object.keys(map)) {
      const at = member(isPlainMap(map[key]) ? (map[key] as Json) : undefined, "purgedAt");
      const time = typeof at === "number" && Number.isFinite(at) ? at : 0;
      const held = member(purged[key] as Json | undefined, "purgedAt");
      if (!hasOwnKey(purged, key) || time < (held as number)) putOwn(purged, key, { purgedAt: time });
    }
  }
  const gone = new Set(Object.keys(purged).map((key) => key.toLowerCase()));
  const live = new Set<string>();
  for (const key of Object.keys(properties)) {
    if (gone.has(key.toLowerCase()) && key !== "record.title" && key !== "record.body") delete properties[key];
    else live.add(key);
  }
  for (const key of Object.keys(deleted)) if (gone.has(key.toLowerCase()) || live.has(key)) delete deleted[key];
  const result: Json = {};
  const keys = new Set([...Object.keys(mine), ...Object.keys(theirs), ...Object.keys(base)]);
  for (const key of [...keys].sort()) {
    if (key === "properties") putOwn(result, key, properties);
    else if (key === "deletedProperties") {
      if (Object.keys(deleted).length > 0) putOwn(result, key, deleted);
    } else if (key === "purgedProperties") {
      if (Object.keys(purged).length > 0) putOwn(result, key, purged);
    } else {
      const [b, m, t] = [member(base, key), member(mine, key), member(theirs, key)];
      const value = same(m, t) ? m : same(m, b) ? t : m;
      if (value !== undefined) putOwn(result, key, value);
    }
  }
  const answer = (set: Set<string>): string[] => [...set].filter((key) => !gone.has(key.toLowerCase())).sort();
  return { definition: result, adoptedKeys: answer(adopted), keptKeys: answer(kept) };
}

function comparable(text: string | undefined, parsed: Json | null): string {
  return parsed === null ? "text:" + String(text) : "json:" + canonicalJson(parsed);
}

/** The merge of three stored definition texts, with the column keys taken from theirs and kept of mine. */
export function mergeDefinitionStrings(base: string | undefined, mine: string | undefined, theirs: string | undefined): DefinitionMerge {
  const [b, m, t] = [parseDefinitionJson(base), parseDefinitionJson(mine), parseDefinitionJson(theirs)];
  const [kb, km, kt] = [comparable(base, b), comparable(mine, m), comparable(theirs, t)];
  if (m === null || t === null) return { library: km !== kb ? mine : theirs, adoptedKeys: [], keptKeys: [] };
  const full = mergeDefinition3(b ?? { properties: {} }, m, t);
  const library = km === kb ? theirs : kt === kb ? mine : JSON.stringify(full.definition);
  return { library, adoptedKeys: full.adoptedKeys, keptKeys: full.keptKeys };
}


