// The mirror's base: for every record the folder shows, what the folder and the app last agreed
// on. A pass compares the scan with it to see what a program changed on disk, and the app's
// records with it to see what the app changed. An item is written in the same device write as
// the app change it stands for, or alone once a disk step has been taken.
//
// Pure; callable from any thread.

import { MIRROR_BASE } from "../../localCommit/mirrorBase";

/** The app store of the engine disk that holds the base (every shelf is opened with it). */
export const MIRROR_BASE_STORE = MIRROR_BASE;
/** The key of the item naming the shelf folder's own id. */
export const ROOT_KEY = "~root";

export type MirrorKind = "note" | "file" | "folder";

export interface BaseItem {
  kind: MirrorKind;
  /** The entry's id as scans report it. */
  entry: string;
  /** Where it stands: "@root", "@trash" or a directory id. */
  parent: string;
  name: string;
  /** The record's signature when the two were last in step; "" when not known. */
  sig: string;
  /** A note's words as last written or taken in. */
  text?: string;
  /** A file's contents as last written or taken in. */
  sha256?: string;
  size?: number;
  /** The trash token of a trashing the mirror made (a move into ".trash"). */
  mark?: string;
  /** The file still needs `mirror_confirm`. */
  owe?: "confirm";
}

export interface RootItem {
  root: string;
}

/** Base writes of one change: items to put by record id, record ids to delete. */
export interface BaseWrites {
  put?: Record<string, BaseItem | RootItem>;
  delete?: string[];
}

const KINDS = new Set(["note", "file", "folder"]);

function isObj(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

/** Reads a stored item; a value of another shape (an older layout, a broken write) is no item. */
export function baseItemOf(v: unknown): BaseItem | undefined {
  if (!isObj(v) || typeof v.kind !== "string" || !KINDS.has(v.kind)) return undefined;
  if (typeof v.entry !== "string" || typeof v.parent !== "string" || typeof v.name !== "string" || typeof v.sig !== "string") return undefined;
  const out: BaseItem = { kind: v.kind as MirrorKind, entry: v.entry, parent: v.parent, name: v.name, sig: v.sig };
  if (typeof v.text === "string") out.text = v.text;
  if (typeof v.sha256 === "string") out.sha256 = v.sha256;
  if (typeof v.size === "number") out.size = v.size;
  if (typeof v.mark === "string") out.mark = v.mark;
  if (v.owe === "confirm") out.owe = "confirm";
  return out;
}

/** The base as a pass reads it: items by record id and the folder's own id. */
export interface Base {
  items: Map<string, BaseItem>;
  root: string | undefined;
  /** Counts the writes laid onto this base in memory: what was worked out from it holds while it stands. */
  writes: number;
}

/** Reads the base out of the app store's rows. */
export function readBase(rows: Iterable<readonly [string | number, unknown]>): Base {
  const items = new Map<string, BaseItem>();
  let root: string | undefined;
  for (const [key, value] of rows) {
    if (typeof key !== "string") continue;
    if (key === ROOT_KEY) {
      if (isObj(value) && typeof value.root === "string") root = value.root;
      continue;
    }
    const item = baseItemOf(value);
    if (item !== undefined) items.set(key, item);
  }
  return { items, root, writes: 0 };
}

/** Applies writes to a base in memory, as the store will hold them. */
export function applyWrites(base: Base, writes: BaseWrites): void {
  base.writes++;
  for (const key of Object.keys(writes.put ?? {})) {
    const v = (writes.put as Record<string, unknown>)[key];
    if (key === ROOT_KEY) base.root = isObj(v) && typeof v.root === "string" ? v.root : base.root;
    else {
      const item = baseItemOf(v);
      if (item !== undefined) base.items.set(key, item);
    }
  }
  for (const key of writes.delete ?? []) {
    if (key === ROOT_KEY) base.root = undefined;
    else base.items.delete(key);
  }
}
