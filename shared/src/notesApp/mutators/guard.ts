// The workspace guard every Undo and Redo carries: before a reversal puts something back, the
// row must still be as the person last saw it, and the place it returns to must still take it.
// Otherwise the reversal is refused rather than undoing work done since.
//
// Single-threaded; used by the thread that runs the request.

import { canonicalJson } from "../../canonicalJson";
import { lastSeq, Refusal, type JsonMap, type Row } from "../../engine/model";
import { hasOwnKey, isPlainMap } from "../../engine/own";
import type { Mutator } from "../../engine/run";
import { TEXT_MUTATION } from "../../engine/text";
import type { Tx } from "../../engine/tx";
import { parseSpreadConfigLoose, spreadGuardView } from "../../merge/spread";
import { SETTINGS_ID } from "../../records";
import { BAD_ARGS } from "../args";
import { notesKindOf } from "../kinds";
import { branchOf, sameBranch } from "../workspaceUndo";
import { walkOf } from "./folders";
import { destinationTakes } from "./places";

export const WORKSPACE_CHANGED = "workspace_changed";
export const DESTINATION_GONE = "destination_gone";
/** The most fields one guard may name. */
export const GUARD_FIELDS_MAX = 10_000;

const FORBIDDEN_STEPS = ["__proto__", "prototype", "constructor"];
const PLAIN_BULKS = ["bulk.trash", "bulk.restore", "bulk.archive", "bulk.move"];
const LIFECYCLE_NAMES = ["view.create", "spread.update", "filter.create"];
const BULK_LISTS: readonly [string, string][] = [
  ["notes", "note"],
  ["files", "file"],
  ["actions", "action"],
];

interface Guard {
  fields: { path: string[]; value: unknown }[];
  branch?: unknown;
  lifecycle?: { expect: unknown; fingerprint: unknown };
}

function bad(): never {
  throw new Refusal(BAD_ARGS);
}

function readGuard(raw: unknown, name: string): Guard {
  if (!isPlainMap(raw) || !Array.isArray(raw["fields"]) || raw["fields"].length > GUARD_FIELDS_MAX) bad();
  const fields: Guard["fields"] = [];
  for (const item of raw["fields"] as unknown[]) {
    if (!isPlainMap(item) || !Array.isArray(item["path"]) || item["path"].length === 0) bad();
    const path = item["path"] as unknown[];
    if (!path.every((step) => typeof step === "string")) bad();
    const hintName = name === "settings.propertyTypes" && path.length === 2 && path[0] === "propertyTypes";
    path.forEach((step, i) => {
      if (FORBIDDEN_STEPS.includes(step as string) && !(hintName && i === 1)) bad();
    });
    fields.push({ path: path as string[], value: item["value"] });
  }
  const guard: Guard = { fields };
  if (raw["branch"] !== undefined) guard.branch = raw["branch"];
  if (raw["lifecycle"] !== undefined) {
    const lifecycle = raw["lifecycle"];
    if (!isPlainMap(lifecycle)) bad();
    guard.lifecycle = { expect: lifecycle["expect"], fingerprint: lifecycle["fingerprint"] };
  }
  return guard;
}

/** The one row a reversal names, by kind and id, and the name it is checked under. */
function guardedRow(name: string, args: JsonMap): { kind: string; id: string; name: string } {
  if (name === TEXT_MUTATION) {
    if (args["kind"] !== "note" || args["field"] !== "body" || typeof args["id"] !== "string") bad();
    return { kind: "note", id: args["id"] as string, name: "note.edit" };
  }
  const [kind, verb] = [name.slice(0, name.indexOf(".")), name.slice(name.indexOf(".") + 1)];
  if (kind === "bulk") {
    const rows: { kind: string; id: string }[] = [];
    if (Array.isArray(args["folders"])) for (const id of args["folders"]) rows.push({ kind: "folder", id: String(id) });
    const items = args["items"];
    if (isPlainMap(items)) {
      for (const [list, itemKind] of BULK_LISTS) {
        const ids = hasOwnKey(items, list) ? items[list] : undefined;
        if (Array.isArray(ids)) for (const id of ids) rows.push({ kind: itemKind, id: String(id) });
      }
    }
    const only = rows.length === 1 ? rows[0] : undefined;
    if (only === undefined) bad();
    return { kind: only.kind, id: only.id, name: only.kind + "." + verb };
  }
  if (kind === "settings") return { kind: "settings", id: SETTINGS_ID, name };
  if (notesKindOf(kind) === undefined || typeof args["id"] !== "string") bad();
  return { kind, id: args["id"] as string, name };
}

