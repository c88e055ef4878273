// The small kinds: actions, views of a library, saved filters, the shelf's free-form property
// types and the ID counters of libraries. A view or filter edited on one device after another
// deleted it comes back with the edit, so a person's change to it is never silently lost.
//
// Single-threaded; used by the thread that runs the request.

import type { JsonMap } from "../../engine/model";
import { isPlainMap, putOwn } from "../../engine/own";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import { sanitizeName } from "../../fileNames";
import { parseFilterRules } from "../../filters";
import { isReservedKey } from "../../library/definitionKeys";
import { mergeViewConfig3 } from "../../merge/viewConfig";
import { uniqueViewFileName } from "../../noteNames";
import { recordOf, SETTINGS_ID, type NotesRecord } from "../../records";
import { counterOf, counterValues, serialCounterKey, serialHolesAbove, serialKeysOf } from "../../serial";
import { defaultSettingsRecord } from "../../shelfSettings";
import { isTableViewType, normalizeIcon, normalizeViewType } from "../../text";
import { tombstoneOf } from "../records";
import { ArgError, folderIdArg, FREEFORM_TYPES, idArg, normalizeFilterRules, normalizeViewConfig, pickScalar, readPropertyTypes, readTypeHint, revArg, structuralSteps, type TypeHint } from "../args";
import { deniedAtLanding } from "../check";
import { notesKindOf } from "../kinds";
import { suppliedBase } from "../rowBase";
import { libraryTextFor } from "./common";
import { walkOf } from "./folders";
import { land, type Landing } from "./land";
import { folderGone, landingFolder, leavesArchivedPlace, placeTrashed } from "./places";
import { baseOrLost, needsBase, recordAtRev } from "./reads";

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function live(tx: Tx, kind: string, id: string): NotesRecord | undefined {
  const row = tx.get(kind, id);
  return row === undefined || row.values["deleted"] === true ? undefined : recordOf(row, notesKindOf(kind));
}

function existing(tx: Tx, kind: string, id: string): NotesRecord | undefined {
  const row = tx.get(kind, id);
  return row === undefined ? undefined : recordOf(row, notesKindOf(kind));
}

function rankArg(raw: unknown, fallback: number): number {
  if (raw === undefined || raw === null) return fallback;
  if (typeof raw !== "number" || !Number.isFinite(raw)) throw new ArgError("rank");
  return raw;
}

function stepsOrRefuse(tx: Tx, raw: unknown): string {
  const steps = structuralSteps(raw);
  if (steps === null) tx.refuse("invalid_steps");
  return steps;
}

function sameRecord(a: Readonly<NotesRecord>, b: Readonly<NotesRecord>, keys: readonly string[]): boolean {
  return keys.every((key) => JSON.stringify(a[key] ?? null) === JSON.stringify(b[key] ?? null));
}

// Actions.

export async function actionCreate(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  const folderId = folderIdArg(args["folderId"]);
  const rank = rankArg(args["rank"], 0);
  const steps = args["steps"] === undefined || args["steps"] === null ? "[]" : stepsOrRefuse(tx, args["steps"]);
  const before = existing(tx, "action", id);
  if (before !== undefined && before.deleted !== true) tx.refuse("exists");
  if (folderGone(walkOf(tx), folderId)) tx.refuse("deleted");
  const name = args["name"] === undefined ? "Action" : sanitizeName(args["name"]);
  const after: NotesRecord = { id, rev: before?.rev ?? 0, updatedAt: tx.when.at, deleted: false, name: name === "" ? "Action" : name, folderId, steps, rank, createdAt: tx.when.at };
  await land(tx, ctx, [{ kind: "action", id, before, after }]);
}

