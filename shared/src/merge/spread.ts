// Spreads (arrangements of tiles on a folder's page): read loosely, patched, compared by the
// workspace guard and merged three ways. A tile one side removed while the other still holds
// it survives: losing someone's arrangement is worse than keeping a tile.
//
// Pure; callable from any thread.

import { canonicalJson } from "../canonicalJson";
import { hasOwnKey, isPlainMap, putOwn } from "../engine/own";
import { parseJsonObjectText } from "../library/definitionJson";
import { folderKey } from "../records";

export const SPREAD_TILE_SETTING_KEYS = ["width", "frame", "scale", "hidden", "rank", "view", "feature", "of", "title", "group", "in"] as const;
export type SpreadTileSetting = (typeof SPREAD_TILE_SETTING_KEYS)[number];
export const SPREAD_ROOT_KEY = "root";

export interface SpreadTile {
  id: string;
  [setting: string]: unknown;
}

export interface SpreadScopeRule {
  library: string;
  relation: string;
}

export interface SpreadConfig {
  tiles: SpreadTile[];
  pick?: { library: string };
  scope?: SpreadScopeRule[];
}

export interface SpreadPatch {
  tiles?: Map<string, Map<SpreadTileSetting, unknown>>;
  pick?: { library: string } | null;
  scope?: Map<string, string | null>;
}

const SETTINGS: ReadonlySet<string> = new Set(SPREAD_TILE_SETTING_KEYS);

/** The id of a folder's spread: "spread:" and its folder key, "root" for the shelf's root. */
export function spreadIdOf(folderId: string | null | undefined): string {
  const key = folderKey(folderId);
  return "spread:" + (key === "" ? SPREAD_ROOT_KEY : key);
}

function blankText(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const text = value.trim();
  return text === "" ? undefined : text;
}

function tileOf(id: string, settings: Readonly<Record<string, unknown>>): SpreadTile {
  const tile = { id } as SpreadTile;
  for (const key of SPREAD_TILE_SETTING_KEYS) if (hasOwnKey(settings, key) && settings[key] !== undefined) tile[key] = settings[key];
  return tile;
}

/** A spread config text read leniently: whatever cannot be read is left out. */
export function parseSpreadConfigLoose(text: unknown): SpreadConfig {
  const raw = parseJsonObjectText(text);
  const out: SpreadConfig = { tiles: [] };
  if (raw === null) return out;
  const seen = new Set<string>();
  const tiles = hasOwnKey(raw, "tiles") ? raw["tiles"] : undefined;
  if (Array.isArray(tiles)) {
    for (const item of tiles) {
      if (!isPlainMap(item)) continue;
      const id = blankText(item["id"]);
      if (id === undefined || seen.has(id)) continue;
      seen.add(id);
      out.tiles.push(tileOf(id, item));
    }
  }
  const pick = hasOwnKey(raw, "pick") ? raw["pick"] : undefined;
  const library = isPlainMap(pick) ? blankText(pick["library"]) : undefined;
  if (library !== undefined) out.pick = { library };
  const scope = hasOwnKey(raw, "scope") ? raw["scope"] : undefined;
  if (Array.isArray(scope)) {
    const rules: SpreadScopeRule[] = [];
    for (const item of scope) {
      if (!isPlainMap(item)) continue;
      const [lib, relation] = [blankText(item["library"]), blankText(item["relation"])];
      if (lib !== undefined && relation !== undefined && !rules.some((rule) => rule.library === lib)) rules.push({ library: lib, relation });
    }
    if (rules.length > 0) out.scope = rules;
  }
  return out;
}

export function stringifySpreadConfigLoose(config: SpreadConfig): string {
  const out: Record<string, unknown> = { tiles: config.tiles.map((tile) => tileOf(tile.id, tile)) };
  if (config.pick !== undefined) out["pick"] = { library: config.pick.library };
  if (config.scope !== undefined && config.scope.length > 0) out["scope"] = config.scope.map((rule) => ({ library: rule.library, relation: rule.relation }));
  return JSON.stringify(out);
}

