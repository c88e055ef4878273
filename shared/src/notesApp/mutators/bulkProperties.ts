// bulk.setProperties and bulk.setValues: properties changed on many notes and files at once.
// A property set names rows one by one and lands on those that can take it; a retyped column's
// values (bulk.setValues, the Undo and Redo of a column turned to or from an ID column) are all
// or nothing, since half a column put back is worse than none.
//
// Single-threaded; used by the thread that runs the request.

import { equalValue } from "../../canonicalJson";
import type { JsonMap } from "../../engine/model";
import { hasOwnKey, isPlainMap } from "../../engine/own";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import { isReservedKey } from "../../library/definitionKeys";
import { propsOrUndefined, samePropertyMaps, type PropertyMap } from "../../merge/properties";
import { propertiesGrewTooLarge } from "../../propertySize";
import { recordOf, type NotesRecord } from "../../records";
import { serialMark } from "../../serial";
import { ArgError, idArg, isIdArg, propertyMapProblem } from "../args";
import { bulkArgs } from "../bulkArgs";
import { notesKindOf } from "../kinds";
import { applyPropertyOps, freeformDeletes, movedIntoColumn, renamedKeys, sweepPurged, titledAfter } from "../rowParts";
import { BulkRun } from "./bulk";
import { libraryDefinitionFor, libraryOwnedKeys, purgedKeysOf } from "./common";
import { walkOf } from "./folders";
import { land, Refusals, type Write } from "./land";
import { deleteDecided } from "./places";
import { bulkAccess } from "../check";
import { WORKSPACE_CHANGED } from "./guard";

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function stringList(value: unknown, name: string): string[] | undefined {
  if (value === undefined) return undefined;
  if (!Array.isArray(value) || !value.every((key) => typeof key === "string")) throw new ArgError(name);
  return value as string[];
}

function renamesArg(value: unknown): [string, string][] | undefined {
  if (value === undefined) return undefined;
  if (!isPlainMap(value)) throw new ArgError("renames");
  const out: [string, string][] = [];
  for (const from of Object.keys(value)) {
    const to = value[from];
    if (typeof to !== "string" || from.trim() === "" || to.trim() === "" || isReservedKey(from) || isReservedKey(to)) throw new ArgError("renames");
    out.push([from, to]);
  }
  return out;
}

function intoColumnArg(value: unknown): { libraryId: string; name: string; column: string } | undefined {
  if (value === undefined) return undefined;
  if (!isPlainMap(value) || !isIdArg(value["libraryId"]) || typeof value["name"] !== "string" || value["name"].trim() === "" || typeof value["column"] !== "string" || value["column"] === "") throw new ArgError("intoColumn");
  return { libraryId: value["libraryId"], name: value["name"], column: value["column"] };
}

/** bulk.setProperties: sets, deletes, renames and a value moved into a column, on each row that takes them. */
export async function bulkSetProperties(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  if (args["folders"] !== undefined) throw new ArgError("folders");
  if (args["whole"] !== undefined && args["whole"] !== false) throw new ArgError("whole");
  const rows = bulkArgs(args, ["note", "file"]);
  let sets: Record<string, unknown> | undefined;
  if (args["sets"] !== undefined) {
    if (propertyMapProblem(args["sets"]) !== null) throw new ArgError("sets");
    sets = args["sets"] as Record<string, unknown>;
  }
  const deletes = stringList(args["deletes"], "deletes");
  const renames = renamesArg(args["renames"]);
  const intoColumn = intoColumnArg(args["intoColumn"]);
  const freeform = stringList(args["freeformKeys"], "freeformKeys");
  if (sets === undefined && deletes === undefined && renames === undefined && intoColumn === undefined) throw new ArgError("sets");
  const freeformKeys = new Set(freeform ?? []);
  const run = new BulkRun(tx, ctx, rows);
  const columnStands = intoColumn !== undefined && hasOwnKey(libraryDefinitionFor(tx, intoColumn.libraryId)?.properties ?? {}, intoColumn.column);
  const writes: Write[] = [];
  for (const row of run.items()) {
    if (run.decided(row)) continue;
    if (run.denied(row)) {
      run.refuse("no_grant", row);
      continue;
    }
    const library = text(row.record["libraryId"]);
    const owned = library === undefined ? undefined : libraryOwnedKeys(tx, library);
    let map: PropertyMap = applyPropertyOps(row.record["properties"], {});
    if (renames !== undefined) map = renamedKeys(map, renames, owned);
    if (intoColumn !== undefined && columnStands && library === intoColumn.libraryId && text(row.record["heldFrontmatter"]) === undefined) map = movedIntoColumn(map, intoColumn.name, intoColumn.column, owned);
    const rowDeletes = deletes === undefined ? undefined : freeform === undefined ? deletes : freeformDeletes(deletes, freeformKeys, owned);
    map = applyPropertyOps(map, { propertySets: sets, propertyDeletes: rowDeletes });
    const properties = propsOrUndefined(sweepPurged(map, purgedKeysOf(tx, library)));
    if (samePropertyMaps(properties, row.record["properties"])) continue;
    if (propertiesGrewTooLarge(row.record["properties"], properties) !== null) {
      run.refuse("properties_too_large", row);
      continue;
    }
    writes.push({ kind: row.kind, id: row.id, before: row.record, after: titledAfter(row.record, { properties }, tx.when.at, true, tx.when.uid) });
  }
  await run.land(writes);
}

