// A folder's rows entering or leaving a library with the folder: a plain folder moved out of a
// library takes its notes' values back as plain properties, and a folder that becomes a
// library takes its notes into its columns.
//
// Pure over the transaction it is given; callable from the thread that runs the request.

import type { Row } from "../../engine/model";
import type { Tx } from "../../engine/tx";
import { convertPropertiesForLibraryChange } from "../../library/propertyConversion";
import { propsOrUndefined } from "../../merge/properties";
import { propertiesGrewTooLarge } from "../../propertySize";
import { recordOf, type FolderRecord, type NotesRecord } from "../../records";
import { notesKindOf } from "../kinds";
import { heldOutsideLibrary, sweepPurged } from "../rowParts";
import { purgedKeysOf } from "./common";
import type { FolderReader } from "./folders";
import type { Write } from "./land";
import { enterLibrarySwept } from "./shown";

export type RowsAnswer = { ok: true; writes: Write[] } | { ok: false; reason: "properties_too_large" };

function isLibrary(folder: Readonly<Record<string, unknown>> | undefined): boolean {
  return folder !== undefined && folder["deleted"] !== true && typeof folder["library"] === "string" && folder["library"].trim() !== "";
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/** The live notes and files directly in a folder. */
export function rowsIn(tx: Pick<Tx, "find">, folderId: string): { kind: "note" | "file"; row: Row }[] {
  const out: { kind: "note" | "file"; row: Row }[] = [];
  for (const kind of ["note", "file"] as const) for (const row of tx.find(kind, "folder", folderId)) if (row.values["deleted"] !== true) out.push({ kind, row });
  out.sort((a, b) => (a.row.id < b.row.id ? -1 : a.row.id > b.row.id ? 1 : 0));
  return out;
}

/** A note leaving its library: purged keys swept, values as plain properties, held front matter as prose where it fits. */
export function noteOutOfLibrary(tx: Pick<Tx, "get" | "getText">, folders: FolderReader, before: NotesRecord): { after: NotesRecord; body?: { content: string; prior: string } } | "properties_too_large" {
  const libraryId = text(before["libraryId"]);
  const swept = sweepPurged(before["properties"], purgedKeysOf(tx, libraryId));
  const libraryText = libraryId === undefined ? undefined : folders.folder(libraryId)?.library;
  const properties = propsOrUndefined(convertPropertiesForLibraryChange(swept, libraryText, undefined));
  if (propertiesGrewTooLarge(before["properties"], properties) !== null) return "properties_too_large";
  const after: NotesRecord = { ...before };
  delete after["libraryId"];
  if (properties === undefined) delete after["properties"];
  else after["properties"] = properties;
  const prior = tx.getText("note", before.id, "body");
  const shown = heldOutsideLibrary(undefined, text(before["heldFrontmatter"]), prior);
  if (shown.held === undefined) delete after["heldFrontmatter"];
  return shown.content === prior ? { after } : { after, body: { content: shown.content, prior } };
}

/**
 * When a plain folder moves out of a library (its parent is one and the destination is not
 * that library), each note and file directly in it loses the library.
 */
export function rowsLeavingLibrary(tx: Pick<Tx, "get" | "getText" | "find">, folder: FolderRecord, to: string | null, folders: FolderReader): RowsAnswer {
  if (isLibrary(folder) || typeof folder.parentId !== "string" || !isLibrary(folders.folder(folder.parentId)) || to === folder.parentId) return { ok: true, writes: [] };
  const writes: Write[] = [];
  for (const { kind, row } of rowsIn(tx, folder.id)) {
    const before = recordOf(row, notesKindOf(kind));
    const libraryId = text(before["libraryId"]);
    if (libraryId === undefined || libraryId === to) continue;
    if (kind === "file") {
      const after = { ...before };
      delete after["libraryId"];
      writes.push({ kind, id: row.id, before, after });
      continue;
    }
    const out = noteOutOfLibrary(tx, folders, before);
    if (out === "properties_too_large") return { ok: false, reason: out };
    writes.push({ kind, id: row.id, before, after: out.after, ...(out.body === undefined ? {} : { body: out.body }) });
  }
  return { ok: true, writes };
}

/** When a folder becomes a library, each note and file directly in it takes it. */
export function rowsEnteringLibrary(tx: Pick<Tx, "get" | "find">, after: FolderRecord, folders: FolderReader): RowsAnswer {
  if (!isLibrary(after)) return { ok: true, writes: [] };
  const writes: Write[] = [];
  const purged = purgedKeysOf(tx, after.id);
  for (const { kind, row } of rowsIn(tx, after.id)) {
    const before = recordOf(row, notesKindOf(kind));
    if (before["libraryId"] === after.id) continue;
    const next: NotesRecord = { ...before, libraryId: after.id };
    if (kind === "note") {
      const from = text(before["libraryId"]);
      const fromLibrary = from === undefined ? undefined : folders.folder(from)?.library;
      // Entering copies the map: a note from no library need not be copied plain first.
      const plain = fromLibrary === undefined ? before["properties"] : convertPropertiesForLibraryChange(before["properties"], fromLibrary, undefined);
      const swept = enterLibrarySwept(folders, after.id, plain, purged);
      if (propertiesGrewTooLarge(before["properties"], swept) !== null) return { ok: false, reason: "properties_too_large" };
      if (swept === undefined) delete next["properties"];
      else next["properties"] = swept;
    }
    writes.push({ kind, id: row.id, before, after: next });
  }
  return { ok: true, writes };
}