/** A spread patch as sent, or null when any part of it is not one. */
export function normalizeSpreadPatch(raw: unknown): SpreadPatch | null {
  if (!isPlainMap(raw)) return null;
  const out: SpreadPatch = {};
  if (hasOwnKey(raw, "tiles")) {
    const tiles = raw["tiles"];
    if (!isPlainMap(tiles)) return null;
    out.tiles = new Map();
    for (const rawId of Object.keys(tiles)) {
      const id = rawId.trim();
      const settings = tiles[rawId];
      if (id === "" || !isPlainMap(settings)) return null;
      const patch = new Map<SpreadTileSetting, unknown>();
      for (const key of Object.keys(settings)) {
        if (!SETTINGS.has(key)) return null;
        if (settings[key] !== undefined) patch.set(key as SpreadTileSetting, settings[key]);
      }
      out.tiles.set(id, patch);
    }
  }
  if (hasOwnKey(raw, "pick")) {
    const pick = raw["pick"];
    if (pick === null) out.pick = null;
    else {
      const library = isPlainMap(pick) ? blankText(pick["library"]) : undefined;
      if (library === undefined) return null;
      out.pick = { library };
    }
  }
  if (hasOwnKey(raw, "scope")) {
    const scope = raw["scope"];
    if (!isPlainMap(scope)) return null;
    out.scope = new Map();
    for (const rawLibrary of Object.keys(scope)) {
      const library = rawLibrary.trim();
      const relation = scope[rawLibrary];
      if (library === "") return null;
      if (relation === null) out.scope.set(library, null);
      else {
        const text = blankText(relation);
        if (text === undefined) return null;
        out.scope.set(library, text);
      }
    }
  }
  return out;
}

/** Tiles by numeric rank, tiles without one last, ties by their place. */
export function sortTiles(tiles: readonly SpreadTile[]): SpreadTile[] {
  const rankOf = (tile: SpreadTile): number => (typeof tile["rank"] === "number" && Number.isFinite(tile["rank"]) ? tile["rank"] : Number.POSITIVE_INFINITY);
  return tiles
    .map((tile, place) => ({ tile, place, rank: rankOf(tile) }))
    .sort((a, b) => (a.rank === b.rank ? a.place - b.place : a.rank < b.rank ? -1 : 1))
    .map((item) => item.tile);
}

export function applySpreadPatch(config: SpreadConfig, patch: SpreadPatch): SpreadConfig {
  const tiles = config.tiles.map((tile) => tileOf(tile.id, tile));
  for (const [id, settings] of patch.tiles ?? []) {
    let tile = tiles.find((item) => item.id === id);
    if (tile === undefined) tiles.push((tile = { id }));
    for (const [key, value] of settings) {
      if (value === null) delete tile[key];
      else tile[key] = value;
    }
  }
  const out: SpreadConfig = { tiles: sortTiles(tiles) };
  const pick = patch.pick === undefined ? config.pick : patch.pick;
  if (pick !== undefined && pick !== null) out.pick = { library: pick.library };
  const scope = (config.scope ?? []).map((rule) => ({ ...rule }));
  for (const [library, relation] of patch.scope ?? []) {
    const at = scope.findIndex((rule) => rule.library === library);
    if (relation === null) {
      if (at >= 0) scope.splice(at, 1);
    } else if (at >= 0) (scope[at] as SpreadScopeRule).relation = relation;
    else scope.push({ library, relation });
  }
  if (scope.length > 0) out.scope = scope;
  return out;
}

/** The form the workspace guard compares: tiles by id, the pick, scope as library -> relation. */
export function spreadGuardView(config: SpreadConfig): { tiles: Record<string, Record<string, unknown>>; pick?: { library: string }; scope: Record<string, string> } {
  const tiles: Record<string, Record<string, unknown>> = {};
  for (const tile of config.tiles) {
    const settings: Record<string, unknown> = {};
    for (const key of SPREAD_TILE_SETTING_KEYS) if (tile[key] !== undefined) settings[key] = tile[key];
    putOwn(tiles, tile.id, settings);
  }
  const scope: Record<string, string> = {};
  for (const rule of config.scope ?? []) putOwn(scope, rule.library, rule.relation);
  const out: { tiles: Record<string, Record<string, unknown>>; pick?: { library: string }; scope: Record<string, string> } = { tiles, scope };
  if (config.pick !== undefined) out.pick = { library: config.pick.library };
  return out;
}

