// Builders of the records mutators write, and the path an epitaph keeps.
//
// Pure over the reader it is given; callable from the thread that owns the reader.

import { fencedFrontmatter } from "../codec/fence";
import { putOwn } from "../engine/own";
import { fileStemFromTitle } from "../fileNames";
import { DEFAULT_NOTE_FILE_EXT } from "../fileTypes";
import { type PropertyMap, clonePropertyMap, propsOrUndefined } from "../merge/properties";
import { isEmptyPropertyValue } from "../propertyValue";
import { chooseNoteFileName, uniqueFileFileName } from "../noteNames";
import { EPITAPH_PATH_MAX_BYTES, type Folders, type NotesRecord, folderGetter } from "../records";
import { noteFitsMaxBytes } from "../noteSize";
import { normalizeTitle } from "../text";
import { utf8Over } from "../utf8";
import { deriveNote } from "./kinds";
import type { NotesReader } from "./reader";

/** How many folders deep a path is followed. */
export const LAST_PATH_DEPTH_MAX = 256;

export interface NoteInput {
  reader: NotesReader;
  id: string;
  rev?: number;
  now: number;
  title?: unknown;
  folderId: string | null;
  fileExt?: string;
  libraryId?: string;
  body?: string;
  properties?: unknown;
  createdBy?: string;
  trashed?: boolean;
  trashToken?: string;
  archived?: boolean;
  heldFrontmatter?: string;
  meta?: Record<string, unknown>;
}

/** A new note's record, its members in the order every home writes them. */
export function buildNoteRecord(input: NoteInput): NotesRecord {
  const title = normalizeTitle(input.title);
  const derived = deriveNote({ body: input.body ?? "" });
  const out: NotesRecord = { id: input.id, rev: input.rev ?? 0, updatedAt: input.now, deleted: false };
  out["title"] = title;
  out["fileName"] = chooseNoteFileName(input.reader, input.folderId, title, input.id);
  out["folderId"] = input.folderId;
  if (input.fileExt !== undefined && input.fileExt !== DEFAULT_NOTE_FILE_EXT) out["fileExt"] = input.fileExt;
  if (input.libraryId !== undefined && input.libraryId !== "") out["libraryId"] = input.libraryId;
  out["size"] = derived["size"];
  out["preview"] = derived["preview"];
  out["wordCount"] = derived["wordCount"];
  out["contentHash"] = derived["contentHash"];
  if (derived["aliasOf"] !== undefined) out["aliasOf"] = derived["aliasOf"];
  const properties = propsOrUndefined(input.properties);
  if (properties !== undefined) out["properties"] = properties;
  out["createdAt"] = input.now;
  if (input.createdBy !== undefined && input.createdBy !== "") out["createdBy"] = input.createdBy;
  out["contentUpdatedAt"] = input.now;
  if (input.createdBy !== undefined && input.createdBy !== "") out["contentUpdatedBy"] = input.createdBy;
  if (input.trashed === true) {
    out["trashed"] = true;
    out["trashToken"] = input.trashToken;
  }
  if (input.archived === true) out["archived"] = true;
  if (input.heldFrontmatter !== undefined) out["heldFrontmatter"] = input.heldFrontmatter;
  if (input.meta !== undefined && Object.keys(input.meta).length > 0) out["meta"] = input.meta;
  return out;
}

export interface FileInput {
  files: readonly { id: string; folderId?: unknown; ext?: unknown; fileName?: unknown; deleted?: unknown }[];
  id: string;
  rev?: number;
  now: number;
  title?: unknown;
  folderId: string | null;
  libraryId?: string;
  sha256: string;
  size: number;
  mime: string;
  ext: string;
  properties?: unknown;
  archived?: boolean;
}

export function buildFileRecord(input: FileInput): NotesRecord {
  const title = normalizeTitle(input.title);
  const out: NotesRecord = { id: input.id, rev: input.rev ?? 0, updatedAt: input.now, deleted: false };
  out["title"] = title;
  out["fileName"] = uniqueFileFileName(input.files, input.folderId, fileStemFromTitle(title, input.ext), input.ext, input.id);
  out["folderId"] = input.folderId;
  if (input.libraryId !== undefined && input.libraryId !== "") out["libraryId"] = input.libraryId;
  out["sha256"] = input.sha256;
  out["size"] = input.size;
  out["mime"] = input.mime;
  out["ext"] = input.ext;
  const properties = propsOrUndefined(input.properties);
  if (properties !== undefined) out["properties"] = properties;
  out["createdAt"] = input.now;
  if (input.archived === true) out["archived"] = true;
  return out;
}

