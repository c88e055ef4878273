// Moving a property map out of one library and into another. Leaving, column keys become the
// plain names a note file would use (YAML names) and select ids become option names;
// entering, names that a column answers to move onto its key and option names become ids.
//
// Pure; callable from any thread.

import { putOwn } from "../engine/own";
import type { LibraryDefinition, PropertyConfig } from "../libraryDefinition";
import { clonePropertyMap, type PropertyMap } from "../merge/properties";
import { isEmptyPropertyValue } from "../propertyValue";
import { isStablePropertyId } from "./definitionKeys";
import { propertiesAsOptionIds, spelledNow } from "./optionIds";
import { columnOf, parseDatabaseContent } from "./parseDefinition";
import { isComputedProperty, propertySlot } from "./systemFields";
import { type NameRank, yamlNameById, yamlNameClaims } from "./yamlNames";

type Definition = Pick<LibraryDefinition, "properties" | "deletedProperties" | "purgedProperties">;

function byCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** A stable column id without its id ("p-due-ab12" is "due"); any other key as it is. */
export function plainName(key: string): string {
  const match = /^p-(.+)-[a-z0-9]{2,12}$/i.exec(key);
  return isStablePropertyId(key) && match !== null ? (match[1] as string) : key;
}

/**
 * The map with column keys as plain names and select values spelled as option names. With
 * `reserveColumnNames` (a note file written from inside a library), the YAML names of the live
 * non-computed columns this map holds no value for stay free of plain keys too, so that a
 * free-form value never reads back into a column.
 */
export function exportPropertiesLeavingLibrary(map: unknown, definition: Definition, options: { reserveColumnNames?: boolean } = {}): PropertyMap {
  const clean = clonePropertyMap(map);
  const purged = new Set(Object.keys(definition.purgedProperties ?? {}).map((key) => key.toLowerCase()));
  const yamlOf = yamlNameById(definition);
  const keys = Object.keys(clean)
    .filter((key) => !purged.has(key.toLowerCase()))
    .sort(byCodeUnits);
  const columns = keys.filter((key) => yamlOf.has(key));
  const plain = keys.filter((key) => !yamlOf.has(key));
  const plainKeys = new Set(plain.map((key) => key.toLowerCase()));
  const taken = new Set<string>();
  if (options.reserveColumnNames === true) {
    for (const key of Object.keys(definition.properties)) {
      const name = yamlOf.get(key);
      if (name !== undefined && !columns.includes(key) && !isComputedProperty(columnOf(definition, key))) taken.add(name.toLowerCase());
    }
  }
  const take = (want: string): string => {
    let name = want;
    for (let n = 2; taken.has(name.toLowerCase()); n++) {
      name = want + "_" + n;
      if (plainKeys.has(name.toLowerCase())) name = want;
    }
    taken.add(name.toLowerCase());
    return name;
  };
  const out: PropertyMap = {};
  for (const key of columns) putOwn(out, take(yamlOf.get(key) as string), spelledNow(clean[key], columnOf(definition, key)));
  for (const key of plain) putOwn(out, take(plainName(key)), clean[key]);
  return out;
}

/**
 * Values under names a column answers to move onto the column's key; a computed column's
 * value is dropped. When several keys name one column, the closest fills it while it is empty
 * and the others stay under their own keys.
 */
export function absorbYamlKeysToIds(map: unknown, definition: Definition, options: { liveOnly?: boolean; claims?: ReadonlyMap<string, { key: string; rank: NameRank }> } = {}): PropertyMap {
  const clean = clonePropertyMap(map);
  const liveOnly = options.liveOnly === true;
  const columnAt = (key: string): PropertyConfig | undefined =>
    liveOnly ? (Object.prototype.hasOwnProperty.call(definition.properties, key) ? definition.properties[key] : undefined) : columnOf(definition, key);
  // A caller absorbing many maps into one definition may name its claims once for all of them.
  const claims = options.claims ?? yamlNameClaims(definition, { humanNames: true, liveOnly });
  const out: PropertyMap = {};
  const pending = new Map<string, { key: string; rank: NameRank }[]>();
  for (const key of Object.keys(clean)) {
    const own = columnAt(key);
    if (own !== undefined && isStablePropertyId(key) && propertySlot(key, own) === "custom") {
      if (!isComputedProperty(own)) putOwn(out, key, clean[key]);
      continue;
    }
    const claim = claims.get(key.trim().toLowerCase());
    if (claim === undefined) {
      putOwn(out, key, clean[key]);
      continue;
    }
    if (isComputedProperty(columnAt(claim.key))) continue;
    pending.set(claim.key, [...(pending.get(claim.key) ?? []), { key, rank: claim.rank }]);
  }
  for (const [column, list] of pending) {
    list.sort((a, b) => a.rank - b.rank || byCodeUnits(a.key.trim(), b.key.trim()) || byCodeUnits(a.key, b.key));
    for (const { key } of list) {
      const filled = Object.prototype.hasOwnProperty.call(out, column) && !isEmptyPropertyValue(out[column]);
      putOwn(out, filled ? key : column, clean[key]);
    }
  }
  return out;
}

/** The map moved onto the library's live columns, select values as option ids. */
export function importPropertiesEnteringLibrary(map: unknown, definition: Definition): PropertyMap {
  return propertiesAsOptionIds(absorbYamlKeysToIds(map, definition, { liveOnly: true }), definition.properties);
}

/** The map as a row leaving `source` (if any) and entering `target` (if any) holds it. */
export function migratePropertiesOnLibraryChange(map: unknown, source: Definition | undefined, target: Definition | undefined): PropertyMap {
  if (source !== undefined && target !== undefined) return importPropertiesEnteringLibrary(exportPropertiesLeavingLibrary(map, source), target);
  if (source !== undefined) return exportPropertiesLeavingLibrary(map, source);
  if (target !== undefined) return importPropertiesEnteringLibrary(map, target);
  return clonePropertyMap(map);
}

function definitionOfText(text: string | undefined | null): LibraryDefinition | undefined {
  return typeof text === "string" && text.trim() !== "" ? parseDatabaseContent(text).definition : undefined;
}

/** `migratePropertiesOnLibraryChange` over two stored definition texts (blank: no library). */
export function convertPropertiesForLibraryChange(map: unknown, sourceJson: string | undefined | null, targetJson: string | undefined | null): PropertyMap {
  return migratePropertiesOnLibraryChange(map, definitionOfText(sourceJson), definitionOfText(targetJson));
}
