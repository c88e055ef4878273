// The one reader of a library definition text. Every device, the door and the import planner
// read definitions through it, so it never throws: a text that is not a definition reads as
// the empty one (Title, then Note) with the reason.
//
// Pure; callable from any thread.

import { hasOwnKey, isPlainMap, ownOf, putOwn } from "../engine/own";
import {
  BODY_KEY,
  FORMULA_VERSION,
  type LibraryDefinition,
  NOTE_PREVIEW_MAX_LINES,
  type PropertyConfig,
  type PropertyConfigs,
  type PurgedProperty,
  TITLE_KEY,
} from "../libraryDefinition";
import { cleanOptionColors } from "../optionColors";
import { cleanOptionNames } from "../optionNames";
import { asText } from "../text";
import { ARGS_DEPTH_MAX, deeperThan } from "../engine/jsonDepth";
import { cleanDecimalPlaces, cleanNumberAffix } from "./numberAffix";
import { cleanOptionIds, cleanOptions, cleanRetiredOptions } from "./optionIds";
import { enforcePropertyOrder } from "./propertyOrder";
import { propertySlot } from "./systemFields";
import { ensureYamlNames } from "./yamlNames";

export { parseDefinitionJson } from "./definitionJson";

export const NOT_JSON = "library definition must be JSON";
export const NO_PARSER_MESSAGE = "invalid library JSON";
export const INVALID_DEFINITION = "Invalid library definition";

export interface ParsedDefinition {
  ok: boolean;
  error?: string;
  definition: LibraryDefinition;
}

export function emptyDefinition(): LibraryDefinition {
  return { properties: enforcePropertyOrder({}), views: [] };
}

function trimmedText(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const text = value.trim();
  return text === "" ? undefined : text;
}

function member(map: Readonly<Record<string, unknown>>, key: string): unknown {
  return hasOwnKey(map, key) ? map[key] : undefined;
}

/** One column's settings as kept; unknown settings are dropped. */
export function parsePropertyConfig(raw: Readonly<Record<string, unknown>>): PropertyConfig {
  const out: PropertyConfig = {};
  const name = trimmedText(member(raw, "name"));
  if (name !== undefined) out.name = name;
  const yamlName = trimmedText(member(raw, "yamlName"));
  if (yamlName !== undefined) out.yamlName = yamlName;
  const history = member(raw, "yamlNameHistory");
  if (Array.isArray(history)) {
    const names = history.map((item) => trimmedText(item)).filter((item): item is string => item !== undefined);
    if (names.length > 0) out.yamlNameHistory = names;
  }
  const type = trimmedText(member(raw, "type"));
  if (type !== undefined) out.type = type;
  const relation = member(raw, "relation");
  if (isPlainMap(relation)) {
    const libraryId = trimmedText(member(relation, "libraryId"));
    if (libraryId !== undefined) {
      out.relation = { libraryId, multi: member(relation, "multi") !== false };
      const mirrorKey = trimmedText(member(relation, "mirrorKey"));
      if (mirrorKey !== undefined) out.relation.mirrorKey = mirrorKey;
    }
  }
  const rollup = member(raw, "rollup");
  if (isPlainMap(rollup)) {
    const text = (key: string): string => (typeof member(rollup, key) === "string" ? (member(rollup, key) as string).trim() : "");
    const kept = { relationKey: text("relationKey"), targetKey: text("targetKey"), agg: text("agg") };
    if (kept.relationKey !== "" || kept.targetKey !== "" || kept.agg !== "") out.rollup = kept;
  }
  const formula = member(raw, "formula");
  if (isPlainMap(formula)) {
    const v = member(formula, "v");
    out.formula = { v: typeof v === "number" && Number.isFinite(v) ? v : FORMULA_VERSION };
    const src = member(formula, "src");
    if (typeof src === "string" && src.trim() !== "") out.formula.src = src;
  }
  const format = trimmedText(member(raw, "format"));
  if (format !== undefined) out.format = format;
  const timeFormat = trimmedText(member(raw, "timeFormat"));
  if (timeFormat !== undefined) out.timeFormat = timeFormat;
  if (member(raw, "showInMyZone") === true) out.showInMyZone = true;
  if (member(raw, "separators") === true) out.separators = true;
  const places = cleanDecimalPlaces(member(raw, "decimalPlaces"));
  if (places !== undefined) out.decimalPlaces = places;
  const prefix = cleanNumberAffix(member(raw, "prefix"));
  if (prefix !== undefined) out.prefix = prefix;
  const suffix = cleanNumberAffix(member(raw, "suffix"));
  if (suffix !== undefined) out.suffix = suffix;
  const options = cleanOptions(member(raw, "options"));
  if (options !== undefined) out.options = options;
  const current = options ?? [];
  const colours = cleanOptionColors(member(raw, "optionColors"), current);
  if (colours !== undefined) out.optionColors = colours;
  const past = cleanOptionNames(member(raw, "optionNames"), current);
  if (past !== undefined) out.optionNames = past;
  const ids = cleanOptionIds(member(raw, "optionIds"), current);
  if (ids !== undefined) out.optionIds = ids;
  const retired = cleanRetiredOptions(member(raw, "retiredOptions"), ids);
  if (retired !== undefined) out.retiredOptions = retired;
  return out;
}

/** Column key -> config for every member of a map; a member that is not an object is an empty config. */
export function parseProperties(raw: unknown): PropertyConfigs {
  const out: PropertyConfigs = {};
  if (!isPlainMap(raw)) return out;
  for (const key of Object.keys(raw)) {
    const value = raw[key];
    putOwn(out, key, isPlainMap(value) ? parsePropertyConfig(value) : {});
  }
  return out;
}

