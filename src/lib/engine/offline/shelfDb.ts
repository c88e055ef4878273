// The offline shelf's own IndexedDB database: its name, schema, records, and the small helpers
// that open it, read it and remove it. A shelf kept only on this device lives entirely here: the
// log (never trimmed), the acked rows with their index keys, their words, and each device's turn.

import { indexKeyOf } from "../../../../shared/src/engine/changedRows";
import { kindOf, rowKey, type Entry, type Kinds, type Row } from "../../../../shared/src/engine/model";
import type { Turn } from "../../../../shared/src/engine/commit";
import { deleteDatabase, nameOf, type IdbFactory } from "../idb/idb";

export const SHELF_DB_PREFIX = "tesselgrove-engine-shelf:";
export const SHELF_SCHEMA = 2;
export const STORES = ["meta", "rows", "words", "log", "turns"] as const;
export const DELETE_REASONS = ["deleted", "converted", "copy_abandoned"] as const;
export type DeleteReason = (typeof DELETE_REASONS)[number];

export interface HeadRecord {
  key: "head";
  seq: number;
  at: number;
  deleted: boolean;
  held?: number;
  frozen?: true;
}

export interface RowRecord {
  kind: string;
  id: string;
  row: Row;
  ix: string[];
}

export interface WordsRecord {
  kind: string;
  id: string;
  field: string;
  words: string;
}

export type RowPair = [rowKey: string, seq: number];

export interface LogRecord {
  seq: number;
  entry: Entry;
  rows: RowPair[];
  texts: RowPair[];
}

export type TurnRecord = Turn;

/** The store is not on this device, and the caller may not make it. */
export class ShelfStoreAbsent extends Error {
  constructor(readonly shelf: string) {
    super("engine shelf: " + shelf + " is not on this device");
    this.name = "ShelfStoreAbsent";
  }
}

export function shelfDbName(shelf: string): string {
  return SHELF_DB_PREFIX + shelf;
}

/** The `ix` keys of a row: kind, NUL, index name, NUL, key, for every index whose key is not null. */
export function ixOf(kinds: Kinds, row: Row): string[] {
  const indexes = kindOf(kinds, row.kind)?.indexes;
  if (indexes === undefined) return [];
  const out: string[] = [];
  for (const name of Object.keys(indexes)) {
    const key = indexKeyOf(indexes[name] as (v: Row["values"]) => unknown, row);
    if (key !== undefined) out.push(row.kind + "\0" + name + "\0" + key);
  }
  return out;
}

/** The row and text pairs of a log record. */
export function pairsOf(entry: Entry): { rows: RowPair[]; texts: RowPair[] } {
  const rows = new Map<string, RowPair>();
  const texts = new Map<string, RowPair>();
  for (const touch of entry.touched) {
    const key = rowKey(touch.kind, touch.id);
    rows.set(key, [key, entry.seq]);
    if (touch.text !== undefined && Object.keys(touch.text).length > 0) texts.set(key, [key, entry.seq]);
  }
  return { rows: [...rows.values()], texts: [...texts.values()] };
}

/**
 * Opens the shelf's database at the schema this build writes. Without `mayMake` the upgrade of
 * a database that does not exist is aborted, so looking never leaves an empty database behind.
 */
export function openShelfDb(factory: IdbFactory, shelf: string, mayMake: boolean): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    let request: IDBOpenDBRequest;
    try {
      request = factory.open(shelfDbName(shelf), SHELF_SCHEMA);
    } catch (e) {
      reject(e instanceof Error ? e : new Error(String(e)));
      return;
    }
    let absent = false;
    request.onupgradeneeded = (event) => {
      const db = request.result;
      const tx = request.transaction;
      if (event.oldVersion === 0 && !mayMake) {
        absent = true;
        tx?.abort();
        return;
      }
      if (!db.objectStoreNames.contains("meta")) {
        db.createObjectStore("meta", { keyPath: "key" });
        const head: HeadRecord = { key: "head", seq: 0, at: 0, deleted: false, held: 0 };
        tx?.objectStore("meta").put(head);
      }
      if (!db.objectStoreNames.contains("rows")) db.createObjectStore("rows", { keyPath: ["kind", "id"] }).createIndex("ix", "ix", { multiEntry: true });
      if (!db.objectStoreNames.contains("words")) db.createObjectStore("words", { keyPath: ["kind", "id", "field"] });
      if (!db.objectStoreNames.contains("log")) {
        const log = db.createObjectStore("log", { keyPath: "seq" });
        log.createIndex("rows", "rows", { multiEntry: true });
        log.createIndex("texts", "texts", { multiEntry: true });
      }
      if (!db.objectStoreNames.contains("turns")) db.createObjectStore("turns", { keyPath: "device" });
    };
    request.onsuccess = () => resolve(request.result);
    request.onblocked = () => {
      // Another tab holds an older schema open; it closes on the version change.
    };
    request.onerror = (event) => {
      event.preventDefault();
      if (absent) reject(new ShelfStoreAbsent(shelf));
      else if (nameOf(request.error) === "VersionError") reject(new Error("This shelf was written by a newer version of the app (this build reads schema " + String(SHELF_SCHEMA) + ")."));
      else reject(request.error ?? new Error("engine shelf: " + shelf + " could not be opened"));
    };
  });
}

/** Removes a shelf's database for one of the reasons a shelf's database goes. */
export async function removeShelfDb(factory: IdbFactory, shelf: string, reason: string): Promise<void> {
  if (!(DELETE_REASONS as readonly string[]).includes(reason)) throw new Error("engine shelf: " + reason + " is not a reason to delete a shelf's database");
  await deleteDatabase(factory, shelfDbName(shelf));
}

/** The key range of every record of one row in a store keyed [kind, id, ...]. */
export function rowRange(kind: string, id: string): IDBKeyRange {
  return IDBKeyRange.bound([kind, id], [kind, id, []]);
}

/** The log's `rows` index range of one row's entries after a seq. */
export function entriesAfter(key: string, seq: number): IDBKeyRange {
  return IDBKeyRange.bound([key, seq + 1], [key, Infinity]);
}
