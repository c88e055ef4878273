// An Undo of a folder move puts back the libraries and the exact properties its rows had: the
// rows it names must still stand as the move left them, or the Undo is refused.
//
// Pure over the transaction it is given; callable from the thread that runs the request.

import { equalValue } from "../../canonicalJson";
import { isPlainMap } from "../../engine/own";
import type { Tx } from "../../engine/tx";
import { propsOrUndefined, samePropertyMaps } from "../../merge/properties";
import { propertiesGrewTooLarge } from "../../propertySize";
import { recordOf, type FolderRecord, type NotesRecord } from "../../records";
import { ArgError, isIdArg, isPropertyMap } from "../args";
import { notesKindOf } from "../kinds";
import { heldOutsideLibrary, sweepPurged } from "../rowParts";
import { purgedKeysOf } from "./common";
import type { FolderReader } from "./folders";
import type { Write } from "./land";

export interface RowSide {
  libraryId: string | null;
  properties?: Record<string, unknown>;
}

export interface RowBack {
  kind: "note" | "file";
  id: string;
  from: RowSide;
  to: RowSide;
}

function sideArg(value: unknown): RowSide {
  if (!isPlainMap(value)) throw new ArgError("rows");
  const libraryId = value["libraryId"];
  if (libraryId !== null && !isIdArg(libraryId)) throw new ArgError("rows");
  const side: RowSide = { libraryId: libraryId as string | null };
  if (value["properties"] !== undefined) {
    if (!isPropertyMap(value["properties"])) throw new ArgError("rows");
    side.properties = value["properties"];
  }
  return side;
}

/** The rows an Undo of a folder move puts back: a non-empty list, each row once. */
export function rowsBackArg(value: unknown): RowBack[] {
  if (!Array.isArray(value) || value.length === 0) throw new ArgError("rows");
  const seen = new Set<string>();
  return value.map((item: unknown) => {
    if (!isPlainMap(item) || (item["kind"] !== "note" && item["kind"] !== "file") || !isIdArg(item["id"])) throw new ArgError("rows");
    const key = item["kind"] + ":" + item["id"];
    if (seen.has(key)) throw new ArgError("rows");
    seen.add(key);
    return { kind: item["kind"], id: item["id"], from: sideArg(item["from"]), to: sideArg(item["to"]) };
  });
}

function isLibrary(folder: FolderRecord | undefined): boolean {
  return folder !== undefined && typeof folder.library === "string" && folder.library.trim() !== "";
}

/**
 * The rows put back: each must still be live in the folder with its "from" library (a note also
 * with its "from" properties) and its "to" library must be the one given back; else
 * "workspace_changed". A note gets its "to" properties back.
 */
export function rowsPutBack(
  tx: Pick<Tx, "get" | "getText">,
  folder: FolderRecord,
  to: string | null,
  rows: readonly RowBack[],
  folders: FolderReader,
): { ok: true; writes: Write[] } | { ok: false; reason: "workspace_changed" | "properties_too_large" } {
  const back = !isLibrary(folder) && to !== null && isLibrary(folders.folder(to)) ? to : null;
  const writes: Write[] = [];
  for (const item of rows) {
    const row = tx.get(item.kind, item.id);
    if (row === undefined || row.values["deleted"] === true || row.values["folderId"] !== folder.id) return { ok: false, reason: "workspace_changed" };
    const before = recordOf(row, notesKindOf(item.kind));
    const library = typeof before["libraryId"] === "string" ? before["libraryId"] : null;
    if (library !== item.from.libraryId || item.to.libraryId !== back) return { ok: false, reason: "workspace_changed" };
    if (item.kind === "note" && !samePropertyMaps(before["properties"], item.from.properties)) return { ok: false, reason: "workspace_changed" };
    const after: NotesRecord = { ...before };
    if (back === null) delete after["libraryId"];
    else after["libraryId"] = back;
    let body: Write["body"];
    if (item.kind === "note") {
      const properties = propsOrUndefined(sweepPurged(item.to.properties, purgedKeysOf(tx, back)));
      if (propertiesGrewTooLarge(before["properties"], properties) !== null) return { ok: false, reason: "properties_too_large" };
      if (properties === undefined) delete after["properties"];
      else after["properties"] = properties;
      const prior = tx.getText("note", item.id, "body");
      const shown = heldOutsideLibrary(back ?? undefined, typeof before["heldFrontmatter"] === "string" ? before["heldFrontmatter"] : undefined, prior);
      if (shown.held === undefined) delete after["heldFrontmatter"];
      if (shown.content !== prior) body = { content: shown.content, prior };
    }
    if (equalValue(after, before) && body === undefined) continue;
    writes.push({ kind: item.kind, id: item.id, before, after, ...(body === undefined ? {} : { body }) });
  }
  return { ok: true, writes };
}