const FORBIDDEN_KEYS = ["__proto__", "prototype", "constructor"];

interface ValueChange {
  from?: unknown;
  to: unknown;
  numbered: boolean;
}

function valuesArg(value: unknown): Map<string, ValueChange> {
  if (!isPlainMap(value)) throw new ArgError("values");
  const out = new Map<string, ValueChange>();
  for (const id of Object.keys(value)) {
    const change = value[id];
    if (!isIdArg(id) || !isPlainMap(change)) throw new ArgError("values");
    const keys = Object.keys(change);
    const numbered = change["numbered"] === true;
    const allowed = numbered ? ["to", "numbered"] : ["from", "to"];
    if (keys.some((key) => !allowed.includes(key)) || (change["numbered"] !== undefined && !numbered)) throw new ArgError("values");
    out.set(id, numbered ? { to: change["to"], numbered } : { from: change["from"], to: change["to"], numbered });
  }
  if (out.size === 0) throw new ArgError("values");
  return out;
}

/** bulk.setValues: each note's own value under one key, all or nothing. */
export async function bulkSetValues(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  if (args["folders"] !== undefined) throw new ArgError("folders");
  if (args["whole"] !== undefined && args["whole"] !== false) throw new ArgError("whole");
  const libraryId = idArg(args["libraryId"], "libraryId");
  const key = args["key"];
  if (typeof key !== "string" || key === "" || FORBIDDEN_KEYS.includes(key)) throw new ArgError("key");
  const values = valuesArg(args["values"]);
  const walk = walkOf(tx);
  const access = bulkAccess(tx, ctx);
  const refusals = new Refusals(tx, true);
  const writes: Write[] = [];
  for (const [id, change] of values) {
    const row = tx.get("note", id);
    if (row === undefined || row.values["deleted"] === true) tx.refuse(WORKSPACE_CHANGED);
    const live: NotesRecord = recordOf(row, notesKindOf("note"));
    if (live["libraryId"] !== libraryId || live["folderId"] !== libraryId || deleteDecided(walk, live)) tx.refuse(WORKSPACE_CHANGED);
    const props = isPlainMap(live["properties"]) ? live["properties"] : {};
    const now = hasOwnKey(props, key) ? props[key] : undefined;
    const serials = isPlainMap(live["serials"]) ? live["serials"] : {};
    const mark = serialMark(libraryId, key);
    const from = change.numbered ? (hasOwnKey(serials, mark) ? serials[mark] : undefined) : change.from;
    if (!equalValue(now ?? null, from ?? null) || (change.numbered && from === undefined)) tx.refuse(WORKSPACE_CHANGED);
    if (access.denied("note", live)) refusals.refuse("no_grant", "note", id);
    const next: PropertyMap = applyPropertyOps(props, change.to === undefined ? { propertyDeletes: [key] } : { propertySets: { [key]: change.to } });
    const properties = propsOrUndefined(next);
    if (samePropertyMaps(properties, live["properties"])) continue;
    if (propertiesGrewTooLarge(live["properties"], properties) !== null) tx.refuse("properties_too_large");
    writes.push({ kind: "note", id, before: live, after: titledAfter(live, { properties }, tx.when.at, false) });
  }
  if (writes.length > 0) await land(tx, ctx, writes);
}
