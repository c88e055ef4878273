// bulk.delete: rows in the Trash deleted for good. Items named with the revs the person saw
// become tombstones and epitaphs at once, as far as one entry's room goes; a note too heavy
// for what is left of it, and a whole trashed branch, are only decided here (`burying`) and
// left to the burial, which tombstones them a page at a time.
//
// Single-threaded; used by the thread that runs the request.

import { grantsOf, levelCovers } from "../../access";
import type { JsonMap } from "../../engine/model";
import { hasOwnKey, isPlainMap } from "../../engine/own";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import { ArgError } from "../args";
import { bulkArgs, type BulkItemKind } from "../bulkArgs";
import { BulkRun, patched, placeOf } from "./bulk";
import { buryRoom, forkGrave, noteGrave, rowGrave, versionsOf } from "./graves";
import { land, type Write } from "./land";

const ITEM_KINDS = ["note", "file", "action"] as const;
const LISTS: readonly [string, BulkItemKind][] = [
  ["notes", "note"],
  ["files", "file"],
  ["actions", "action"],
];

/** The rev each item was seen at, matched to the items as sent; a repeat naming another rev is an argument error. */
function revsArg(args: JsonMap): Map<string, number> {
  const revs = args["revs"];
  const items = args["items"];
  if (!isPlainMap(revs) || !isPlainMap(items)) throw new ArgError("revs");
  const out = new Map<string, number>();
  for (const key of Object.keys(revs)) if (!LISTS.some(([list]) => list === key) || !hasOwnKey(items, key)) throw new ArgError("revs");
  for (const [list, kind] of LISTS) {
    const ids = hasOwnKey(items, list) ? items[list] : undefined;
    if (ids === undefined) continue;
    const given = hasOwnKey(revs, list) ? revs[list] : undefined;
    if (!Array.isArray(ids) || !Array.isArray(given) || given.length !== ids.length) throw new ArgError("revs");
    given.forEach((rev: unknown, i: number) => {
      if (typeof rev !== "number" || !Number.isSafeInteger(rev) || rev < 0) throw new ArgError("revs");
      const key = kind + ":" + String(ids[i]);
      const seen = out.get(key);
      if (seen !== undefined && seen !== rev) throw new ArgError("revs");
      out.set(key, rev);
    });
  }
  return out;
}

/** Whether a row lies in the Trash: an action by its own flag, a note or file by its own or its folder chain's. */
function inTrash(run: BulkRun, kind: string, record: Readonly<Record<string, unknown>>): boolean {
  if (record["trashed"] === true) return true;
  if (kind === "action") return false;
  const place = typeof record["folderId"] === "string" ? record["folderId"] : null;
  return place !== null && run.walk.up(place).folders.some((folder) => folder.trashed === true);
}

export async function bulkDelete(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const rows = bulkArgs(args, ITEM_KINDS);
  if (rows.folders.length > 0) {
    if (rows.folders.length !== 1 || rows.items.length > 0 || args["revs"] !== undefined) throw new ArgError("one folder, alone");
    await folderDeleteBranch(tx, args, ctx, rows.folders[0] as string);
    return;
  }
  const revs = revsArg(args);
  const run = new BulkRun(tx, ctx, rows);
  const room = buryRoom();
  let used = 0;
  const writes: Write[] = [];
  for (const row of run.items()) {
    if (run.decided(row)) continue;
    if (row.record.rev !== revs.get(row.kind + ":" + row.id)) {
      run.refuse("stale", row);
      continue;
    }
    if (!inTrash(run, row.kind, row.record)) {
      run.refuse("needs_trash", row);
      continue;
    }
    if (run.denied(row)) {
      run.refuse("no_grant", row);
      continue;
    }
    if (row.kind !== "note") {
      const grave = rowGrave(tx, run.walk, row.kind, row.record);
      used += grave.weight;
      writes.push(...grave.writes);
      continue;
    }
    const own = noteGrave(tx, run.walk, row.record);
    const versions = versionsOf(tx, row.id).map((fork) => forkGrave(tx, fork));
    const weight = versions.reduce((sum, grave) => sum + grave.weight, own.weight);
    if (used + weight <= room.bytes || (used === 0 && versions.length === 0)) {
      used += weight;
      writes.push(...versions.flatMap((grave) => grave.writes), ...own.writes);
      continue;
    }
    // Too heavy for what is left of this entry: decided here, buried a page at a time.
    writes.push({ kind: "note", id: row.id, before: row.record, after: patched(row.record, { burying: row.record.rev }, tx.when.at) });
  }
  await run.land(writes);
}

/**
 * A trashed branch deleted for good: only decided here. The folder takes `burying` = its rev;
 * the burial then turns everything under it into tombstones a page at a time.
 */
export async function folderDeleteBranch(tx: Tx, args: JsonMap, ctx: MutatorContext, id: string): Promise<void> {
  const run = new BulkRun(tx, ctx, { folders: [id], items: [], whole: true });
  const folder = run.walk.folder(id);
  if (folder === undefined || run.decided({ kind: "folder", id, record: folder })) return;
  if (ctx.actor.role !== "owner") {
    // A reader needs structure on the branch, and no folder inside it may hide anything from them.
    if (run.access.deniedAt(id, "structure")) tx.refuse("no_grant");
    for (const [granted, level] of grantsOf(ctx.actor.grants)) {
      if (granted === "" || granted === id || levelCovers(level, "structure")) continue;
      if (run.walk.within(granted, id)) tx.refuse("no_grant");
    }
  }
  const parent = placeOf("folder", folder);
  const trashed = folder.trashed === true || (parent !== null && run.walk.up(parent).folders.some((f) => f.trashed === true));
  if (!trashed || args["rootRev"] !== folder.rev) tx.refuse("branch");
  await land(tx, ctx, [{ kind: "folder", id, before: folder, after: patched(folder, { burying: folder.rev }, tx.when.at) }]);
}
