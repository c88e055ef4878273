// Making a note or a file: a new titled record in a folder, with its library following the
// folder and its properties fitted to that library. A create never overwrites a live row;
// a row whose delete for good is already decided is made again over its old place.
//
// Single-threaded; used by the thread that runs the request.

import type { JsonMap } from "../../engine/model";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import { wellFormedText } from "../../engine/edits";
import { normalizeFileExt } from "../../fileNames";
import { parseNoteFileExt } from "../../fileTypes";
import { propsOrUndefined } from "../../merge/properties";
import { noteFitsMaxBytes } from "../../noteSize";
import { propertiesSizeProblem } from "../../propertySize";
import { folderKey, recordOf, type NotesRecord } from "../../records";
import { ArgError, fileBytesArgs, folderIdArg, heldFrontmatterArg, idArg, libraryRevsArg, propertyMapProblem, resolveLibraryId } from "../args";
import { notesKindOf } from "../kinds";
import { buildFileRecord, buildNoteRecord, heldOutsideLibrary, sweepPurged } from "../rowParts";
import { purgedKeysOf } from "./common";
import { walkOf, type FolderWalk } from "./folders";
import { land } from "./land";
import { commandLanding, deleteDecided, fitToFolder, folderGone } from "./places";
import { blobLanded } from "./reads";
import { storedMime } from "./fileMime";

/** The rev a new row takes: that of the tombstone or decided row in its place, else 0; a live row is "exists". */
function placeFor(tx: Tx, walk: FolderWalk, kind: string, id: string): NotesRecord | undefined {
  const row = tx.get(kind, id);
  if (row === undefined) return undefined;
  const record = recordOf(row, notesKindOf(kind));
  if (record.deleted !== true && !deleteDecided(walk, record)) tx.refuse("exists");
  return record;
}

/** The creation time a device gave when it is a real past moment, else now. */
export function createdAtArg(raw: unknown, now: number): number {
  return typeof raw === "number" && Number.isFinite(raw) && raw > 0 && raw <= now ? raw : now;
}

function propertiesArg(raw: unknown): unknown {
  if (raw === undefined || raw === null) return undefined;
  const problem = propertyMapProblem(raw);
  if (problem !== null) throw new ArgError(problem);
  return raw;
}

/** Where a new row lands and what it holds of a library: the folder asked (a command's change into a closed folder: the root), the folder's library. */
function placed(tx: Tx, ctx: MutatorContext, walk: FolderWalk, args: JsonMap, properties: unknown): { folderId: string | null; libraryId: string | undefined; properties: ReturnType<typeof propsOrUndefined> } {
  const asked = folderIdArg(args["folderId"]);
  if (folderGone(walk, asked)) tx.refuse("deleted");
  const folderId = commandLanding(walk, ctx.mutation, asked);
  const named = args["libraryId"] === null ? undefined : resolveLibraryId(args["libraryId"], undefined);
  const fitted = fitToFolder(walk, folderId, named, properties);
  const swept = propsOrUndefined(sweepPurged(fitted.properties, purgedKeysOf(tx, fitted.libraryId)));
  if (propertiesSizeProblem(swept) !== null) tx.refuse("properties_too_large");
  return { folderId, libraryId: fitted.libraryId, properties: swept };
}

export async function noteCreate(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  if (args["title"] !== undefined && typeof args["title"] !== "string") throw new ArgError("title");
  if (args["content"] !== undefined && typeof args["content"] !== "string") throw new ArgError("content");
  const properties = propertiesArg(args["properties"]);
  libraryRevsArg(args["libraryRevs"]);
  const heldArg = heldFrontmatterArg(args["heldFrontmatter"]);
  const walk = walkOf(tx);
  const before = placeFor(tx, walk, "note", id);
  let content = wellFormedText(typeof args["content"] === "string" ? args["content"] : "");
  if (!noteFitsMaxBytes(content)) tx.refuse("too_large");
  if (!heldArg.ok) tx.refuse("properties_too_large");
  const place = placed(tx, ctx, walk, args, properties);
  const shown = heldOutsideLibrary(place.libraryId, heldArg.ok ? (heldArg.value ?? undefined) : undefined, content);
  content = shown.content;
  const now = tx.when.at;
  const after = buildNoteRecord({
    reader: tx,
    id,
    rev: before?.rev ?? 0,
    now,
    title: args["title"],
    folderId: place.folderId,
    fileExt: parseNoteFileExt(args["fileExt"]) === "txt" ? "txt" : undefined,
    libraryId: place.libraryId,
    body: content,
    properties: place.properties,
    createdBy: tx.when.uid,
    heldFrontmatter: shown.held,
  });
  after["createdAt"] = createdAtArg(args["createdAt"], now);
  const prior = before === undefined ? "" : tx.getText("note", id, "body");
  await land(tx, ctx, [{ kind: "note", id, before, after, body: { content, prior } }]);
}

export async function fileCreate(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  if (args["title"] !== undefined && typeof args["title"] !== "string") throw new ArgError("title");
  const bytes = fileBytesArgs(args);
  const properties = propertiesArg(args["properties"]);
  libraryRevsArg(args["libraryRevs"]);
  const walk = walkOf(tx);
  const before = placeFor(tx, walk, "file", id);
  const place = placed(tx, ctx, walk, args, properties);
  if (!blobLanded(tx, bytes.sha256)) tx.refuse("no_bytes");
  const ext = normalizeFileExt(bytes.ext);
  const after = buildFileRecord({
    files: tx.find("file", "folder", folderKey(place.folderId)).map((row) => ({ id: row.id, ...row.values })),
    id,
    rev: before?.rev ?? 0,
    now: tx.when.at,
    title: args["title"],
    folderId: place.folderId,
    libraryId: place.libraryId,
    sha256: bytes.sha256,
    size: bytes.size,
    mime: storedMime(ext, args["mime"]),
    ext,
    properties: place.properties,
  });
  after["bytesChange"] = ctx.mutation.id;
  await land(tx, ctx, [{ kind: "file", id, before, after }]);
}