export async function actionUpdate(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  const askedRank = args["rank"] === undefined ? undefined : rankArg(args["rank"], 0);
  const askedSteps = args["steps"] === undefined ? undefined : stepsOrRefuse(tx, args["steps"]);
  const now = live(tx, "action", id);
  if (now === undefined) return;
  const baseRev = args["baseRev"] === undefined ? undefined : revArg(args["baseRev"]);
  const found = baseRev === undefined || baseRev === now.rev ? undefined : baseOrLost(tx, "action", id, baseRev, suppliedBase(args), now);
  const own = found?.base ?? now;
  const mine: NotesRecord = { ...own };
  if (args["name"] !== undefined) mine["name"] = sanitizeName(args["name"]) || "Action";
  if (askedRank !== undefined) mine["rank"] = askedRank;
  if (askedSteps !== undefined) mine["steps"] = askedSteps;
  const after: NotesRecord = { ...now, updatedAt: tx.when.at };
  for (const key of ["name", "rank", "steps"]) after[key] = found === undefined || found.lost ? mine[key] : pickScalar(own[key], mine[key], now[key]);
  if (sameRecord(after, now, ["name", "rank", "steps"])) return;
  const landing: Landing = {};
  if (found !== undefined && baseRev !== undefined) landing.merged = { base: baseRev, against: now.rev };
  await land(tx, ctx, [{ kind: "action", id, before: now, after, ...(found !== undefined && !found.lost ? { base: own } : {}) }], landing);
}

export async function actionMove(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  const asked = args["folderId"] === undefined ? undefined : folderIdArg(args["folderId"]);
  const now = live(tx, "action", id);
  if (now === undefined) return;
  const walk = walkOf(tx);
  const from = text(now["folderId"]) ?? null;
  const to = asked === undefined ? from : landingFolder(walk, asked);
  if (to === from || now["trashed"] === true || placeTrashed(walk, from) || placeTrashed(walk, to)) return;
  const after: NotesRecord = { ...now, updatedAt: tx.when.at, folderId: to };
  if (leavesArchivedPlace(walk, from, to)) after["archived"] = true;
  await land(tx, ctx, [{ kind: "action", id, before: now, after }], { own: { kind: "action", id } });
}

// Views.

function viewsOf(tx: Tx, libraryId: string): NotesRecord[] {
  return tx.all("view").filter((row) => row.values["deleted"] !== true && row.values["libraryId"] === libraryId).map((row) => recordOf(row, notesKindOf("view")));
}

function isLiveLibrary(tx: Tx, libraryId: string | undefined): libraryId is string {
  return libraryId !== undefined && libraryTextFor(tx, libraryId) !== undefined;
}

export async function viewCreate(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  const libraryId = idArg(args["libraryId"], "libraryId");
  const rank = rankArg(args["rank"], 0);
  const config = normalizeViewConfig(args["config"]);
  const before = existing(tx, "view", id);
  if (before !== undefined && before.deleted !== true) tx.refuse("exists");
  if (!isLiveLibrary(tx, libraryId)) return;
  const name = (args["name"] === undefined ? "" : sanitizeName(args["name"])) || "View";
  const after: NotesRecord = { id, rev: before?.rev ?? 0, updatedAt: tx.when.at, deleted: false, libraryId, name, fileName: uniqueViewFileName(viewsOf(tx, libraryId), libraryId, name, id), type: normalizeViewType(args["type"]), rank, createdAt: tx.when.at };
  if (config !== undefined) after["config"] = config;
  await land(tx, ctx, [{ kind: "view", id, before, after }]);
}

/** Whether the view is its library's last table view: it keeps its type and library. */
function lastTable(tx: Tx, view: Readonly<NotesRecord>): boolean {
  if (!isTableViewType(view["type"])) return false;
  const library = text(view["libraryId"]) ?? "";
  return !viewsOf(tx, library).some((other) => other.id !== view.id && isTableViewType(other["type"]));
}

/** The row a view or filter edit brings back over its tombstone: the base at baseRev (or the row before the delete, when the device lost it). */
function revivalBase(tx: Tx, kind: string, tomb: NotesRecord, args: JsonMap): NotesRecord | undefined {
  if (args["baseRev"] === undefined) return undefined;
  const baseRev = revArg(args["baseRev"]);
  if (baseRev >= tomb.rev) return undefined;
  const supplied = suppliedBase(args);
  const base = supplied?.row !== undefined && supplied.rev === baseRev ? supplied.row : recordAtRev(tx, kind, tomb.id, baseRev);
  if (base !== undefined) return base.deleted === true ? undefined : base;
  if (supplied?.lost === true) {
    const before = tx.getAt(kind, tomb.id, tomb.rev - 1);
    return before === null || before.values["deleted"] === true ? undefined : recordOf(before, notesKindOf(kind));
  }
  throw needsBase(kind, tomb.id, baseRev);
}

