// YAML names: the name under which a note's front matter writes a column's value. Every custom
// column has one, unique among live columns ignoring case; a column remembers the names it had
// so that older files still fill it.
//
// Pure; callable from any thread.

import { isStablePropertyId, hasReservedSuffix } from "./definitionKeys";
import { propertySlot } from "./systemFields";
import type { LibraryDefinition, PropertyConfig, PropertyConfigs } from "../libraryDefinition";
import { objectOf } from "../engine/own";

/** The YAML name a label gives: lower case, runs of other characters as "_". */
export function yamlNameOfLabel(label: string): string {
  const text = label.normalize("NFC").trim().toLowerCase();
  const slug = text.replace(/[^\p{L}\p{N}\p{M}\p{Extended_Pictographic}]+/gu, "_").replace(/^_+|_+$/g, "");
  if (slug !== "") return slug;
  const plain = text.replace(/\s+/g, "_");
  return plain !== "" ? plain : "field";
}

/** The label's YAML name, numbered from 2 while a taken name equals it ignoring case. */
export function allocateYamlName(humanName: string, taken: Iterable<string> | ((lowerName: string) => boolean), takenCount?: number): string {
  let isTaken: (lowerName: string) => boolean;
  // Among n + 1 numbered names one is free when n names are taken.
  let bound = takenCount === undefined ? Number.MAX_SAFE_INTEGER : takenCount + 2;
  if (typeof taken === "function") {
    isTaken = taken;
  } else {
    const set = new Set<string>();
    for (const name of taken) set.add(name.toLowerCase());
    isTaken = (name) => set.has(name);
    bound = set.size + 2;
  }
  const base = yamlNameOfLabel(humanName);
  if (!isTaken(base.toLowerCase())) return base;
  for (let n = 2; n <= bound; n++) {
    const candidate = base + "_" + n;
    if (!isTaken(candidate.toLowerCase())) return candidate;
  }
  return base + "_" + (bound + 1);
}

/** A column's name for people: its `name`, else "Field" for a stable id, else its key. */
export function humanNameOf(key: string, config: Readonly<PropertyConfig>): string {
  const name = typeof config.name === "string" ? config.name.trim() : "";
  if (name !== "") return name;
  return isStablePropertyId(key) ? "Field" : key;
}

function historyOf(config: Readonly<PropertyConfig>): string[] {
  const history = config.yamlNameHistory;
  return Array.isArray(history) ? history.filter((name): name is string => typeof name === "string") : [];
}

/** The history each name once ignoring case, the current name last. */
function cleanHistory(history: readonly string[], current: string): string[] {
  const folded = current.toLowerCase();
  const seen = new Set<string>([folded]);
  const out: string[] = [];
  for (const raw of history) {
    const name = raw.trim();
    const key = name.toLowerCase();
    if (name === "" || seen.has(key)) continue;
    seen.add(key);
    out.push(name);
  }
  out.push(current);
  return out;
}

function sameList(a: readonly string[] | undefined, b: readonly string[]): boolean {
  return a !== undefined && a.length === b.length && a.every((item, i) => item === b[i]);
}

type Tier = Map<string, PropertyConfig>;

/** Which columns hold each name (lower case) in their history or as their YAML name. */
class NameHolders {
  private readonly holders = new Map<string, Set<string>>();

  constructor(tiers: readonly [string, Tier][]) {
    for (const [tier, map] of tiers) for (const [key, config] of map) this.add(tier + "\0" + key, config);
  }

  add(holder: string, config: Readonly<PropertyConfig>): void {
    for (const name of namesOf(config)) {
      const set = this.holders.get(name) ?? new Set<string>();
      set.add(holder);
      this.holders.set(name, set);
    }
  }

  remove(holder: string, config: Readonly<PropertyConfig>): void {
    for (const name of namesOf(config)) this.holders.get(name)?.delete(holder);
  }

  /** How many names are held: a bound on the numbers an allocation tries. */
  get size(): number {
    return this.holders.size;
  }

  takenBesides(holder: string): (lowerName: string) => boolean {
    return (name) => {
      const set = this.holders.get(name);
      return set !== undefined && (set.size > 1 || (set.size === 1 && !set.has(holder)));
    };
  }
}

function namesOf(config: Readonly<PropertyConfig>): string[] {
  const names = historyOf(config).map((name) => name.trim().toLowerCase());
  if (typeof config.yamlName === "string") names.push(config.yamlName.trim().toLowerCase());
  return names;
}

function isCustom(key: string, config: Readonly<PropertyConfig>): boolean {
  return propertySlot(key, config) === "custom";
}

function replace(tier: Tier, tierName: string, key: string, next: PropertyConfig, names: NameHolders): void {
  const holder = tierName + "\0" + key;
  names.remove(holder, tier.get(key) as PropertyConfig);
  tier.set(key, next);
  names.add(holder, next);
}

