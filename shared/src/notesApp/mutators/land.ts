// Landing: every mutator hands its planned writes here. Relation mirrors, trash stamps and ID
// numbers are added, and each write is set field by field, with the change's base where the
// field was the change's own, so that two changes to the same field are seen as a fight while
// changes to different fields (or to values derived from both) are not.
//
// Single-threaded; used by the thread that runs the request.

import { equalValue } from "../../canonicalJson";
import { hashText } from "../../hash";
import { derivedKeys, rowKey, type JsonMap, type Row } from "../../engine/model";
import type { Patch } from "../../engine/fieldPatch";
import { revOf } from "../../engine/frev";
import { hasOwnKey, isPlainMap, putOwn } from "../../engine/own";
import type { MutatorContext } from "../../engine/run";
import { TEXT_MUTATION } from "../../engine/text";
import type { TextEdit, Tx } from "../../engine/tx";
import { recordOf, SETTINGS_ID, type NotesRecord } from "../../records";
import { notesKindOf } from "../kinds";
import { relationColumnsOf } from "./common";
import { walkOf } from "./folders";
import { displaces, fieldLeaves, leavesOf, linkLeaves, type Leaves } from "./leaves";
import { withMirrors } from "./mirrors";
import { assignSerials } from "./serials";

/** A row a mutator plans to hold after the change. */
export interface Write {
  kind: string;
  id: string;
  /** The record before the change; none for a new row. */
  before?: NotesRecord;
  /** The record to hold. */
  after: NotesRecord;
  /** A note's words: the new content and the content it replaces. */
  body?: { content: string; prior: string };
  /** The base record, when the change merged over what landed since. */
  base?: NotesRecord;
}

/** The mutation's own row: it gets the change's base, and its words may be the change's own text change. */
export interface Own {
  kind: string;
  id: string;
  base?: number;
  text?: TextEdit;
}

export interface Landing {
  /** Reason -> rows refused, each as its kind, ":" and id. */
  refused?: Record<string, string[]>;
  own?: Own;
  merged?: JsonMap;
  conflict?: { against: number; id: string };
}

const landedTxs = new WeakSet<Tx>();

/** Whether the mutation landed any writes (the workspace guard asks). */
export function hasLanded(tx: Tx): boolean {
  return landedTxs.has(tx);
}

/** A record's row name as it rides in refusal lists. */
export function rowName(kind: string, id: string): string {
  return kind + ":" + id;
}

function splitRowName(name: string): { kind: string; id: string } {
  const colon = name.indexOf(":");
  return { kind: name.slice(0, colon), id: name.slice(colon + 1) };
}

/**
 * Rows of a bulk change refused one by one, by reason. With `whole` set the first refusal
 * refuses the entire change instead.
 */
export class Refusals {
  readonly byReason = new Map<string, string[]>();
  private readonly named = new Set<string>();

  constructor(
    private readonly tx: Tx,
    private readonly whole: boolean,
  ) {}

  refuse(reason: string, kind: string, id: string): void {
    if (this.whole) this.tx.refuse(reason);
    const name = rowName(kind, id);
    if (this.named.has(name)) return;
    this.named.add(name);
    let list = this.byReason.get(reason);
    if (list === undefined) this.byReason.set(reason, (list = []));
    list.push(name);
  }

  has(kind: string, id: string): boolean {
    return this.named.has(rowName(kind, id));
  }

  get size(): number {
    return this.named.size;
  }

  asRecord(): Record<string, string[]> {
    const out: Record<string, string[]> = {};
    for (const [reason, rows] of this.byReason) putOwn(out, reason, rows);
    return out;
  }
}

function recordRefused(tx: Tx, refused: Record<string, string[]> | undefined): void {
  if (refused === undefined) return;
  for (const reason of Object.keys(refused)) {
    const rows = refused[reason] ?? [];
    if (rows.length > 0) tx.refuseRows(reason, rows.map(splitRowName));
  }
}

/** Records the refused rows of a bulk change that writes nothing. */
export function landNothing(tx: Tx, refused: Record<string, string[]>): void {
  recordRefused(tx, refused);
}

