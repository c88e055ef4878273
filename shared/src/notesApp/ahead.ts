// Read-ahead before a request of several mutations: the rows they name, the folders above
// them and the name claims creates will test are read at once, so a row source that fetches
// (a device's disk, the door's store) answers in a few rounds instead of one per mutation.
//
// Pure over the reader it is given; callable from the thread that runs the request.

import type { Mutation, Row } from "../engine/model";
import { isRowId } from "../engine/model";
import { isPlainMap } from "../engine/own";
import type { Reader } from "../engine/run";
import { TEXT_MUTATION } from "../engine/text";
import { fileNameStem, fileStemFromTitle, normalizeFileExt, sanitizeName } from "../fileNames";
import { fileFileNameClaim, folderFileNameClaim, noteNameClaim } from "../noteNames";
import { normalizeTitle } from "../text";
import { notesKindOf } from "./kinds";

/** How many levels of folders above the rows read are read ahead. */
export const AHEAD_LEVELS_MAX = 64;

type AheadReader = Reader & { find(kind: string, index: string, key: string): Row[] };

interface Gathered {
  rows: { kind: string; id: string }[];
  claims: { kind: string; index: string; key: string }[];
}

function folderOf(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

function gather(mutations: readonly Mutation[]): Gathered {
  const out: Gathered = { rows: [], claims: [] };
  for (const mutation of mutations) {
    const name = mutation.name;
    if (typeof name !== "string" || name.startsWith("bulk.")) continue;
    const args = isPlainMap(mutation.args) ? mutation.args : {};
    const kind = name === TEXT_MUTATION ? args["kind"] : name.split(".")[0];
    if (typeof kind === "string" && notesKindOf(kind) !== undefined && isRowId(args["id"])) out.rows.push({ kind, id: args["id"] });
    for (const field of ["folderId", "parentId", "libraryId"]) if (isRowId(args[field])) out.rows.push({ kind: "folder", id: args[field] });
    if (name === "note.create") out.claims.push({ kind: "note", index: "name", key: noteNameClaim(folderOf(args["folderId"]), fileNameStem(normalizeTitle(args["title"]))) });
    else if (name === "folder.create") {
      const sanitized = sanitizeName(args["name"]);
      out.claims.push({ kind: "folder", index: "name", key: folderFileNameClaim({ parentId: folderOf(args["parentId"]), fileName: sanitized, name: sanitized }) });
    } else if (name === "file.create") {
      const ext = normalizeFileExt(args["ext"]);
      out.claims.push({ kind: "file", index: "name", key: fileFileNameClaim(folderOf(args["folderId"]), ext, fileStemFromTitle(normalizeTitle(args["title"]), ext)) });
    }
  }
  return out;
}

/** The app's `ahead` hook; failures are the engine's to ignore. */
export function notesAhead(read: AheadReader, mutations: readonly Mutation[]): void {
  const gathered = gather(mutations);
  if (gathered.rows.length + gathered.claims.length < 2) return;
  const found: Row[] = [];
  for (const { kind, id } of gathered.rows) {
    const row = read.get(kind, id);
    if (row !== undefined) found.push(row);
  }
  for (const { kind, index, key } of gathered.claims) read.find(kind, index, key);
  let level = found;
  const seen = new Set<string>();
  for (let depth = 0; depth < AHEAD_LEVELS_MAX && level.length > 0; depth++) {
    const next: Row[] = [];
    for (const row of level) {
      const above = row.kind === "folder" ? row.values["parentId"] : row.values["folderId"];
      if (typeof above !== "string" || seen.has(above)) continue;
      seen.add(above);
      const folder = read.get("folder", above);
      if (folder !== undefined) next.push(folder);
    }
    level = next;
  }
}