/** Steps 1 to 4 over one tier: clean, allocate, rewrite histories, split shared names. */
function nameTier(tier: Tier, tierName: string, names: NameHolders): boolean {
  let moved = false;
  for (const [key, config] of tier) {
    if (!isCustom(key, config)) continue;
    const holder = tierName + "\0" + key;
    let yaml = typeof config.yamlName === "string" ? config.yamlName.trim() : "";
    if (hasReservedSuffix(yaml)) yaml = "";
    const history = historyOf(config).filter((name) => !hasReservedSuffix(name));
    let name = config.name;
    if (yaml === "") {
      const human = humanNameOf(key, config);
      yaml = allocateYamlName(human, names.takenBesides(holder), names.size);
      if (typeof name !== "string" || name.trim() === "") name = human;
      history.push(yaml);
    }
    const cleaned = cleanHistory(history, yaml);
    if (yaml !== config.yamlName || !sameList(config.yamlNameHistory, cleaned) || name !== config.name) {
      const next: PropertyConfig = { ...config, yamlName: yaml, yamlNameHistory: cleaned };
      if (name !== undefined) next.name = name;
      replace(tier, tierName, key, next, names);
      moved = true;
    }
  }
  const byName = new Map<string, string[]>();
  for (const [key, config] of tier) {
    if (!isCustom(key, config) || typeof config.yamlName !== "string") continue;
    const name = config.yamlName.toLowerCase();
    const keys = byName.get(name);
    if (keys === undefined) byName.set(name, [key]);
    else keys.push(key);
  }
  for (const keys of byName.values()) {
    if (keys.length < 2) continue;
    keys.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    for (const key of keys.slice(1)) {
      const config = tier.get(key) as PropertyConfig;
      const yaml = allocateYamlName(humanNameOf(key, config), names.takenBesides(tierName + "\0" + key), names.size);
      replace(tier, tierName, key, { ...config, yamlName: yaml, yamlNameHistory: cleanHistory(historyOf(config), yaml) }, names);
      moved = true;
    }
  }
  return moved;
}

/** Step 5: a deleted column never shares a live column's YAML name. */
function splitDeleted(live: Tier, dead: Tier, names: NameHolders): boolean {
  const liveNames = new Set<string>();
  for (const [key, config] of live) if (isCustom(key, config) && typeof config.yamlName === "string") liveNames.add(config.yamlName.toLowerCase());
  let moved = false;
  const keys = [...dead.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  for (const key of keys) {
    const config = dead.get(key) as PropertyConfig;
    if (!isCustom(key, config) || typeof config.yamlName !== "string" || !liveNames.has(config.yamlName.toLowerCase())) continue;
    const yaml = allocateYamlName(humanNameOf(key, config), names.takenBesides("dead\0" + key), names.size);
    const history = historyOf(config).filter((name) => !liveNames.has(name.trim().toLowerCase()));
    replace(dead, "dead", key, { ...config, yamlName: yaml, yamlNameHistory: cleanHistory(history, yaml) }, names);
    moved = true;
  }
  return moved;
}

/** The definition with every custom column named; the same object when nothing moved. */
export function ensureYamlNames<D extends Pick<LibraryDefinition, "properties" | "deletedProperties">>(definition: D): D {
  const live: Tier = new Map(Object.keys(definition.properties).map((key) => [key, definition.properties[key] as PropertyConfig]));
  const deleted: PropertyConfigs = definition.deletedProperties ?? {};
  const dead: Tier = new Map(Object.keys(deleted).map((key) => [key, deleted[key] as PropertyConfig]));
  const names = new NameHolders([
    ["live", live],
    ["dead", dead],
  ]);
  let moved = nameTier(live, "live", names);
  moved = nameTier(dead, "dead", names) || moved;
  moved = splitDeleted(live, dead, names) || moved;
  if (!moved) return definition;
  const out = { ...definition, properties: objectOf(live) };
  if (definition.deletedProperties !== undefined) out.deletedProperties = objectOf(dead);
  return out;
}

/** Column key -> YAML name for every custom column, live and deleted. */
export function yamlNameById(definition: Pick<LibraryDefinition, "properties" | "deletedProperties">): Map<string, string> {
  const out = new Map<string, string>();
  for (const tier of [definition.properties, definition.deletedProperties ?? {}]) {
    for (const key of Object.keys(tier)) {
      const config = tier[key] as PropertyConfig;
      if (isCustom(key, config) && typeof config.yamlName === "string" && !out.has(key)) out.set(key, config.yamlName);
    }
  }
  return out;
}

/** How closely a name names a column: its YAML name, a past YAML name, its name for people. */
export type NameRank = 0 | 1 | 2;

/**
 * Name (lower case) -> the column it names and how. YAML names claim first, then past names,
 * then names for people; within each, the first column in order keeps a name.
 */
export function yamlNameClaims(
  definition: Pick<LibraryDefinition, "properties" | "deletedProperties">,
  options: { humanNames?: boolean; liveOnly?: boolean } = {},
): Map<string, { key: string; rank: NameRank }> {
  const columns: [string, PropertyConfig][] = [];
  const tiers = options.liveOnly === true ? [definition.properties] : [definition.properties, definition.deletedProperties ?? {}];
  const seenKeys = new Set<string>();
  for (const tier of tiers) {
    for (const key of Object.keys(tier)) {
      const config = tier[key] as PropertyConfig;
      if (seenKeys.has(key) || !isCustom(key, config)) continue;
      seenKeys.add(key);
      columns.push([key, config]);
    }
  }
  const out = new Map<string, { key: string; rank: NameRank }>();
  const claim = (name: string, key: string, rank: NameRank): void => {
    const folded = name.trim().toLowerCase();
    if (folded !== "" && !out.has(folded)) out.set(folded, { key, rank });
  };
  for (const [key, config] of columns) if (typeof config.yamlName === "string") claim(config.yamlName, key, 0);
  for (const [key, config] of columns) for (const name of historyOf(config)) claim(name, key, 1);
  if (options.humanNames !== false) for (const [key, config] of columns) claim(humanNameOf(key, config), key, 2);
  return out;
}

/** Name (lower case) -> column key, as `yamlNameClaims` decides. */
export function yamlKeyToIdMap(
  definition: Pick<LibraryDefinition, "properties" | "deletedProperties">,
  options: { humanNames?: boolean; liveOnly?: boolean } = {},
): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, claim] of yamlNameClaims(definition, options)) out.set(name, claim.key);
  return out;
}