/** The row a mutation names as its own: settings.* the settings row, else args.id with args.baseRev as base. */
function ownOfMutation(ctx: MutatorContext): Own | undefined {
  const { name, args } = ctx.mutation;
  const base = typeof args["baseRev"] === "number" ? args["baseRev"] : undefined;
  if (name === TEXT_MUTATION) return typeof args["id"] === "string" ? { kind: "note", id: args["id"], base } : undefined;
  const kind = name.split(".")[0] ?? "";
  if (kind === "settings") return { kind: "settings", id: SETTINGS_ID, base };
  if (notesKindOf(kind) === undefined || typeof args["id"] !== "string") return undefined;
  return { kind, id: args["id"], base };
}

/** Where a row stands: a folder's parent, a view's library, a row's folder; a fork names its note. */
function placeOf(kind: string, record: NotesRecord | undefined): { folder?: string; note?: string } {
  if (record === undefined) return {};
  const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);
  switch (kind) {
    case "folder":
      return { folder: text(record["parentId"]) };
    case "view":
      return { folder: text(record["libraryId"]) };
    case "note":
    case "file":
    case "action":
    case "spread":
      return { folder: text(record["folderId"]) };
    case "fork":
      return { note: text(record["noteId"]) };
    default:
      return {};
  }
}

/**
 * Trash stamps: every trashed folder above a place this change touched (and each trashed note
 * reached through a fork) records the change's id, so that emptying the Trash can tell what
 * changed inside it since it was trashed.
 */
function trashStamps(tx: Tx, ctx: MutatorContext, writes: Write[]): Write[] {
  const walk = walkOf(tx);
  const written = new Set(writes.map((w) => rowKey(w.kind, w.id)));
  const folders = new Set<string>();
  const notes = new Set<string>();
  for (const write of writes) {
    for (const record of [write.before, write.after]) {
      const place = placeOf(write.kind, record);
      if (place.folder !== undefined) folders.add(place.folder);
      if (place.note !== undefined) notes.add(place.note);
    }
  }
  const stamp = ctx.mutation.id;
  const out: Write[] = [];
  for (const noteId of notes) {
    if (written.has(rowKey("note", noteId))) continue;
    const row = tx.get("note", noteId);
    if (row === undefined || row.values["deleted"] === true || typeof row.values["burying"] === "number") continue;
    const folderId = typeof row.values["folderId"] === "string" ? row.values["folderId"] : undefined;
    const chain = folderId === undefined ? [] : walk.up(folderId).folders;
    if (chain.some((f) => typeof f.burying === "number")) continue;
    if (folderId !== undefined) folders.add(folderId);
    if (row.values["trashed"] !== true && !chain.some((f) => f.trashed === true)) continue;
    if (row.values["trashStamp"] === stamp) continue;
    const before = recordOf(row, notesKindOf("note"));
    written.add(rowKey("note", noteId));
    out.push({ kind: "note", id: noteId, before, after: { ...before, trashStamp: stamp } });
  }
  for (const folderId of folders) {
    const chain = walk.up(folderId).folders;
    if (chain.some((f) => typeof f.burying === "number")) continue;
    for (const folder of chain) {
      const key = rowKey("folder", folder.id);
      if (folder.trashed !== true || written.has(key) || folder.trashStamp === stamp) continue;
      written.add(key);
      out.push({ kind: "folder", id: folder.id, before: folder, after: { ...folder, trashStamp: stamp } });
    }
  }
  return out;
}

