// The notes app sees a row as a record: the row's values with its id and its revision. These
// are the record shapes every mutator, the page and the import planner share.
//
// Pure; callable from any thread.

import { type Kind, type Row, derivedKeys, lastSeq } from "./engine/model";
import { putOwn } from "./engine/own";

export const TRASH_SEGMENT = "Trash";
export const EPITAPH_PATH_MAX_BYTES = 16 * 1024;
export const ATTACHMENTS_FOLDER_NAME = "Attachments";
export const TEMPLATES_FOLDER_NAME = "Templates";
export const SETTINGS_ID = "shelf";

/** A row's values with `id` and `rev`; every kind's record has at least these. */
export interface NotesRecord {
  id: string;
  rev: number;
  updatedAt?: number;
  deleted?: boolean;
  [field: string]: unknown;
}

export interface FolderRecord extends NotesRecord {
  name?: string;
  fileName?: string;
  parentId?: string | null;
  library?: string;
  icon?: string;
  trashed?: boolean;
  trashToken?: string;
  trashStamp?: string;
  archived?: boolean;
  burying?: number;
}

/** A record's rev: the row's revision (the largest of its mrev and every text's rev). */
export const recordRev: (row: Row) => number = lastSeq;

/**
 * The record of a row of that kind. A tombstone drops the kind's derived keys: what they were
 * derived from is gone.
 */
export function recordOf(row: Row, kind?: Kind): NotesRecord {
  const out = {} as NotesRecord;
  const values = row.values;
  const dropped = values["deleted"] === true && kind !== undefined ? derivedKeys(kind) : [];
  for (const key of Object.keys(values)) {
    if (key === "id" || key === "rev" || values[key] === undefined) continue;
    if (dropped.includes(key)) continue;
    putOwn(out, key, values[key]);
  }
  out.id = row.id;
  out.rev = recordRev(row);
  return out;
}

/** The values of a record: every key but `id` and `rev`, undefined values dropped. */
export function valuesOf(record: Readonly<Record<string, unknown>>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(record)) {
    if (key === "id" || key === "rev" || record[key] === undefined) continue;
    putOwn(out, key, record[key]);
  }
  return out;
}

/** The key of a folder in indexes and name claims: its id, or "" for the shelf's root. */
export function folderKey(id: unknown): string {
  return typeof id === "string" ? id : "";
}

/** Where folders are read: a map of records by id, or a function answering one. */
export type Folders = ReadonlyMap<string, FolderRecord> | ((id: string) => FolderRecord | undefined);

export function folderGetter(folders: Folders): (id: string) => FolderRecord | undefined {
  return typeof folders === "function" ? folders : (id) => folders.get(id);
}
