// The three-way merge of one select column's options when both sides changed them: renames,
// additions and removals of both sides stand together, each option keeping its id and every
// name it was known by.
//
// Pure; callable from any thread.

import { isPlainMap, ownOf, putOwn } from "../engine/own";
import { isOptionId } from "../library/optionIds";
import type { OptionColor, PropertyConfig } from "../libraryDefinition";
import { cleanOptionColors } from "../optionColors";
import { cleanOptionNames } from "../optionNames";
import { pickScalar } from "../notesApp/args";

export const OPTION_SETTINGS = ["options", "optionNames", "optionColors", "optionIds", "retiredOptions"] as const;

export type OptionSettings = Pick<PropertyConfig, (typeof OPTION_SETTINGS)[number]>;

interface Option {
  name: string;
  id?: string;
  past: string[];
  colour?: OptionColor;
}

function fold(name: string): string {
  return name.trim().toLowerCase();
}

function optionsOf(config: Readonly<OptionSettings>): Option[] {
  return (config.options ?? []).map((name) => {
    const option: Option = { name, past: [...(ownOf(config.optionNames, name) ?? [])] };
    const id = ownOf(config.optionIds, name);
    if (id !== undefined) option.id = id;
    const colour = ownOf(config.optionColors, name);
    if (colour !== undefined) option.colour = colour;
    return option;
  });
}

/** The first option of the list under each key. */
function firstBy(options: readonly Option[], key: (option: Option) => string | undefined): Map<string, Option> {
  const out = new Map<string, Option>();
  for (const option of options) {
    const k = key(option);
    if (k !== undefined && !out.has(k)) out.set(k, option);
  }
  return out;
}

/** Each option's origin among the base options; each base option is the origin of one option per side. */
function originsOf(side: readonly Option[], base: readonly Option[]): Map<Option, Option> {
  const hasIds = base.some((option) => option.id !== undefined);
  const byId = firstBy(base, (option) => option.id);
  const byName = firstBy(base, (option) => fold(option.name));
  const place = new Map(base.map((option, i) => [option, i] as const));
  const out = new Map<Option, Option>();
  const used = new Set<Option>();
  const claim = (option: Option, origin: Option | undefined): void => {
    if (origin !== undefined && !used.has(origin)) {
      used.add(origin);
      out.set(option, origin);
    }
  };
  for (const option of side) {
    if (hasIds && option.id !== undefined) {
      claim(option, byId.get(option.id));
      continue;
    }
    let origin = byName.get(fold(option.name));
    if (origin === undefined) {
      // The first base option, in base order, that one of its past names names.
      for (const past of option.past) {
        const candidate = byName.get(fold(past));
        if (candidate !== undefined && (origin === undefined || (place.get(candidate) as number) < (place.get(origin) as number))) origin = candidate;
      }
    }
    claim(option, origin);
  }
  return out;
}

interface Entry {
  name: string;
  mine?: Option;
  theirs?: Option;
  origin?: Option;
}

