// bulk.move: many rows moved into one folder. Folders go beside a library rather than into
// it and take the rows leaving a library with them; notes and files take the destination's
// library and free names there. An Undo (a move back) is all or nothing and refuses rather
// than put a row somewhere the person did not have it.
//
// Single-threaded; used by the thread that runs the request.

import type { JsonMap } from "../../engine/model";
import { hasOwnKey } from "../../engine/own";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import { ArgError } from "../args";
import { bulkArgs } from "../bulkArgs";
import { isReversal } from "../placed";
import { asFolder, BulkRun, destinationArg, placeOf, Placer, type BulkRow } from "./bulk";
import { besideLibrary, besideReserved } from "./bulkTrash";
import { DESTINATION_GONE, WORKSPACE_CHANGED } from "./guard";
import type { Write } from "./land";
import { destinationTakes, folderGone } from "./places";

const ITEM_KINDS = ["note", "file", "action"] as const;
export const MOVE_BACK_ARGS = "a move back names items, whole, and where they are";

export async function bulkMove(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const rows = bulkArgs(args, ITEM_KINDS);
  if (!hasOwnKey(args, "destination") || args["destination"] === undefined) throw new ArgError("destination");
  const destination = destinationArg(args["destination"]) as string | null;
  const reversal = isReversal(ctx.mutation);
  let from: string | null | undefined;
  if (reversal) {
    if (rows.folders.length > 0 || !rows.whole || !hasOwnKey(args, "from") || args["from"] === undefined) throw new ArgError(MOVE_BACK_ARGS);
    from = destinationArg(args["from"], "from");
    if (from === destination) throw new ArgError("from");
  } else if (args["from"] !== undefined) throw new ArgError("from");
  const run = new BulkRun(tx, ctx, rows);
  const walk = run.walk;

  if (folderGone(walk, destination) || !destinationTakes(walk, destination)) {
    if (reversal) tx.refuse(DESTINATION_GONE);
    for (const id of rows.folders) run.refuse("destination_unavailable", { kind: "folder", id });
    for (const item of rows.items) run.refuse("destination_unavailable", item);
    await run.land([]);
    return;
  }

  const plans: { row: BulkRow; to: string | null }[] = [];
  const parent = besideLibrary(walk, destination);
  for (const row of run.foldersShallowFirst()) {
    if (run.insideNamed(row) || run.decided(row)) continue;
    const here = placeOf("folder", row.record);
    if (row.record["trashed"] === true || walk.up(row.id).folders.some((f) => f.trashed === true)) {
      run.refuse("trashed", row);
      continue;
    }
    if (here === parent || walk.within(parent, row.id) || walk.reservedKindOf(row.id) !== null) continue;
    if (run.denied(row) || run.access.deniedAt(parent, "structure")) {
      run.refuse("no_grant", row);
      continue;
    }
    if (walk.reservedKindAt(asFolder(row), parent) !== null) {
      if (ctx.atPress) run.refuse("reserved_name", row);
      continue;
    }
    plans.push({ row, to: parent });
  }

  const live = new Set(run.items().map((row) => row.kind + ":" + row.id));
  if (reversal) for (const item of rows.items) if (!live.has(item.kind + ":" + item.id)) run.refuse(WORKSPACE_CHANGED, item);
  for (const row of run.items()) {
    if (run.insideNamed(row) || run.decided(row)) continue;
    const here = placeOf(row.kind, row.record);
    const trashed = row.record["trashed"] === true || (here !== null && walk.up(here).folders.some((f) => f.trashed === true));
    if (trashed) {
      run.refuse(reversal ? WORKSPACE_CHANGED : "trashed", row);
      continue;
    }
    if (reversal && here !== from) {
      run.refuse(WORKSPACE_CHANGED, row);
      continue;
    }
    const to = besideReserved(walk, row.kind, destination);
    if (reversal && to !== destination) tx.refuse(DESTINATION_GONE);
    if (to === here) continue;
    if (run.denied(row) || run.access.deniedAt(to, row.kind === "action" ? "structure" : "content")) {
      run.refuse("no_grant", row);
      continue;
    }
    plans.push({ row, to });
  }

  const placer = new Placer(run, plans, true);
  const moving = new Set(plans.filter((p) => p.row.kind === "folder").map((p) => p.row.id));
  const writes: Write[] = [];
  for (const { row, to } of plans) writes.push(...(placer.place(row, to, {}, moving) ?? []));
  await run.land(writes);
}
