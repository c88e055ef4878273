// bulk.archive, bulk.trash and bulk.restore: many rows archived, moved to the Trash or taken
// out of it in one change. A folder carries what is inside it, so rows under a named folder
// are left to it; rows that cannot take the change are named on the entry while the rest land.
//
// Single-threaded; used by the thread that runs the request.

import type { JsonMap } from "../../engine/model";
import { hasOwnKey } from "../../engine/own";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import { ArgError } from "../args";
import { bulkArgs } from "../bulkArgs";
import { isReversal } from "../placed";
import { personsToken } from "../trashToken";
import { BulkRun, destinationArg, isLibraryFolder, patched, placeOf, Placer, type BulkRow } from "./bulk";
import type { FolderWalk } from "./folders";
import { DESTINATION_GONE } from "./guard";
import type { Write } from "./land";
import { destinationTakes } from "./places";

const ITEM_KINDS = ["note", "file", "action"] as const;

/** bulk.archive: rows archived or unarchived; unarchiving waits for an archived folder above. */
export async function bulkArchive(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const rows = bulkArgs(args, ITEM_KINDS);
  const archived = args["archived"];
  if (typeof archived !== "boolean") throw new ArgError("archived");
  const run = new BulkRun(tx, ctx, rows);
  const walk = run.walk;
  // Folders archived or unarchived earlier in this change count as they will stand.
  const now = new Map<string, boolean>();
  const chainArchived = (folderId: string | null): boolean =>
    folderId !== null && walk.up(folderId).folders.some((folder) => (now.has(folder.id) ? now.get(folder.id) : folder.archived === true));
  const writes: Write[] = [];
  // Rows under a named folder are archived too, each on its own: the flag is the row's, and an
  // unarchived folder may still hold rows the person keeps archived.
  for (const row of [...run.foldersShallowFirst(), ...run.items()]) {
    if (run.decided(row)) continue;
    if (row.kind === "folder" && walk.reservedKindOf(row.id) !== null) continue;
    if ((row.record["archived"] === true) === archived) continue;
    if (!archived && chainArchived(placeOf(row.kind, row.record))) continue;
    if (run.denied(row)) {
      run.refuse("no_grant", row);
      continue;
    }
    if (row.kind === "folder") now.set(row.id, archived);
    writes.push({ kind: row.kind, id: row.id, before: row.record, after: patched(row.record, { archived: archived ? true : undefined }, tx.when.at) });
  }
  await run.land(writes);
}

function trashedPlace(walk: FolderWalk, folderId: string | null): boolean {
  return folderId !== null && walk.up(folderId).folders.some((folder) => folder.trashed === true);
}

/** Whether a folder holds any untrashed note, file, action or sub-folder. */
function holdsUntrashed(tx: Tx, walk: FolderWalk, id: string): boolean {
  if (walk.children(id).some((folder) => folder.trashed !== true)) return true;
  for (const kind of ITEM_KINDS) if (tx.find(kind, "folder", id).some((row) => row.values["deleted"] !== true && row.values["trashed"] !== true)) return true;
  return false;
}

/** bulk.trash: rows moved to the Trash under one trash token, so they come back together. */
export async function bulkTrash(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const rows = bulkArgs(args, ITEM_KINDS);
  const given = args["token"];
  if (given !== undefined && !personsToken(given, ctx.actor.uid)) throw new ArgError("token");
  const requireEmpty = args["requireEmpty"];
  if (requireEmpty !== undefined && typeof requireEmpty !== "boolean") throw new ArgError("requireEmpty");
  const token = typeof given === "string" ? given : ctx.mutation.id;
  const run = new BulkRun(tx, ctx, rows);
  const walk = run.walk;
  const writes: Write[] = [];
  for (const row of [...run.foldersShallowFirst(), ...run.items()]) {
    if (run.insideNamed(row) || run.decided(row)) continue;
    if (row.record["trashed"] === true || trashedPlace(walk, placeOf(row.kind, row.record))) continue;
    if (row.kind === "folder" && (walk.reservedKindOf(row.id) !== null || (requireEmpty === true && holdsUntrashed(tx, walk, row.id)))) continue;
    if (run.denied(row)) {
      run.refuse("no_grant", row);
      continue;
    }
    writes.push({ kind: row.kind, id: row.id, before: row.record, after: patched(row.record, { trashed: true, trashToken: token }, tx.when.at) });
  }
  await run.land(writes);
}

/** Where a reserved folder sends a row aimed at it: an action anywhere reserved, a file in a templates folder, go beside it. */
export function besideReserved(walk: FolderWalk, kind: string, folderId: string | null): string | null {
  if (folderId === null || (kind !== "action" && kind !== "file")) return folderId;
  const reserved = walk.reservedKindOf(folderId);
  if (reserved === null || (kind === "file" && reserved !== "templates")) return folderId;
  const folder = walk.folder(folderId);
  return typeof folder?.parentId === "string" ? folder.parentId : null;
}

/** Where a folder aimed under a parent goes: beside a library (or a reserved folder inside one) rather than in it. */
export function besideLibrary(walk: FolderWalk, parentId: string | null): string | null {
  if (parentId === null) return null;
  const folder = walk.folder(parentId);
  if (folder === undefined) return parentId;
  if (isLibraryFolder(folder)) return typeof folder.parentId === "string" ? folder.parentId : null;
  const parent = typeof folder.parentId === "string" ? walk.folder(folder.parentId) : undefined;
  if (parent !== undefined && isLibraryFolder(parent) && walk.reservedKindOf(parentId) !== null) return typeof parent.parentId === "string" ? parent.parentId : null;
  return parentId;
}

/** bulk.restore: rows taken out of the Trash, back where they were or to an open destination. */
export async function bulkRestore(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const rows = bulkArgs(args, ITEM_KINDS);
  const asked = hasOwnKey(args, "destination") ? destinationArg(args["destination"]) : undefined;
  const run = new BulkRun(tx, ctx, rows);
  const walk = run.walk;
  const reversal = isReversal(ctx.mutation);
  const destination = asked !== undefined && destinationTakes(walk, asked) ? asked : undefined;
  const writes: Write[] = [];
  const plans: { row: BulkRow; to: string | null }[] = [];
  for (const row of [...run.foldersShallowFirst(), ...run.items()]) {
    if (run.insideNamed(row) || run.decided(row)) continue;
    const here = placeOf(row.kind, row.record);
    if (row.record["trashed"] !== true && (reversal || destinationTakes(walk, here))) continue;
    if (reversal && !destinationTakes(walk, asked !== undefined ? asked : here)) tx.refuse(DESTINATION_GONE);
    let to = destination ?? here;
    if (row.kind === "folder") {
      if (destination !== undefined && walk.within(destination, row.id)) to = here;
      else if (destination !== undefined) to = besideLibrary(walk, destination);
    } else to = besideReserved(walk, row.kind, to);
    if (!destinationTakes(walk, to)) to = null;
    const level = row.kind === "folder" || row.kind === "action" ? "structure" : "content";
    if (run.denied(row) || (to !== here && run.access.deniedAt(to, level))) {
      run.refuse("no_grant", row);
      continue;
    }
    plans.push({ row, to });
  }
  const placer = new Placer(run, plans, false);
  for (const { row, to } of plans) writes.push(...(placer.place(row, to, { trashed: undefined, trashToken: undefined }) ?? []));
  await run.land(writes);
}