export async function viewUpdate(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  if (args["name"] !== undefined && typeof args["name"] !== "string") throw new ArgError("name");
  const askedRank = args["rank"] === undefined ? undefined : rankArg(args["rank"], 0);
  const askedLibrary = args["libraryId"] === undefined ? undefined : idArg(args["libraryId"], "libraryId");
  const row = existing(tx, "view", id);
  if (row === undefined) return;
  const mineOver = (own: NotesRecord): NotesRecord => {
    const mine: NotesRecord = { ...own };
    if (args["name"] !== undefined) mine["name"] = sanitizeName(args["name"]) || "View";
    if (args["type"] !== undefined) mine["type"] = normalizeViewType(args["type"]);
    if (args["config"] !== undefined) mine["config"] = normalizeViewConfig(args["config"]);
    if (askedRank !== undefined) mine["rank"] = askedRank;
    if (askedLibrary !== undefined) mine["libraryId"] = askedLibrary;
    return mine;
  };
  const fields = ["name", "type", "config", "rank", "libraryId"];
  let after: NotesRecord;
  const landing: Landing = {};
  let base: NotesRecord | undefined;
  if (row.deleted === true) {
    // An edit made before the delete, arriving after it: the view comes back with the edit.
    base = revivalBase(tx, "view", row, args);
    if (base === undefined) return;
    after = { ...mineOver(base), id, rev: row.rev, updatedAt: tx.when.at, deleted: false };
    if (!isLiveLibrary(tx, text(after["libraryId"])) || sameRecord(after, base, fields)) return;
    if (deniedAtLanding(tx, ctx, text(after["libraryId"]) ?? null, "structure")) tx.refuse("no_grant");
    delete after["lastFingerprint"];
    landing.merged = { base: args["baseRev"] as number, against: row.rev };
  } else {
    const baseRev = args["baseRev"] === undefined ? undefined : revArg(args["baseRev"]);
    const found = baseRev === undefined || baseRev === row.rev ? undefined : baseOrLost(tx, "view", id, baseRev, suppliedBase(args), row);
    base = found !== undefined && !found.lost ? found.base : undefined;
    const mine = mineOver(found?.base ?? row);
    after = { ...row, updatedAt: tx.when.at };
    if (base !== undefined) {
      for (const key of ["name", "type", "rank", "libraryId"]) after[key] = pickScalar(base[key], mine[key], row[key]);
      after["config"] = mergeViewConfig3(text(base["config"]), text(mine["config"]), text(row["config"]));
    } else for (const key of fields) after[key] = mine[key];
    if (!isLiveLibrary(tx, text(after["libraryId"]))) after["libraryId"] = row["libraryId"];
    if (lastTable(tx, row)) {
      after["type"] = row["type"];
      after["libraryId"] = row["libraryId"];
    }
    if (after["libraryId"] !== row["libraryId"] && deniedAtLanding(tx, ctx, text(after["libraryId"]) ?? null, "structure")) tx.refuse("no_grant");
    if (found !== undefined && baseRev !== undefined) landing.merged = { base: baseRev, against: row.rev };
    if (sameRecord(after, row, fields)) return;
  }
  if (after["config"] === undefined) delete after["config"];
  const library = text(after["libraryId"]) ?? "";
  if (row.deleted === true || after["name"] !== row["name"] || after["libraryId"] !== row["libraryId"]) after["fileName"] = uniqueViewFileName(viewsOf(tx, library), library, after["name"], id);
  await land(tx, ctx, [{ kind: "view", id, before: row, after, ...(base !== undefined ? { base } : {}) }], landing);
}

async function deleteSmall(tx: Tx, ctx: MutatorContext, kind: string, args: JsonMap, keep?: (row: NotesRecord) => boolean): Promise<void> {
  const id = idArg(args["id"]);
  const now = live(tx, kind, id);
  if (now === undefined) return;
  if (args["baseRev"] !== undefined && revArg(args["baseRev"]) !== now.rev) return;
  if (keep?.(now) === true) return;
  await land(tx, ctx, [{ kind, id, before: now, after: tombstoneOf(kind, now, tx.when.at) }]);
}

export async function viewDelete(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  await deleteSmall(tx, ctx, "view", args, (view) => viewsOf(tx, text(view["libraryId"]) ?? "").length <= 1 || lastTable(tx, view));
}

// Filters.

function renamesArg(raw: unknown): Map<string, string> {
  const out = new Map<string, string>();
  if (raw === undefined || raw === null) return out;
  if (!isPlainMap(raw)) throw new ArgError("invalid renames");
  for (const from of Object.keys(raw)) {
    const to = raw[from];
    if (typeof to !== "string" || to.trim() === "" || isReservedKey(to.trim())) throw new ArgError("invalid renames");
    out.set(from, to.trim());
  }
  return out;
}

