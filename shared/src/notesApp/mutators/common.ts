// Readers of a library through its folder, shared by the mutators. A missing or deleted
// folder, or one without a definition, reads as no library.
//
// Pure over the reader it is given; callable from the thread that owns the reader.

import { hasOwnKey, isPlainMap } from "../../engine/own";
import type { LibraryDefinition } from "../../libraryDefinition";
import { parseDefinitionJson } from "../../library/definitionJson";
import { parseDatabaseContent } from "../../library/parseDefinition";
import { relationColumns } from "../../library/relations";
import type { NotesReader } from "../reader";

type FolderReader = Pick<NotesReader, "get">;

function libraryTextOf(values: Readonly<Record<string, unknown>> | undefined): string | undefined {
  if (values === undefined || values["deleted"] === true) return undefined;
  const text = values["library"];
  return typeof text === "string" && text.trim() !== "" ? text : undefined;
}

/** The stored definition text of a library; undefined for no library. */
export function libraryTextFor(folders: FolderReader, libraryId: string | null | undefined): string | undefined {
  if (typeof libraryId !== "string" || libraryId === "") return undefined;
  return libraryTextOf(folders.get("folder", libraryId)?.values);
}

// Definitions read by their stored text: every save in a library reads its definition several
// times (mirrors, purged keys, fitting), and parsing a wide library is the dearest step of a
// save. A definition is the same value for the same text, so the few most recent are kept.
// Callers treat the answer as read-only.
const DEFINITIONS_KEPT = 16;
const definitions = new Map<string, LibraryDefinition>();

/** The definition of a stored library text, parsed once while it stays among the recent ones. */
export function definitionOfText(text: string): LibraryDefinition {
  const known = definitions.get(text);
  if (known !== undefined) {
    definitions.delete(text);
    definitions.set(text, known);
    return known;
  }
  const definition = parseDatabaseContent(text).definition;
  definitions.set(text, definition);
  if (definitions.size > DEFINITIONS_KEPT) definitions.delete(definitions.keys().next().value as string);
  return definition;
}

/** The library's definition as the reader answers it; undefined for no library. */
export function libraryDefinitionFor(folders: FolderReader, libraryId: string | null | undefined): LibraryDefinition | undefined {
  const text = libraryTextFor(folders, libraryId);
  return text === undefined ? undefined : definitionOfText(text);
}

function tierKeys(raw: Record<string, unknown>, tier: string): string[] {
  const map = hasOwnKey(raw, tier) ? raw[tier] : undefined;
  return isPlainMap(map) ? Object.keys(map) : [];
}

/** The library's purged keys in lower case. */
export function purgedKeysOf(folders: FolderReader, libraryId: string | null | undefined): Set<string> {
  const text = libraryTextFor(folders, libraryId);
  if (text === undefined) return new Set();
  let keys = purgedByText.get(text);
  if (keys === undefined) {
    const raw = parseDefinitionJson(text);
    keys = raw === null ? [] : tierKeys(raw, "purgedProperties").map((key) => key.toLowerCase());
    purgedByText.set(text, keys);
    if (purgedByText.size > DEFINITIONS_KEPT) purgedByText.delete(purgedByText.keys().next().value as string);
  }
  return new Set(keys);
}

const purgedByText = new Map<string, string[]>();

/**
 * The purged keys, and the names and YAML names the purged columns had in the library as it
 * stood at `rev` (lower case): what a change made over that rev may still call them.
 */
export function purgedKeysAsShown(tx: Pick<NotesReader, "getAt">, folders: FolderReader, libraryId: string | null | undefined, rev: number): Set<string> {
  const out = purgedKeysOf(folders, libraryId);
  if (out.size === 0 || typeof libraryId !== "string") return out;
  const then = parseDefinitionJson(libraryTextOf(tx.getAt("folder", libraryId, rev)?.values));
  if (then === null) return out;
  const purged = new Set(out);
  for (const tier of ["properties", "deletedProperties"]) {
    const map = then[tier];
    if (!isPlainMap(map)) continue;
    for (const key of Object.keys(map)) {
      const column = map[key];
      if (!purged.has(key.toLowerCase()) || !isPlainMap(column)) continue;
      for (const name of [column["name"], column["yamlName"]]) if (typeof name === "string" && name.trim() !== "") out.add(name.trim().toLowerCase());
    }
  }
  return out;
}

/** Every key the library's definition holds, lower case; null when it cannot be read; empty for no library. */
export function libraryOwnedKeys(folders: FolderReader, libraryId: string | null | undefined): Set<string> | null {
  const text = libraryTextFor(folders, libraryId);
  if (text === undefined) return new Set();
  const raw = parseDefinitionJson(text);
  if (raw === null) return null;
  const out = new Set<string>();
  for (const tier of ["properties", "deletedProperties", "purgedProperties"]) for (const key of tierKeys(raw, tier)) out.add(key.toLowerCase());
  return out;
}

/** Relation column key -> multi of the library. */
export function relationColumnsOf(folders: FolderReader, libraryId: string | null | undefined): Map<string, boolean> {
  const definition = libraryDefinitionFor(folders, libraryId);
  return definition === undefined ? new Map() : relationColumns(definition);
}