/** Lands the planned writes with mirrors, trash stamps and ID numbers; annotates merges and fights. */
export async function land(tx: Tx, ctx: MutatorContext, writes: readonly Write[], landing: Landing = {}): Promise<void> {
  landedTxs.add(tx);
  const mirrored = await withMirrors(tx, ctx, [...writes], landing.refused ?? {});
  recordRefused(tx, mirrored.refused);
  let all = mirrored.writes;
  all = all.concat(trashStamps(tx, ctx, all));
  all = assignSerials(tx, all);
  const own = landing.own ?? ownOfMutation(ctx);
  const walk = walkOf(tx);
  for (const write of all) {
    const isOwn = own !== undefined && own.kind === write.kind && own.id === write.id;
    writeRow(tx, write, isOwn ? own : undefined);
    if (write.kind === "folder") walk.forget(write.id);
  }
  if (landing.merged !== undefined) tx.annotate({ merged: landing.merged });
  if (landing.conflict !== undefined) tx.annotate({ conflict: landing.conflict });
}

// Values derived from others, by kind: set without a base, since two changes of their sources
// (a move and a rename) do not fight over what follows from both.
const DERIVED_FROM: Readonly<Record<string, Readonly<Record<string, readonly string[]>>>> = {
  note: { fileName: ["title", "folderId"], libraryId: ["folderId"], trashToken: ["trashed"] },
  file: { fileName: ["title", "folderId", "ext"], libraryId: ["folderId"], trashToken: ["trashed"] },
  folder: { fileName: ["name", "parentId"] },
  view: { fileName: ["name", "libraryId"] },
  action: { trashToken: ["trashed"] },
};

const stampKeysCache = new Map<string, readonly string[]>();
function stampKeysOf(kind: string): readonly string[] {
  let keys = stampKeysCache.get(kind);
  if (keys === undefined) {
    const k = notesKindOf(kind);
    keys = ["updatedAt", ...(k?.stamp === undefined ? [] : Object.keys(k.stamp({ at: 0, uid: "u" })))];
    stampKeysCache.set(kind, keys);
  }
  return keys;
}

function valuesOfRecord(record: Readonly<NotesRecord>, at: number): JsonMap {
  const out: JsonMap = {};
  for (const key of Object.keys(record)) {
    if (key === "id" || key === "rev" || record[key] === undefined) continue;
    putOwn(out, key, record[key]);
  }
  out["updatedAt"] = at;
  return out;
}

function mapOf(value: unknown): Record<string, unknown> {
  return isPlainMap(value) ? value : {};
}

/**
 * Sets one planned write on the transaction. The own row's fields carry the change's base; a
 * merged change's fields that do not displace what another change did since, derived values
 * and stamps go without one.
 */
export function writeRow(tx: Tx, write: Write, own: Own | undefined): void {
  const { kind, id } = write;
  const k = tx.kind(kind);
  const derived = derivedKeys(k);
  const maps = k.maps ?? [];
  const planned = valuesOfRecord(write.after, tx.when.at);
  const hasBody = (k.text ?? []).includes("body");
  const words = hasBody ? (write.after.deleted === true ? "" : write.body?.content) : undefined;

  let current = tx.get(kind, id);
  if (current === undefined) {
    const texts = hasBody ? { body: words ?? "" } : undefined;
    if (tx.create(kind, id, planned, texts)) {
      settleCreated(tx, kind, id, planned, derived);
      return;
    }
    current = tx.get(kind, id);
    if (current === undefined) return;
  }

  let stampsLeft = false;
  if (hasBody) {
    if (own?.text !== undefined) {
      tx.editText(kind, id, "body", own.text);
      stampsLeft = true;
    } else if (words !== undefined) {
      const now = tx.getText(kind, id, "body");
      if (now !== words) tx.editText(kind, id, "body", { base: { text: now, hash: hashText(now) }, whole: words });
    }
    current = tx.get(kind, id) as Row;
  }

  const theirs = current.values;
  const base = own?.base;
  const merged = base !== undefined && write.base !== undefined;
  const stampKeys = stampKeysOf(kind);
  const sources = DERIVED_FROM[kind] ?? {};
  const noBase: JsonMap = {};
  const withBase: JsonMap = {};
  const changedSince = (field: string): boolean => base !== undefined && revOf(current?.frev, field) > base;

  // The planned keys, then theirs that the plan lacks.
  const setting = new Set<string>();
  const consider = (key: string): void => {
    if (key === "id" || key === "rev" || derived.includes(key) || maps.includes(key) || (k.text ?? []).includes(key)) return;
    if (!equalValue(planned[key], theirs[key])) setting.add(key);
  };
  for (const key of Object.keys(planned)) consider(key);
  for (const key of Object.keys(theirs)) if (!hasOwnKey(planned, key)) consider(key);
  for (const key of setting) {
    const value = hasOwnKey(planned, key) ? planned[key] : undefined;
    let based = base !== undefined;
    if (stampKeys.includes(key)) {
      if (stampsLeft) continue;
      based = false;
    } else if (hasOwnKey(sources, key)) {
      based = based && (sources[key] ?? []).some((source) => setting.has(source) && changedSince(source));
    } else if (merged && !displaces(fieldLeaves(kind, key, write.base?.[key]), fieldLeaves(kind, key, theirs[key]), fieldLeaves(kind, key, value))) {
      based = false;
    }
    putOwn(based ? withBase : noBase, key, value);
  }
  if (Object.keys(noBase).length > 0) tx.set(kind, id, noBase);
  if (Object.keys(withBase).length > 0) tx.set(kind, id, withBase, { base });

  for (const field of maps) writeMap(tx, write, field, theirs, base, merged);
}