/** The rules with every rule on a renamed property renamed, nested groups included; other rules as they are. */
function renamedRules(rules: string | undefined, renames: ReadonlyMap<string, string>): string | undefined {
  if (rules === undefined || renames.size === 0) return rules;
  const tree = parseFilterRules(rules);
  if (tree === null) return rules;
  const walk = (nodes: unknown[]): unknown[] =>
    nodes.map((node) => {
      if (!isPlainMap(node)) return node;
      const out: Record<string, unknown> = {};
      for (const key of Object.keys(node)) putOwn(out, key, node[key]);
      if (Array.isArray(node["rules"])) out["rules"] = walk(node["rules"]);
      const property = node["property"];
      if (typeof property === "string" && renames.has(property)) out["property"] = renames.get(property);
      return out;
    });
  return JSON.stringify(walk(tree));
}

export async function filterCreate(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  const rank = rankArg(args["rank"], 0);
  const before = existing(tx, "filter", id);
  if (before !== undefined && before.deleted !== true) tx.refuse("exists");
  const name = (args["name"] === undefined ? "" : sanitizeName(args["name"])) || "Untitled filter";
  const after: NotesRecord = { id, rev: before?.rev ?? 0, updatedAt: tx.when.at, deleted: false, name, rank, createdAt: tx.when.at };
  const icon = normalizeIcon(args["icon"]);
  if (icon !== undefined) after["icon"] = icon;
  const rules = normalizeFilterRules(args["rules"]);
  if (rules !== undefined) after["rules"] = rules;
  await land(tx, ctx, [{ kind: "filter", id, before, after }]);
}

export async function filterUpdate(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const id = idArg(args["id"]);
  const askedRank = args["rank"] === undefined ? undefined : rankArg(args["rank"], 0);
  const renames = renamesArg(args["renames"]);
  const row = existing(tx, "filter", id);
  if (row === undefined) return;
  const mineOver = (own: NotesRecord): NotesRecord => {
    const mine: NotesRecord = { ...own };
    if (args["name"] !== undefined) mine["name"] = sanitizeName(args["name"]) || "Untitled filter";
    if (args["icon"] !== undefined) mine["icon"] = normalizeIcon(args["icon"]);
    if (args["rules"] !== undefined) mine["rules"] = normalizeFilterRules(args["rules"]);
    if (askedRank !== undefined) mine["rank"] = askedRank;
    mine["rules"] = renamedRules(text(mine["rules"]), renames);
    return mine;
  };
  const fields = ["name", "icon", "rules", "rank"];
  const landing: Landing = {};
  let after: NotesRecord;
  let base: NotesRecord | undefined;
  if (row.deleted === true) {
    if (!fields.some((key) => args[key] !== undefined)) return;
    base = revivalBase(tx, "filter", row, args);
    if (base === undefined) return;
    after = { ...mineOver(base), id, rev: row.rev, updatedAt: tx.when.at, deleted: false };
    if (sameRecord(after, base, fields)) return;
    delete after["lastFingerprint"];
    landing.merged = { base: args["baseRev"] as number, against: row.rev };
  } else {
    const baseRev = args["baseRev"] === undefined ? undefined : revArg(args["baseRev"]);
    const found = baseRev === undefined || baseRev === row.rev ? undefined : baseOrLost(tx, "filter", id, baseRev, suppliedBase(args), row);
    base = found !== undefined && !found.lost ? found.base : undefined;
    const mine = mineOver(found?.base ?? row);
    after = { ...row, updatedAt: tx.when.at };
    for (const key of fields) after[key] = base === undefined ? mine[key] : pickScalar(base[key], mine[key], row[key]);
    if (renames.size > 0) after["rules"] = renamedRules(text(after["rules"]), renames);
    if (found !== undefined && baseRev !== undefined) landing.merged = { base: baseRev, against: row.rev };
    if (sameRecord(after, row, fields)) return;
  }
  for (const key of ["icon", "rules"]) if (after[key] === undefined) delete after[key];
  await land(tx, ctx, [{ kind: "filter", id, before: row, after, ...(base !== undefined ? { base } : {}) }], landing);
}

export async function filterDelete(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  await deleteSmall(tx, ctx, "filter", args);
}

