// The reversal of an applied change: the inverse mutations that put every row it wrote back as it
// was, each guarded by the values it sets back, so that a reversal never overwrites what changed
// since. Built from the local commit's applied writes, walked last first.
//
//   writes (last first) ─► per record: restore, archive, move, properties, title, content, trash
//                       ─► joins of plain bulk inverses (≤ 6,000 rows each) ─► ordering ─► label
//
// Pure; callable from any thread.

import { putOwn } from "../../../shared/src/engine/own";
import { parseSpreadConfigLoose, spreadGuardView } from "../../../shared/src/merge/spread";
import type { AppliedChange, AppliedWrite } from "../localCommit/types";
import { changedFields, REVERSIBLE, sameJson } from "./fields";
import { labelOf } from "./labels";
import type { GuardField, InverseCommand } from "./types";

/** The most rows one joined bulk inverse names. */
export const BULK_INVERSE_MAX = 6_000;

/** The mutation names whose changes a step can reverse. */
export const REVERSIBLE_NAMES: ReadonlySet<string> = new Set([
  "settings.propertyTypes",
  "bulk.archive",
  "bulk.trash",
  "bulk.restore",
  "bulk.move",
  "bulk.setProperties",
  "bulk.setValues",
  "note.create",
  "note.edit",
  "note.rename",
  "note.setProperties",
  "note.move",
  "file.create",
  "file.rename",
  "file.setProperties",
  "file.move",
  "folder.create",
  "folder.update",
  "view.create",
  "view.update",
  "view.delete",
  "action.create",
  "action.update",
  "action.move",
  "spread.update",
  "spread.delete",
  "filter.create",
  "filter.update",
  "filter.delete",
  "library.numberRows",
]);

/** The most bytes of values one `bulk.setValues` inverse carries. */
export const SET_VALUES_MAX_BYTES = 1_000_000;

export interface Reversal {
  commands: InverseCommand[];
  label: string;
  /** The mutation ids reversed. */
  ids: string[];
  /** Every record the commands name, as kind ":" id. */
  records: string[];
}

type Row = Record<string, unknown>;

const BULK_LIST: Readonly<Record<string, string>> = { note: "notes", file: "files", action: "actions" };

function isLive(row: Row | undefined): row is Row {
  return row !== undefined && row.deleted !== true;
}

function place(row: Row, field: string): string | null {
  const v = row[field];
  return typeof v === "string" ? v : null;
}

function guard(fields: GuardField[]): { workspaceGuard: { fields: GuardField[] } } {
  return { workspaceGuard: { fields } };
}

function field(path: string[], value: unknown): GuardField {
  return { path, value: value === undefined ? null : value };
}

/** A bulk inverse that several rows may share: joined by name and key, emitted where its first row was met. */
interface Join {
  name: string;
  key: string;
  args: Record<string, unknown>;
  folders: string[];
  items: Record<string, string[]>;
  count: number;
  /** The one row's guard, used when the join stays a single row. */
  single?: GuardField[];
}

class Builder {
  readonly out: (InverseCommand | Join)[] = [];
  readonly records = new Set<string>();
  private readonly open = new Map<string, Join>();

  command(name: string, args: Record<string, unknown>, record: string): void {
    this.out.push({ name, args });
    this.records.add(record);
  }

  /** Adds a row to the open join of that name and key, starting a new one past 6,000 rows. */
  join(name: string, key: string, args: Record<string, unknown>, kind: string, id: string, single: GuardField[]): void {
    const k = name + "\u0000" + key;
    let j = this.open.get(k);
    if (j === undefined || j.count >= BULK_INVERSE_MAX) {
      j = { name, key, args, folders: [], items: {}, count: 0, single };
      this.open.set(k, j);
      this.out.push(j);
    }
    if (kind === "folder") j.folders.push(id);
    else {
      const list = BULK_LIST[kind] as string;
      (j.items[list] ??= []).push(id);
    }
    j.count++;
    if (j.count > 1) delete j.single;
    this.records.add(kind + ":" + id);
  }

  commands(): InverseCommand[] {
    return this.out.map((c) => {
      if (!("key" in c)) return c;
      const args: Record<string, unknown> = { ...c.args };
      if (c.folders.length > 0) args.folders = c.folders;
      if (Object.keys(c.items).length > 0) args.items = c.items;
      args.whole = true;
      args.workspaceGuard = { fields: c.single ?? [] };
      return { name: c.name, args };
    });
  }
}