interface Pick<T> {
  value: T;
  adopted: boolean;
  kept: boolean;
}

/** One field three ways: equal sides give mine; a side equal to the base gives the other; both changed, mine. */
export function pickField<T>(base: T, mine: T, theirs: T): Pick<T> {
  const [b, m, t] = [canonicalJson(base ?? null), canonicalJson(mine ?? null), canonicalJson(theirs ?? null)];
  if (m === t) return { value: mine, adopted: false, kept: false };
  if (m === b) return { value: theirs, adopted: true, kept: false };
  if (t === b) return { value: mine, adopted: false, kept: false };
  return { value: mine, adopted: false, kept: true };
}

export interface SpreadMerge {
  config: SpreadConfig;
  adoptedTiles: string[];
  keptTiles: string[];
  adoptedScope: string[];
  keptScope: string[];
}

export function mergeSpreadConfig3Loose(base: SpreadConfig | undefined, mine: SpreadConfig, theirs: SpreadConfig): SpreadMerge {
  const adoptedTiles = new Set<string>();
  const keptTiles = new Set<string>();
  const byId = (config: SpreadConfig | undefined): Map<string, SpreadTile> => new Map((config?.tiles ?? []).map((tile) => [tile.id, tile]));
  const [b, m, t] = [byId(base), byId(mine), byId(theirs)];
  const ids = [...m.keys(), ...[...t.keys()].filter((id) => !m.has(id))];
  const tiles: SpreadTile[] = [];
  for (const id of ids) {
    const [mt, tt] = [m.get(id), t.get(id)];
    if (mt === undefined || tt === undefined) {
      tiles.push(tileOf(id, (mt ?? tt) as SpreadTile));
      (mt === undefined ? adoptedTiles : keptTiles).add(id);
      continue;
    }
    const bt = b.get(id);
    const settings: Record<string, unknown> = {};
    for (const key of SPREAD_TILE_SETTING_KEYS) {
      const pick = pickField(bt?.[key], mt[key], tt[key]);
      if (pick.adopted) adoptedTiles.add(id);
      if (pick.kept) keptTiles.add(id);
      if (pick.value !== undefined) settings[key] = pick.value;
    }
    tiles.push(tileOf(id, settings));
  }
  const config: SpreadConfig = { tiles: sortTiles(tiles) };
  const pick = pickField(base?.pick, mine.pick, theirs.pick).value;
  if (pick !== undefined) config.pick = { library: pick.library };
  const adoptedScope: string[] = [];
  const keptScope: string[] = [];
  const relationIn = (config: SpreadConfig | undefined, library: string): string | undefined => config?.scope?.find((rule) => rule.library === library)?.relation;
  const libraries = [...(mine.scope ?? []).map((rule) => rule.library)];
  for (const rule of theirs.scope ?? []) if (!libraries.includes(rule.library)) libraries.push(rule.library);
  for (const rule of base?.scope ?? []) if (!libraries.includes(rule.library)) libraries.push(rule.library);
  const scope: SpreadScopeRule[] = [];
  for (const library of libraries) {
    const merged = pickField(relationIn(base, library), relationIn(mine, library), relationIn(theirs, library));
    if (merged.adopted) adoptedScope.push(library);
    if (merged.kept) keptScope.push(library);
    if (merged.value !== undefined) scope.push({ library, relation: merged.value });
  }
  if (scope.length > 0) config.scope = scope;
  return { config, adoptedTiles: [...adoptedTiles].sort(), keptTiles: [...keptTiles].sort(), adoptedScope: adoptedScope.sort(), keptScope: keptScope.sort() };
}

/** The merge of three stored spread texts (a missing base is none). */
export function mergeSpreadConfigStrings(base: string | undefined, mine: string | undefined, theirs: string | undefined): Omit<SpreadMerge, "config"> & { config: string } {
  const merged = mergeSpreadConfig3Loose(base === undefined ? undefined : parseSpreadConfigLoose(base), parseSpreadConfigLoose(mine), parseSpreadConfigLoose(theirs));
  return { ...merged, config: stringifySpreadConfigLoose(merged.config) };
}