/** The record with the patch and `updatedAt`; a note whose content is touched is stamped too. */
export function titledAfter(live: Readonly<NotesRecord>, patch: Readonly<Record<string, unknown>>, now: number, contentTouched: boolean, actor?: string): NotesRecord {
  const out = {} as NotesRecord;
  for (const key of Object.keys(live)) putOwn(out, key, live[key]);
  for (const key of Object.keys(patch)) putOwn(out, key, patch[key]);
  out.updatedAt = now;
  if (contentTouched && out["sha256"] === undefined) {
    out["contentUpdatedAt"] = now;
    if (actor !== undefined && actor !== "") out["contentUpdatedBy"] = actor;
    else delete out["contentUpdatedBy"];
  }
  return out;
}

/** The names of the folders from the root down, then the row's file name; none when unknown or too long. */
export function lastPathOf(row: Readonly<Record<string, unknown>>, folders: Folders): string[] | undefined {
  const get = folderGetter(folders);
  const names: string[] = [];
  let id = row["folderId"] ?? row["parentId"];
  while (typeof id === "string") {
    if (names.length >= LAST_PATH_DEPTH_MAX) return undefined;
    const folder = get(id);
    if (folder === undefined) return undefined;
    names.push(typeof folder.name === "string" ? folder.name : "");
    id = folder.parentId;
  }
  names.reverse();
  const own = typeof row["fileName"] === "string" ? row["fileName"] : typeof row["title"] === "string" ? row["title"] : typeof row["name"] === "string" ? row["name"] : "";
  names.push(own);
  return utf8Over(JSON.stringify(names), EPITAPH_PATH_MAX_BYTES) ? undefined : names;
}

/** The cleaned map with the deletes, then the sets, applied (keys trimmed, blank ones ignored). */
export function applyPropertyOps(map: unknown, ops: { propertySets?: Readonly<Record<string, unknown>>; propertyDeletes?: readonly string[] }): PropertyMap {
  const out = clonePropertyMap(map);
  for (const raw of ops.propertyDeletes ?? []) {
    const key = typeof raw === "string" ? raw.trim() : "";
    if (key !== "" && Object.prototype.hasOwnProperty.call(out, key)) delete out[key];
  }
  const sets = ops.propertySets;
  if (sets !== undefined) {
    for (const raw of Object.keys(sets)) {
      const key = raw.trim();
      if (key !== "" && sets[raw] !== undefined) putOwn(out, key, sets[raw]);
    }
  }
  return out;
}

/** The map without the keys whose trimmed lower-case form is purged. */
export function sweepPurged(map: unknown, purged: ReadonlySet<string>): PropertyMap {
  const out: PropertyMap = {};
  const clean = clonePropertyMap(map);
  for (const key of Object.keys(clean)) if (!purged.has(key.trim().toLowerCase())) putOwn(out, key, clean[key]);
  return out;
}

/**
 * The deletes a row may make. `owned` is what its library owns (lower case), null when the
 * definition cannot be read, undefined when the row is in no library.
 */
export function freeformDeletes(deletes: readonly string[], freeformKeys: ReadonlySet<string>, owned: ReadonlySet<string> | null | undefined): string[] {
  return deletes.filter((key) => {
    if (!freeformKeys.has(key) || owned === undefined) return true;
    return owned !== null && !owned.has(key.toLowerCase());
  });
}

/** The map with free-form keys renamed, each rename skipped when it would touch a column or a value. */
export function renamedKeys(map: unknown, renames: readonly (readonly [string, string])[], owned: ReadonlySet<string> | null | undefined): PropertyMap {
  const out = clonePropertyMap(map);
  if (owned === null) return out;
  for (const [from, to] of renames) {
    if (from === to || !Object.prototype.hasOwnProperty.call(out, from)) continue;
    if (owned !== undefined && (owned.has(from.toLowerCase()) || owned.has(to.toLowerCase()))) continue;
    if (Object.prototype.hasOwnProperty.call(out, to) && !isEmptyPropertyValue(out[to])) continue;
    const value = out[from];
    delete out[from];
    putOwn(out, to, value);
  }
  return out;
}

/** The free-form value under `name` moved onto the column's key, when the column is empty and known. */
export function movedIntoColumn(map: unknown, name: string, column: string, owned: ReadonlySet<string> | null | undefined): PropertyMap {
  const out = clonePropertyMap(map);
  if (owned === null || owned === undefined || owned.has(name.toLowerCase())) return out;
  if (!Object.prototype.hasOwnProperty.call(out, name)) return out;
  if (Object.prototype.hasOwnProperty.call(out, column) && !isEmptyPropertyValue(out[column])) return out;
  const value = out[name];
  delete out[name];
  putOwn(out, column, value);
  return out;
}

/**
 * Held front matter as a note outside a library shows it: when the fenced block followed by
 * the content fits the note cap, the block goes and the content becomes that prose; in a
 * library, with nothing held, or when it would not fit, nothing changes.
 */
export function heldOutsideLibrary(libraryId: string | undefined, held: string | undefined, content: string): { held: string | undefined; content: string } {
  if (libraryId !== undefined || held === undefined || held === "") return { held, content };
  const prose = fencedFrontmatter(held) + content;
  return noteFitsMaxBytes(prose) ? { held: undefined, content: prose } : { held, content };
}