function parsePurged(raw: unknown): Record<string, PurgedProperty> | undefined {
  if (!isPlainMap(raw)) return undefined;
  const out: Record<string, PurgedProperty> = {};
  for (const key of Object.keys(raw)) {
    const entry = raw[key];
    const at = isPlainMap(entry) ? member(entry, "purgedAt") : undefined;
    putOwn(out, key, { purgedAt: typeof at === "number" && Number.isFinite(at) ? at : 0 });
  }
  return Object.keys(out).length > 0 ? out : undefined;
}

function textList(raw: unknown): string[] | undefined {
  if (!Array.isArray(raw)) return undefined;
  return raw.map((item) => asText(item).trim()).filter((item) => item !== "");
}

/** A hide list: the title never hidden, each column once, spelled as its key. */
function cleanHideList(list: readonly string[] | undefined, properties: Readonly<PropertyConfigs>): string[] | undefined {
  if (list === undefined) return undefined;
  const keys = new Map<string, string>();
  for (const key of Object.keys(properties)) if (!keys.has(key.toLowerCase())) keys.set(key.toLowerCase(), key);
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of list) {
    const entry = raw.trim();
    const folded = entry.toLowerCase();
    if (entry === "" || folded === TITLE_KEY || seen.has(folded)) continue;
    seen.add(folded);
    out.push(keys.get(folded) ?? entry);
  }
  return out;
}

function purgedSet(definition: Pick<LibraryDefinition, "purgedProperties">): Set<string> {
  return new Set(Object.keys(definition.purgedProperties ?? {}).map((key) => key.toLowerCase()));
}

/** Orders, cleans and names the columns; the views list empty and no default view. */
export function normalizeLibraryDefinition(definition: LibraryDefinition): LibraryDefinition {
  const purged = purgedSet(definition);
  const keep = (key: string, config: PropertyConfig): boolean => key === TITLE_KEY || propertySlot(key, config) === "note" || !purged.has(key.toLowerCase());
  const ordered = enforcePropertyOrder(definition.properties);
  const properties: PropertyConfigs = {};
  for (const key of Object.keys(ordered)) if (keep(key, ordered[key] as PropertyConfig)) putOwn(properties, key, ordered[key] as PropertyConfig);
  const live = new Set(Object.keys(properties).map((key) => key.toLowerCase()));
  const out: LibraryDefinition = { ...definition, properties, views: [] };
  delete out.defaultViewId;
  if (definition.deletedProperties !== undefined) {
    const deleted: PropertyConfigs = {};
    for (const key of Object.keys(definition.deletedProperties)) {
      const config = definition.deletedProperties[key] as PropertyConfig;
      if (key === TITLE_KEY || propertySlot(key, config) === "note" || live.has(key.toLowerCase()) || purged.has(key.toLowerCase())) continue;
      putOwn(deleted, key, config);
    }
    out.deletedProperties = deleted;
  }
  const hidden = cleanHideList(definition.hiddenProperties, properties);
  if (hidden !== undefined) out.hiddenProperties = hidden;
  const cardHidden = cleanHideList(definition.cardHiddenProperties, properties);
  if (cardHidden !== undefined) out.cardHiddenProperties = cardHidden;
  return ensureYamlNames(out);
}

function buildDefinition(raw: Readonly<Record<string, unknown>>): LibraryDefinition {
  const properties = parseProperties(member(raw, "properties"));
  const definition: LibraryDefinition = { properties, views: [] };
  if (isPlainMap(member(raw, "deletedProperties"))) {
    const deleted = parseProperties(member(raw, "deletedProperties"));
    delete deleted[TITLE_KEY];
    definition.deletedProperties = deleted;
  }
  const purged = parsePurged(member(raw, "purgedProperties"));
  if (purged !== undefined) definition.purgedProperties = purged;
  for (const list of ["hiddenProperties", "cardHiddenProperties", "notePropertyOrder", "cardPropertyOrder"] as const) {
    const value = textList(member(raw, list));
    if (value !== undefined) definition[list] = value;
  }
  const lines = member(raw, "cardNotePreviewLines");
  if (typeof lines === "number" && Number.isInteger(lines) && lines >= 1 && lines <= NOTE_PREVIEW_MAX_LINES) definition.cardNotePreviewLines = lines;
  return normalizeLibraryDefinition(definition);
}

/** Reads a definition text; never throws. */
export function parseDatabaseContent(content: unknown): ParsedDefinition {
  const text = typeof content === "string" ? content.trim() : "";
  if (!text.startsWith("{")) return { ok: false, error: NOT_JSON, definition: emptyDefinition() };
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch (error) {
    const message = error instanceof Error && error.message !== "" ? error.message : NO_PARSER_MESSAGE;
    return { ok: false, error: message, definition: emptyDefinition() };
  }
  try {
    if (!isPlainMap(raw) || deeperThan(raw, ARGS_DEPTH_MAX)) throw new Error(INVALID_DEFINITION);
    return { ok: true, definition: buildDefinition(raw) };
  } catch {
    return { ok: false, error: INVALID_DEFINITION, definition: emptyDefinition() };
  }
}

/** The definition's column config by key, live first, then deleted. */
export function columnOf(definition: Pick<LibraryDefinition, "properties" | "deletedProperties">, key: string): PropertyConfig | undefined {
  return ownOf(definition.properties, key) ?? ownOf(definition.deletedProperties, key);
}

export { BODY_KEY, TITLE_KEY };