/** The inverses of one kind that brings its own reverser; undefined when there is none. */
function smallKindInverse(b: Builder, w: AppliedWrite): boolean {
  const before = w.before;
  const after = w.after;
  const record = w.kind + ":" + w.id;
  const fingerprint = typeof after.lastFingerprint === "string" ? after.lastFingerprint : undefined;
  if (isLive(before) && !isLive(after)) {
    if (fingerprint === undefined) return false;
    const lifecycle = { workspaceGuard: { fields: [], lifecycle: { expect: "tombstone", fingerprint } } };
    if (w.kind === "view") b.command("view.create", { id: w.id, libraryId: before.libraryId, name: before.name, type: before.type, config: before.config, rank: before.rank, ...lifecycle }, record);
    else if (w.kind === "filter") b.command("filter.create", { id: w.id, name: before.name, icon: before.icon, rules: before.rules, rank: before.rank, ...lifecycle }, record);
    else b.command("spread.update", { id: w.id, folderId: place(before, "folderId"), config: before.config ?? null, ...lifecycle }, record);
    return true;
  }
  if (!isLive(before) && isLive(after)) {
    if (w.kind === "view") b.command("view.delete", { id: w.id, ...guard(["libraryId", "name", "type", "config", "rank"].map((f) => field([f], after[f]))) }, record);
    else if (w.kind === "filter") b.command("filter.delete", { id: w.id, ...guard(["name", "icon", "rules", "rank"].map((f) => field([f], after[f]))) }, record);
    else b.command("spread.delete", { id: w.id, ...guard([field(["config"], spreadGuardView(parseSpreadConfigLoose(after.config)))]) }, record);
    return true;
  }
  if (!isLive(before) || !isLive(after)) return false;
  const changed = changedFields(w.kind, before, after);
  const reversible = REVERSIBLE[w.kind] as ReadonlySet<string>;
  if (changed.some((f) => !reversible.has(f))) return false;
  if (changed.length === 0) return true;
  if (w.kind === "spread") {
    if (changed.includes("folderId")) return false;
    b.command("spread.update", { id: w.id, folderId: place(after, "folderId"), config: before.config ?? null, ...guard([field(["config"], spreadGuardView(parseSpreadConfigLoose(after.config)))]) }, record);
    return true;
  }
  const args: Record<string, unknown> = { id: w.id };
  for (const f of changed) args[f] = before[f] ?? null;
  b.command(w.kind + ".update", { ...args, ...guard(changed.map((f) => field([f], after[f]))) }, record);
  return true;
}