/** A new row's values as planned: what the creation stamped differently is set back, what it added cleared. */
function settleCreated(tx: Tx, kind: string, id: string, planned: JsonMap, derived: readonly string[]): void {
  const made = tx.get(kind, id);
  if (made === undefined) return;
  const fix: JsonMap = {};
  for (const key of Object.keys(made.values)) {
    if (derived.includes(key)) continue;
    const want = hasOwnKey(planned, key) ? planned[key] : undefined;
    if (!equalValue(want, made.values[key]) || (want === undefined && made.values[key] !== undefined)) putOwn(fix, key, want);
  }
  if (Object.keys(fix).length > 0) tx.set(kind, id, fix);
}

const NO_RELATIONS: ReadonlyMap<string, boolean> = new Map();

function propertyLeaves(relations: ReadonlyMap<string, boolean>, key: string, value: unknown): Leaves {
  return relations.has(key) ? linkLeaves(value) : leavesOf(value);
}

/** A map field written as a patch of set and cleared keys; a merged change's keys that do not displace theirs go without base. */
function writeMap(tx: Tx, write: Write, field: string, theirs: Readonly<JsonMap>, base: number | undefined, merged: boolean): void {
  const want = mapOf(write.after[field]);
  const now = mapOf(theirs[field]);
  const baseMap = mapOf(write.base?.[field]);
  const relations = merged && write.kind === "note" ? relationColumnsOf(tx, typeof write.after["libraryId"] === "string" ? write.after["libraryId"] : undefined) : NO_RELATIONS;
  const based: Patch = {};
  const free: Patch = {};
  const add = (patch: Patch, key: string, value: unknown): void => {
    if (value === undefined) (patch.clear ??= []).push(key);
    else putOwn((patch.set ??= {}), key, value);
  };
  const consider = (key: string): void => {
    const value = hasOwnKey(want, key) ? want[key] : undefined;
    const was = hasOwnKey(now, key) ? now[key] : undefined;
    if (value === undefined && was === undefined) return;
    if (value !== undefined && was !== undefined && equalValue(value, was)) return;
    const displacing =
      !merged ||
      displaces(
        propertyLeaves(relations, key, hasOwnKey(baseMap, key) ? baseMap[key] : undefined),
        propertyLeaves(relations, key, was),
        propertyLeaves(relations, key, value),
      );
    add(base !== undefined && displacing ? based : free, key, value);
  };
  for (const key of Object.keys(want)) consider(key);
  for (const key of Object.keys(now)) if (!hasOwnKey(want, key)) consider(key);
  // Each key is considered once, an undefined value cleared: both patches are normal and handed over.
  if (free.set !== undefined || free.clear !== undefined) tx.patch(write.kind, write.id, field, free, { given: true });
  if (based.set !== undefined || based.clear !== undefined) tx.patch(write.kind, write.id, field, based, { base, given: true });
}
