// Libraries as the device showed them. A change made while a folder was still a library, that
// arrives after it stopped being one, is read against the library as the device saw it, so the
// values a person typed into its columns land under the names those columns had.
//
// Pure over the transaction it is given; callable from the thread that runs the request.

import type { Tx } from "../../engine/tx";
import { lastSeq } from "../../engine/model";
import { hasOwnKey, ownOf, putOwn } from "../../engine/own";
import { exportPropertiesLeavingLibrary, absorbYamlKeysToIds } from "../../library/propertyConversion";
import { columnValueAsId } from "../../library/optionIds";
import { clonePropertyMap, propsOrUndefined, type PropertyMap } from "../../merge/properties";
import { isEmptyPropertyValue } from "../../propertyValue";
import { recordOf, type FolderRecord } from "../../records";
import { NOTES_KINDS } from "../kinds";
import { yamlNameClaims } from "../../library/yamlNames";
import { definitionOfText } from "./common";
import { seeing, type FolderReader } from "./folders";

function isLibraryRecord(record: Readonly<Record<string, unknown>> | undefined | null): boolean {
  return record !== undefined && record !== null && record["deleted"] !== true && typeof record["library"] === "string" && record["library"].trim() !== "";
}

/**
 * The library as the device showed it, when that differs from now: none while the library is
 * missing or still a live library (the current one applies); for a tombstone or a folder no
 * longer a library, its record at the rev the device showed (given, or the tombstone's rev
 * minus one) when that record was a live library.
 */
export function libraryAsShown(tx: Pick<Tx, "get" | "getAt">, libraryId: string, rev: number | undefined): FolderRecord | undefined {
  const row = tx.get("folder", libraryId);
  if (row === undefined || isLibraryRecord(row.values)) return undefined;
  const at = rev ?? (row.values["deleted"] === true ? lastSeq(row) - 1 : undefined);
  if (at === undefined || at < 0) return undefined;
  const then = tx.getAt("folder", libraryId, at);
  if (then === null || !isLibraryRecord(then.values)) return undefined;
  return recordOf(then, NOTES_KINDS.folder) as FolderRecord;
}

/** A folder reader that shows each library of `revs` as the device showed it. */
export function librariesAsShown(tx: Pick<Tx, "get" | "getAt">, folders: FolderReader, revs: ReadonlyMap<string, number> | undefined): FolderReader {
  if (revs === undefined || revs.size === 0) return folders;
  const extra = new Map<string, FolderRecord | null>();
  for (const [id, rev] of revs) {
    const shown = libraryAsShown(tx, id, rev);
    if (shown !== undefined) extra.set(id, shown);
  }
  return extra.size === 0 ? folders : seeing(folders, extra);
}

/**
 * A create whose library the device showed but which is gone or no longer a library now: its
 * properties converted out of that library as shown, and no library named.
 */
export function createdAsWritten(
  tx: Pick<Tx, "get" | "getAt">,
  landing: string | null,
  asked: string | null,
  named: string | undefined,
  properties: unknown,
  revs: ReadonlyMap<string, number> | undefined,
): { libraryId: string | undefined; properties: PropertyMap | undefined } {
  const candidate = named ?? (landing === asked && asked !== null ? asked : undefined);
  if (candidate === undefined || revs === undefined || !revs.has(candidate)) return { libraryId: named, properties: propsOrUndefined(properties) };
  const shown = libraryAsShown(tx, candidate, revs.get(candidate));
  if (shown === undefined) return { libraryId: named, properties: propsOrUndefined(properties) };
  const definition = definitionOfText(shown.library as string);
  return { libraryId: undefined, properties: propsOrUndefined(exportPropertiesLeavingLibrary(properties, definition)) };
}

// The names a library's live columns answer to, by definition: a folder given a definition re-types
// every note in it, each key absorbed alone, so the claims are named once per definition.
// Definitions read by their text are shared and never changed, so their identity keys the cache.
const liveClaims = new WeakMap<object, ReturnType<typeof yamlNameClaims>>();
function liveClaimsOf(definition: ReturnType<typeof definitionOfText>): ReturnType<typeof yamlNameClaims> {
  let claims = liveClaims.get(definition);
  if (claims === undefined) liveClaims.set(definition, (claims = yamlNameClaims(definition, { humanNames: true, liveOnly: true })));
  return claims;
}

// Where a key that is not one of a library's column ids goes when it enters alone: the column it
// moves onto, itself when no live column claims it, or null when the column it names is
// computed (the value is dropped). That depends on the key and the definition only, never on
// the value or the other keys, so each key is absorbed once per definition; a folder given a
// definition asks the same few names for every note in it.
const landings = new WeakMap<object, Map<string, string | null>>();
function landingOf(definition: ReturnType<typeof definitionOfText>, key: string): string | null {
  let known = landings.get(definition);
  if (known === undefined) landings.set(definition, (known = new Map()));
  let to = known.get(key);
  if (to === undefined) {
    const single: PropertyMap = {};
    putOwn(single, key, true);
    [to = null] = Object.keys(absorbYamlKeysToIds(single, definition, { liveOnly: true, claims: liveClaimsOf(definition) }));
    known.set(key, to);
  }
  return to;
}

/**
 * Properties entering a library, not yet cleaned: a key that is not one of its column ids is
 * absorbed alone (live columns only) and moves onto its column only when that column holds
 * nothing; select values then become option ids. Built in one pass over a fresh copy.
 */
function enteredMap(folders: FolderReader, to: string, properties: unknown): PropertyMap {
  const library = folders.folder(to)?.library;
  if (!isLibraryRecord(folders.folder(to) ?? null) || library === undefined) return clonePropertyMap(properties);
  const definition = definitionOfText(library);
  const columns = definition.properties;
  const clean = clonePropertyMap(properties);
  const keys = Object.keys(clean);
  const out: PropertyMap = {};
  for (const key of keys) if (hasOwnKey(columns, key)) putOwn(out, key, clean[key]);
  for (const key of keys) {
    if (hasOwnKey(columns, key)) continue;
    const moved = landingOf(definition, key);
    if (moved === null) continue;
    const taken = hasOwnKey(out, moved) && !isEmptyPropertyValue(out[moved]);
    if (moved !== key && !taken) putOwn(out, moved, clean[key]);
    else if (!hasOwnKey(out, key)) putOwn(out, key, clean[key]);
  }
  // The map is this call's own: select values are turned into option ids where they stand.
  for (const key of Object.keys(out)) {
    const column = ownOf(columns, key);
    if (column !== undefined) out[key] = columnValueAsId(out[key], column);
  }
  return out;
}

/** Properties entering a library (see `enteredMap`); undefined when nothing is left. */
export function enterLibrary(folders: FolderReader, to: string, properties: unknown): PropertyMap | undefined {
  return propsOrUndefined(enteredMap(folders, to, properties));
}

/** Properties entering a library with the library's purged keys (lower case) swept out; undefined when nothing is left. */
export function enterLibrarySwept(folders: FolderReader, to: string, properties: unknown, purged: ReadonlySet<string>): PropertyMap | undefined {
  const entered = enteredMap(folders, to, properties);
  // The entered map is this call's own, its values copies: it is cleaned by a second copy only
  // when a key of it is purged or would be trimmed, or a value left out.
  const keys = Object.keys(entered);
  const clean = keys.every((key) => key !== "" && key.trim() === key && entered[key] !== undefined && !purged.has(key.toLowerCase()));
  const out = clean ? entered : clonePropertyMap(entered, (key) => !purged.has(key.toLowerCase()));
  return Object.keys(out).length > 0 ? out : undefined;
}
