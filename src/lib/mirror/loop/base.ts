// The mirror's base: for every record the folder shows, what the folder and the app last agreed
// on. A pass compares the scan with it to see what a program changed on disk, and the app's
// records with it to see what the app changed. An item is written in the same device write as
// the app change it stands for, or alone once a disk step has been taken.
//
// Pure; callable from any thread.

import { MIRROR_BASE } from "../../localCommit/mirrorBase";
import { sendableStamp, type HeldWords, type SnapshotFile } from "./shellPort";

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
  /**
   * The stamp a scan gave the note's entry together with these very words; absent when the words
   * did not come from the entry at a stamp (a pass wrote them, or the file was too fresh).
   */
  stamp?: string;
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
  if (typeof v.stamp === "string" && out.text !== undefined) out.stamp = v.stamp;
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

/**
 * The stamps to send with a scan, as lines of an entry id, a blank and a stamp, and the words they
 * stand for. An entry two items claim is left out: its words are read.
 */
export function stampsOf(base: Base): { known: string; held: HeldWords } {
  // A base stands while its store has not moved: quiet passes one after another ask the same.
  const hit = stamped.get(base);
  if (hit !== undefined && hit.writes === base.writes) return hit.stamps;
  const stamps = stampsNow(base);
  stamped.set(base, { writes: base.writes, stamps });
  return stamps;
}

const stamped = new WeakMap<Base, { writes: number; stamps: { known: string; held: HeldWords } }>();

function stampsNow(base: Base): { known: string; held: HeldWords } {
  const byEntry = new Map<string, BaseItem | null>();
  for (const b of base.items.values()) {
    if (b.kind !== "note" || b.stamp === undefined || b.text === undefined) continue;
    byEntry.set(b.entry, byEntry.has(b.entry) ? null : b);
  }
  const lines: string[] = [];
  for (const [entry, b] of byEntry) if (b !== null && sendableStamp(entry, b.stamp as string)) lines.push(entry + " " + (b.stamp as string) + "\n");
  return {
    known: lines.join(""),
    held: (entry, stamp) => {
      const b = byEntry.get(entry);
      return b !== undefined && b !== null && b.stamp === stamp ? b.text : undefined;
    },
  };
}

/**
 * Gives each note item of `writes` the stamp the scan gave its entry when the item's words are the
 * ones read at that stamp, and takes it away otherwise, so that a stamp always names the words
 * the entry held. Without a scan (`files` undefined) every note item loses its stamp. Changes the
 * items in place.
 */
export function stampItems(writes: BaseWrites, files: Record<string, SnapshotFile> | undefined): void {
  const put = writes.put ?? {};
  for (const key of Object.keys(put)) {
    const item = put[key] as BaseItem;
    if (key === ROOT_KEY || item.kind !== "note") continue;
    const f = files === undefined ? undefined : files[item.entry];
    if (f?.stamp !== undefined && item.text !== undefined && f.text === item.text) item.stamp = f.stamp;
    else delete item.stamp;
  }
}