/** The value at a path of the row as a guard compares it: a spread through its guard view, a type hint by own key. */
function valueAt(kind: string, row: Row, path: readonly string[]): unknown {
  let at: unknown = row.values;
  for (let i = 0; i < path.length; i++) {
    const step = path[i] as string;
    if (kind === "spread" && i === 0 && step === "config") {
      at = spreadGuardView(parseSpreadConfigLoose(row.values["config"]));
      continue;
    }
    if (!isPlainMap(at) || !hasOwnKey(at, step)) return undefined;
    at = at[step];
  }
  return at;
}

function sameValue(a: unknown, b: unknown): boolean {
  return canonicalJson(a === undefined ? null : a) === canonicalJson(b === undefined ? null : b);
}

function destinationOf(name: string, args: JsonMap): { field: string; to: unknown } | undefined {
  if (name === "folder.update" && hasOwnKey(args, "parentId")) return { field: "parentId", to: args["parentId"] };
  if ((name === "note.move" || name === "file.move" || name === "action.move") && hasOwnKey(args, "folderId")) return { field: "folderId", to: args["folderId"] };
  return undefined;
}

function readBack(tx: Tx, row: { kind: string; id: string }, args: JsonMap): boolean {
  const sets = isPlainMap(args["sets"]) ? args["sets"] : isPlainMap(args["properties"]) ? args["properties"] : undefined;
  if (sets === undefined) return true;
  const now = tx.get(row.kind, row.id)?.values["properties"];
  for (const key of Object.keys(sets)) {
    const value = isPlainMap(now) && hasOwnKey(now, key) ? now[key] : undefined;
    if (!sameValue(value, sets[key])) return false;
  }
  return true;
}

/** The mutator run behind the workspace guard whenever its arguments carry one. */
export function guarded(name: string, mutator: Mutator): Mutator {
  return async (tx, args, ctx) => {
    if (!hasOwnKey(args, "workspaceGuard") || args["workspaceGuard"] === undefined) return mutator(tx, args, ctx);
    const guard = readGuard(args["workspaceGuard"], name);
    const bare = guard.fields.length === 0 && guard.branch === undefined && guard.lifecycle === undefined;
    if (PLAIN_BULKS.includes(name) && bare) {
      if (args["whole"] !== true) bad();
      return mutator(tx, args, ctx);
    }
    const named = guardedRow(name, args);
    const live = tx.get(named.kind, named.id);
    const writesBefore = tx.writes;
    const landedNothing = (): boolean => tx.writes === writesBefore || tx.partial.size > 0;

    if (guard.lifecycle !== undefined) {
      const { expect, fingerprint } = guard.lifecycle;
      if (!LIFECYCLE_NAMES.includes(name) || expect !== "tombstone" || typeof fingerprint !== "string" || guard.fields.length > 0 || guard.branch !== undefined) bad();
      const out: JsonMap = { ...args };
      if (live !== undefined) {
        if (live.values["deleted"] !== true || live.values["lastFingerprint"] !== fingerprint) tx.refuse(WORKSPACE_CHANGED);
        out["baseRev"] = lastSeq(live);
      }
      await mutator(tx, out, ctx);
      if (landedNothing()) tx.refuse(WORKSPACE_CHANGED);
      return;
    }

    if (live === undefined || live.values["deleted"] === true) throw new Refusal(WORKSPACE_CHANGED);
    for (const field of guard.fields) if (!sameValue(valueAt(named.kind, live, field.path), field.value)) tx.refuse(WORKSPACE_CHANGED);
    if (guard.branch !== undefined) {
      if (named.kind !== "folder") bad();
      if (!sameBranch(guard.branch, branchOf(tx, named.id))) tx.refuse(WORKSPACE_CHANGED);
    }
    const destination = destinationOf(named.name, args);
    if (destination !== undefined) {
      const to = destination.to === undefined || destination.to === null ? null : destination.to;
      const here = live.values[destination.field];
      // A destination of the wrong shape is left to the mutator, whose argument reader refuses it.
      if (typeof to === "string" || to === null) {
        if (to !== (typeof here === "string" ? here : null) && !destinationTakes(walkOf(tx), to)) tx.refuse(DESTINATION_GONE);
      }
    }
    await mutator(tx, { ...args, baseRev: lastSeq(live) }, ctx);
    if (landedNothing()) tx.refuse(WORKSPACE_CHANGED);
    if (named.name.endsWith(".setProperties") && !readBack(tx, named, args)) tx.refuse(WORKSPACE_CHANGED);
  };
}