// Shelf settings and ID counters.

function nameArg(raw: unknown, message = "invalid property name"): string {
  if (typeof raw !== "string" || raw.trim() === "") throw new ArgError(message);
  return raw.trim();
}

function freeformHint(raw: unknown): TypeHint {
  const reading = readTypeHint(raw);
  if (!reading.ok) throw new ArgError(reading.error);
  if (!(FREEFORM_TYPES as readonly string[]).includes(reading.hint.type)) throw new ArgError("invalid type hint");
  return reading.hint;
}

export async function settingsPropertyTypes(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const operations = args["operations"];
  if (!Array.isArray(operations) || operations.length === 0) throw new ArgError("operations required");
  const row = tx.get("settings", SETTINGS_ID);
  const before = row === undefined ? undefined : recordOf(row, notesKindOf("settings"));
  const types = readPropertyTypes(before?.["propertyTypes"]);
  const had = JSON.stringify(types);
  for (const raw of operations) {
    if (!isPlainMap(raw)) throw new ArgError("operations required");
    const name = nameArg(raw["name"]);
    const has = Object.prototype.hasOwnProperty.call(types, name);
    switch (raw["op"]) {
      case "remove":
        if (has) delete types[name];
        break;
      case "rename": {
        const to = nameArg(raw["to"]);
        if (isReservedKey(to)) throw new ArgError("invalid property name");
        if (!has || to === name) break;
        const hint = types[name] as TypeHint;
        delete types[name];
        putOwn(types, to, hint);
        break;
      }
      case "set":
        putOwn(types, name, freeformHint(raw["hint"]));
        break;
      case "register": {
        const hint = freeformHint(raw["hint"]);
        if (raw["noteId"] !== undefined) {
          if (typeof raw["noteId"] !== "string") throw new ArgError("invalid registration subject");
          if (!registrable(tx, raw["noteId"], name)) break;
        }
        if (has || isReservedKey(name)) break;
        putOwn(types, name, hint);
        break;
      }
      default:
        throw new ArgError("operations required");
    }
  }
  if (JSON.stringify(types) === had) return;
  const after: NotesRecord = { ...(before ?? defaultSettingsRecord(tx.when.at)), updatedAt: tx.when.at, deleted: false, propertyTypes: types };
  await land(tx, ctx, [{ kind: "settings", id: SETTINGS_ID, before, after }]);
}

/** A registration from a note counts only while the note holds that property outside any column of its library. */
function registrable(tx: Tx, noteId: string, name: string): boolean {
  const note = live(tx, "note", noteId);
  if (note === undefined || !isPlainMap(note["properties"]) || !Object.prototype.hasOwnProperty.call(note["properties"], name)) return false;
  const library = libraryTextFor(tx, text(note["libraryId"]));
  if (library === undefined) return true;
  try {
    const definition = JSON.parse(library) as Record<string, unknown>;
    return !["properties", "deletedProperties", "purgedProperties"].some((tier) => isPlainMap(definition[tier]) && Object.prototype.hasOwnProperty.call(definition[tier], name));
  } catch {
    return false;
  }
}

export async function libraryLiftSerial(tx: Tx, args: JsonMap): Promise<void> {
  const libraryId = idArg(args["libraryId"], "libraryId");
  const key = typeof args["key"] === "string" && args["key"] !== "" ? args["key"] : undefined;
  if (key === undefined) throw new ArgError("key is required");
  const last = args["last"];
  if (typeof last !== "number" || !Number.isSafeInteger(last) || last < 1) throw new ArgError("last must be a whole number of one or more");
  const library = libraryTextFor(tx, libraryId);
  if (library === undefined) return;
  if (!serialKeysOf(library, libraryId).includes(key)) tx.refuse("not_serial");
  const counterId = serialCounterKey(libraryId, key);
  const row = tx.get("serial", counterId);
  const counter = counterOf(row?.values);
  const next = row === undefined ? { last, holes: [] } : { last: Math.max(counter.last, last), holes: serialHolesAbove(counter.holes, last) };
  const values = counterValues(next);
  if (row !== undefined && JSON.stringify(values) === JSON.stringify(counterValues(counter))) return;
  // Counter rows hold only the counter, as the numbering writes them.
  if (row === undefined) tx.create("serial", counterId, values);
  else tx.set("serial", counterId, { last: values["last"], holes: values["holes"] });
}