function typeHints(row: Row | undefined): Record<string, unknown> {
  const v = row?.propertyTypes;
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

/** The shelf's property types set back, each changed name guarded. */
function settingsInverse(w: AppliedWrite): InverseCommand | false | undefined {
  const before = w.before ?? {};
  const changed = changedFields("settings", before, w.after);
  if (changed.some((f) => f !== "propertyTypes")) return false;
  if (changed.length === 0) return undefined;
  const was = typeHints(before);
  const now = typeHints(w.after);
  const operations: Record<string, unknown>[] = [];
  const fields: GuardField[] = [];
  for (const name of [...new Set([...Object.keys(was), ...Object.keys(now)])].sort()) {
    if (sameJson(was[name], now[name])) continue;
    operations.push(Object.prototype.hasOwnProperty.call(was, name) ? { op: "set", name, hint: was[name] } : { op: "remove", name });
    fields.push(field(["propertyTypes", name], now[name]));
  }
  if (operations.length === 0) return undefined;
  return { name: "settings.propertyTypes", args: { operations, ...guard(fields) } };
}

/** The guard of a record created by the change: every reversible field it holds. */
function creationGuard(kind: string, after: Row): GuardField[] {
  const fields: GuardField[] = [];
  for (const f of [...(REVERSIBLE[kind] ?? [])].sort()) {
    if (f === "content") {
      if (after.contentHash !== undefined) fields.push(field(["contentHash"], after.contentHash));
    } else fields.push(field([f], after[f]));
  }
  return fields;
}

/** The inverse of a record's creation: trashed again on its own, guarded by everything it holds now. */
export function creationInverse(kind: string, id: string, after: Record<string, unknown>): InverseCommand {
  const rows = kind === "folder" ? { folders: [id] } : { items: { [BULK_LIST[kind] as string]: [id] } };
  return { name: "bulk.trash", args: { ...rows, whole: true, ...guard(creationGuard(kind, after)) } };
}

/** A row that crossed a library's edge with its folder's move, put back by the folder's inverse. */
interface CarriedRow {
  kind: "note" | "file";
  id: string;
  from: { libraryId: string | null; properties?: unknown };
  to: { libraryId: string | null; properties?: unknown };
}

/**
 * The rows each moved folder took across a library's edge (left in the folder, their library
 * changed in the same change), by folder id; with the writes they came from, which the folder's
 * inverse stands for. A row written more than once is left to its own inverses.
 */
function carriedRows(writes: readonly AppliedWrite[]): { byFolder: Map<string, CarriedRow[]>; carried: Set<AppliedWrite> } {
  const byFolder = new Map<string, CarriedRow[]>();
  const carried = new Set<AppliedWrite>();
  const moved = new Set<string>();
  const times = new Map<string, number>();
  for (const w of writes) {
    times.set(w.kind + ":" + w.id, (times.get(w.kind + ":" + w.id) ?? 0) + 1);
    if (w.kind === "folder" && isLive(w.before) && isLive(w.after) && !sameJson(w.before.parentId, w.after.parentId)) moved.add(w.id);
  }
  if (moved.size === 0) return { byFolder, carried };
  for (const w of writes) {
    if ((w.kind !== "note" && w.kind !== "file") || times.get(w.kind + ":" + w.id) !== 1 || !isLive(w.before) || !isLive(w.after)) continue;
    const folder = place(w.after, "folderId");
    if (folder === null || !moved.has(folder) || place(w.before, "folderId") !== folder) continue;
    const was = place(w.before, "libraryId");
    const now = place(w.after, "libraryId");
    if (was === now) continue;
    const row: CarriedRow =
      w.kind === "note"
        ? { kind: "note", id: w.id, from: { libraryId: now, properties: w.after.properties ?? {} }, to: { libraryId: was, properties: w.before.properties ?? {} } }
        : { kind: "file", id: w.id, from: { libraryId: now }, to: { libraryId: was } };
    const list = byFolder.get(folder) ?? [];
    list.push(row);
    byFolder.set(folder, list);
    carried.add(w);
  }
  return { byFolder, carried };
}

/** The inverses of a note, file, folder or action; false when the change cannot be reversed. */
function recordInverse(b: Builder, w: AppliedWrite, carried: ReadonlyMap<string, CarriedRow[]>): boolean {
  const { kind, id } = w;
  const before = w.before;
  const after = w.after;
  const record = kind + ":" + id;
  if (!isLive(after)) return false;
  if (!isLive(before)) {
    if (before !== undefined || kind === "file") return false;
    // Each creation is trashed again on its own, guarded by everything it was made with.
    const inverse = creationInverse(kind, id, after);
    b.command(inverse.name, inverse.args, record);
    return true;
  }
  const changed = changedFields(kind, before, after);
  const reversible = REVERSIBLE[kind] as ReadonlySet<string>;
  if (changed.some((f) => !reversible.has(f))) return false;
  if (changed.length === 0) return true;
  const has = (f: string): boolean => changed.includes(f);
  const trashed = after.trashed === true;

  // Out of the trash again when the change put it there.
  if (has("trashed") && trashed) b.join("bulk.restore", "", {}, kind, id, [field(["trashed"], true)]);
  if (has("archived")) {
    const value = before.archived === true;
    b.join("bulk.archive", String(value), { archived: value }, kind, id, [field(["archived"], after.archived)]);
  }
  if (kind === "folder") {
    const f = changed.filter((c) => c === "parentId" || c === "name" || c === "icon" || c === "library");
    if (f.includes("library") && typeof before.library !== "string") return false;
    if (f.length > 0) {
      const args: Record<string, unknown> = { id };
      for (const c of f) args[c] = before[c] ?? null;
      const fields = f.map((c) => field([c], after[c]));
      if (f.includes("parentId")) fields.push(field(["trashed"], after.trashed));
      // The rows that left (or entered) a library with the folder go back with it, as they were.
      const rows = f.includes("parentId") ? carried.get(id) : undefined;
      if (rows !== undefined) {
        args.rows = rows;
        for (const r of rows) b.records.add(r.kind + ":" + r.id);
      }
      b.command("folder.update", { ...args, ...guard(fields) }, record);
    }
  } else {
    const moved = has("folderId") || has("libraryId");
    const props = has("properties");
    if (moved) {
      const from = place(after, "folderId");
      const to = place(before, "folderId");
      if (kind !== "action" && (props || has("libraryId"))) {
        const args: Record<string, unknown> = { id, folderId: to };
        const fields = [field(["folderId"], from), field(["trashed"], after.trashed)];
        if (has("libraryId")) {
          args.libraryId = before.libraryId ?? null;
          fields.push(field(["libraryId"], after.libraryId));
        }
        if (props) {
          args.properties = before.properties ?? {};
          fields.push(field(["properties"], after.properties));
        }
        b.command(kind + ".move", { ...args, ...guard(fields) }, record);
      } else if (from !== to) {
        b.join("bulk.move", JSON.stringify([to, from]), { destination: to, from }, kind, id, []);
      }
    }
    if (props && !(moved && kind !== "action")) {
      const was = (before.properties ?? {}) as Row;
      const now = (after.properties ?? {}) as Row;
      const sets: Row = {};
      const deletes: string[] = [];
      const fields: GuardField[] = [];
      for (const key of [...new Set([...Object.keys(was), ...Object.keys(now)])].sort()) {
        if (sameJson(was[key], now[key])) continue;
        if (Object.prototype.hasOwnProperty.call(was, key)) sets[key] = was[key];
        else deletes.push(key);
        fields.push(field(["properties", key], now[key]));
      }
      const args: Record<string, unknown> = { id, sets };
      if (deletes.length > 0) {
        args.deletes = deletes;
        args.freeformKeys = deletes;
      }
      b.command(kind + ".setProperties", { ...args, ...guard(fields) }, record);
    }
    if (kind === "action") {
      const f = changed.filter((c) => c === "name" || c === "steps" || c === "rank");
      if (f.length > 0) {
        const args: Record<string, unknown> = { id };
        for (const c of f) args[c] = before[c] ?? null;
        b.command("action.update", { ...args, ...guard(f.map((c) => field([c], after[c]))) }, record);
      }
    } else if (has("title")) {
      b.command(kind + ".rename", { id, title: before.title ?? "", ...guard([field(["title"], after.title)]) }, record);
    }
    if (has("content")) {
      const prior = w.body?.prior;
      if (prior === undefined) return false;
      b.command("note.edit", { id, content: prior, ...guard([field(["contentHash"], after.contentHash)]) }, record);
    }
  }
  // Into the trash again when the change took it out.
  if (has("trashed") && !trashed) b.join("bulk.trash", "", {}, kind, id, [field(["trashed"], after.trashed)]);
  return true;
}

/**
 * An ID column's values taken back: the numbers a change gave rows of a library's new ID column
 * (`library.numberRows`) and the values a column's retype put back (`bulk.setValues`), per library
 * and column, each row's former value (none: the key goes), in `bulk.setValues` pieces of at most
 * 6,000 notes and 1,000,000 bytes of values, all or nothing. The numbers stay given (a counter
 * never goes back), so the counter's own writes need no inverse.
 */
function serialRetypes(changes: readonly AppliedChange[]): { commands: Map<string, InverseCommand[]>; numbered: Set<AppliedWrite> } {
  const values = new Map<string, { libraryId: string; key: string; values: [string, Row][] }>();
  const numbered = new Set<AppliedWrite>();
  for (const c of changes) {
    if (c.name !== "library.numberRows" && c.name !== "bulk.setValues") continue;
    const given = c.name === "library.numberRows";
    for (const w of c.writes) {
      numbered.add(w);
      if (w.kind !== "note" || !isLive(w.before) || !isLive(w.after)) continue;
      const libraryId = place(w.after, "libraryId");
      if (libraryId === null) continue;
      const was = (w.before.properties ?? {}) as Row;
      const now = (w.after.properties ?? {}) as Row;
      for (const key of new Set([...Object.keys(was), ...Object.keys(now)])) {
        if (sameJson(was[key], now[key])) continue;
        const k = libraryId + "\u0000" + key;
        let entry = values.get(k);
        if (entry === undefined) values.set(k, (entry = { libraryId, key, values: [] }));
        // A number the service gave is named as "the one given"; a value put back, by itself.
        const change: Row = given ? { numbered: true } : {};
        if (!given && Object.prototype.hasOwnProperty.call(now, key)) change.from = now[key];
        if (Object.prototype.hasOwnProperty.call(was, key)) change.to = was[key];
        entry.values.push([w.id, change]);
      }
    }
  }
  const commands = new Map<string, InverseCommand[]>();
  for (const { libraryId, key, values: list } of values.values()) {
    const out = commands.get(libraryId) ?? [];
    let piece: Record<string, Row> = {};
    let count = 0;
    let bytes = 0;
    const flush = (): void => {
      if (count > 0) out.push({ name: "bulk.setValues", args: { libraryId, key, values: piece } });
      piece = {};
      count = 0;
      bytes = 0;
    };
    for (const [id, change] of list) {
      const size = JSON.stringify(id).length + JSON.stringify(change).length + 2;
      if (count >= BULK_INVERSE_MAX || (count > 0 && bytes + size > SET_VALUES_MAX_BYTES)) flush();
      // Row ids are any text, "__proto__" included: each is the piece's own member.
      putOwn(piece, id, change);
      count++;
      bytes += size;
    }
    flush();
    commands.set(libraryId, out);
  }
  return { commands, numbered };
}

/** The numbering inverses placed after the library's own inverse (its definition goes back first), else last. */
function withRetypes(commands: InverseCommand[], retypes: ReadonlyMap<string, InverseCommand[]>): InverseCommand[] {
  if (retypes.size === 0) return commands;
  const out: InverseCommand[] = [];
  const placed = new Set<string>();
  for (const c of commands) {
    out.push(c);
    const id = c.name === "folder.update" ? c.args.id : undefined;
    if (typeof id === "string" && retypes.has(id) && !placed.has(id)) {
      out.push(...(retypes.get(id) as InverseCommand[]));
      placed.add(id);
    }
  }
  for (const [id, list] of retypes) if (!placed.has(id)) out.push(...list);
  return out;
}

/** Commands ordered: property types first, then unarchiving, then the rest, then archiving. */
function ordered(commands: InverseCommand[]): InverseCommand[] {
  const rankOf = (c: InverseCommand): number => {
    if (c.name === "settings.propertyTypes") return 0;
    if (c.name === "bulk.archive") return c.args.archived === true ? 3 : 1;
    return 2;
  };
  return commands
    .map((c, i) => ({ c, i, r: rankOf(c) }))
    .sort((x, y) => x.r - y.r || x.i - y.i)
    .map((x) => x.c);
}

/** The reversal of applied changes; undefined when any part of them cannot be reversed. */
export function buildReversal(changes: readonly AppliedChange[]): Reversal | undefined {
  if (changes.length === 0 || changes.some((c) => !REVERSIBLE_NAMES.has(c.name))) return undefined;
  const b = new Builder();
  const settings: InverseCommand[] = [];
  // Libraries made by this change take their first view with them when trashed.
  const createdLibraries = new Set<string>();
  for (const c of changes) for (const w of c.writes) if (w.kind === "folder" && !isLive(w.before) && isLive(w.after) && typeof w.after.library === "string") createdLibraries.add(w.id);
  const writes: AppliedWrite[] = [];
  for (const c of changes) writes.push(...c.writes);
  const { byFolder, carried } = carriedRows(writes);
  const retypes = serialRetypes(changes);
  for (let i = writes.length - 1; i >= 0; i--) {
    const w = writes[i] as AppliedWrite;
    if (carried.has(w) || retypes.numbered.has(w)) continue;
    // ID counters only ever count up: a number given stays given.
    if (w.kind === "serial") continue;
    if (w.kind === "settings") {
      const inv = settingsInverse(w);
      if (inv === false) return undefined;
      if (inv !== undefined) settings.push(inv);
      continue;
    }
    if (w.kind === "view" && !isLive(w.before) && isLive(w.after) && typeof w.after.libraryId === "string" && createdLibraries.has(w.after.libraryId)) continue;
    if (w.kind === "view" || w.kind === "filter" || w.kind === "spread") {
      if (!smallKindInverse(b, w)) return undefined;
      continue;
    }
    if (REVERSIBLE[w.kind] === undefined) return undefined;
    if (!recordInverse(b, w, byFolder)) return undefined;
  }
  const commands = withRetypes(ordered([...settings, ...b.commands()]), retypes.commands);
  if (commands.length === 0) return undefined;
  return { commands, label: labelOf(changes), ids: changes.map((c) => c.mutationId), records: [...b.records] };
}