/** The merged option settings of a column whose options both sides changed. */
export function mergeOptions(base: Readonly<OptionSettings>, mine: Readonly<OptionSettings>, theirs: Readonly<OptionSettings>): OptionSettings {
  const [b, m, t] = [optionsOf(base), optionsOf(mine), optionsOf(theirs)];
  const [mo, to] = [originsOf(m, b), originsOf(t, b)];
  const theirsOf = new Map<Option, Option>();
  for (const [option, origin] of to) theirsOf.set(origin, option);
  const mineOf = new Map<Option, Option>();
  for (const [option, origin] of mo) mineOf.set(origin, option);
  const freshMine = m.filter((option) => !mo.has(option));
  const freshTheirs = t.filter((option) => !to.has(option));
  const pairOf = new Map<Option, Option>();
  const freshTheirsById = firstBy(freshTheirs, (option) => option.id);
  const paired = new Set<Option>();
  for (const option of freshMine) {
    const other = option.id === undefined ? undefined : freshTheirsById.get(option.id);
    if (other !== undefined && !paired.has(other)) {
      pairOf.set(option, other);
      paired.add(other);
    }
  }
  const holders = new Map<string, Option[]>();
  for (const option of [...m, ...t]) holders.set(fold(option.name), [...(holders.get(fold(option.name)) ?? []).slice(0, 2), option]);
  const heldBesides = (name: string, a: Option, c: Option | undefined): boolean => (holders.get(fold(name)) ?? []).some((option) => option !== a && option !== c);
  const pairName = (option: Option, other: Option): string => {
    const theirsFirst = other.past.some((p) => fold(p) === fold(option.name)) && !option.past.some((p) => fold(p) === fold(other.name));
    const [first, second] = theirsFirst ? [other.name, option.name] : [option.name, other.name];
    return heldBesides(first, option, other) && !heldBesides(second, option, other) ? second : first;
  };
  const claimed = new Set<string>();
  for (const option of freshMine) claimed.add(fold(pairOf.has(option) ? pairName(option, pairOf.get(option) as Option) : option.name));
  for (const option of freshTheirs) if (!paired.has(option)) claimed.add(fold(option.name));
  const mineRenames = new Set<string>();
  for (const [option, origin] of mo) if (fold(option.name) !== fold(origin.name)) mineRenames.add(fold(option.name));
  const taken = new Set<string>();
  const entries: Entry[] = [];
  const enter = (entry: Entry): void => {
    if (taken.has(fold(entry.name))) return;
    taken.add(fold(entry.name));
    entries.push(entry);
  };
  for (const option of m) {
    const origin = mo.get(option);
    if (origin === undefined) {
      const other = pairOf.get(option);
      enter({ name: other === undefined ? option.name : pairName(option, other), mine: option, ...(other === undefined ? {} : { theirs: other }) });
      continue;
    }
    const other = theirsOf.get(origin);
    const mineRenamed = fold(option.name) !== fold(origin.name);
    if (other === undefined && !mineRenamed) continue;
    const theirsRenamed = other !== undefined && fold(other.name) !== fold(origin.name);
    const free = (name: string): boolean => !taken.has(fold(name)) && !claimed.has(fold(name));
    let name = option.name;
    if (mineRenamed && free(option.name)) name = option.name;
    else if (theirsRenamed && free((other as Option).name) && !mineRenames.has(fold((other as Option).name))) name = (other as Option).name;
    else if (mineRenamed) name = origin.name;
    enter({ name, mine: option, origin, ...(other === undefined ? {} : { theirs: other }) });
  }
  for (const option of freshTheirs) if (!paired.has(option)) enter({ name: option.name, theirs: option });
  for (const [option, origin] of to) {
    if (!mineOf.has(origin) && fold(option.name) !== fold(origin.name)) enter({ name: option.name, theirs: option, origin });
  }
  return settingsOf(entries, [b, m, t], [base, mine, theirs]);
}

function settingsOf(entries: readonly Entry[], sides: readonly Option[][], configs: readonly Readonly<OptionSettings>[]): OptionSettings {
  const options = entries.map((entry) => entry.name);
  const past: Record<string, string[]> = {};
  const colours: Record<string, unknown> = {};
  const ids: Record<string, string> = {};
  const used = new Set<string>();
  for (const entry of entries) {
    const names: string[] = [];
    for (const side of [entry.mine, entry.theirs]) if (side !== undefined) names.push(side.name, ...side.past);
    if (entry.origin !== undefined) names.push(entry.origin.name);
    putOwn(past, entry.name, names.filter((name) => fold(name) !== fold(entry.name)));
    const colour = entry.mine !== undefined && entry.theirs !== undefined ? pickScalar(entry.origin?.colour, entry.mine.colour, entry.theirs.colour) : (entry.mine ?? entry.theirs)?.colour;
    if (colour !== undefined) putOwn(colours, entry.name, colour);
    for (const id of [entry.mine?.id, entry.theirs?.id]) {
      if (id !== undefined && !used.has(id)) {
        used.add(id);
        putOwn(ids, entry.name, id);
        break;
      }
    }
  }
  const entryByName = new Map(entries.map((entry) => [fold(entry.name), entry] as const));
  const retired: Record<string, string> = {};
  for (const index of [1, 2, 0]) {
    const given = configs[index]?.retiredOptions;
    if (isPlainMap(given)) for (const id of Object.keys(given)) if (!used.has(id) && ownOf(retired, id) === undefined) putOwn(retired, id, given[id] as string);
  }
  for (const index of [1, 2, 0]) {
    for (const option of sides[index] ?? []) {
      if (option.id === undefined || used.has(option.id) || !isOptionId(option.id) || ownOf(retired, option.id) !== undefined) continue;
      const now = entryByName.get(fold(option.name));
      putOwn(retired, option.id, now === undefined ? option.name : now.name);
    }
  }
  const out: OptionSettings = { options };
  const cleanPast = cleanOptionNames(past, options);
  if (cleanPast !== undefined) out.optionNames = cleanPast;
  const cleanColours = cleanOptionColors(colours, options);
  if (cleanColours !== undefined) out.optionColors = cleanColours;
  if (used.size > 0) out.optionIds = ids;
  if (Object.keys(retired).length > 0) out.retiredOptions = retired;
  return out;
}
