// The IndexedDB disk's own stores and records beside the engine's: the fence (with the `copied`
// mark), the journal of written keys by generation, and the writers' marks; and the trimming
// rule every writer applies inside its write transactions.

import { JOURNAL_MAX_BYTES, TAB_QUIET_MS, type DiskKey } from "../../../../shared/src/engine/disk/contract";
import { readStore, req } from "./idb";

export const FENCE = "fence";
export const JOURNAL = "journal";
export const TABS = "tabs";
/** The disk's own stores, after the engine's and the apps'. */
export const OWN_STORES = [FENCE, JOURNAL, TABS] as const;
export const FENCE_KEY = "f";
export const COPIED_KEY = "copied";

export interface FenceRecord {
  gen: number;
  jb?: number;
  closed?: boolean;
}
export interface JournalEntry {
  keys: [string, DiskKey][];
  b: number;
}
export interface WriterMark {
  gen: number;
  at: number;
}

/** The fence as read (absent: generation 0). */
export function fenceOf(value: unknown): FenceRecord {
  if (typeof value !== "object" || value === null || typeof (value as FenceRecord).gen !== "number") return { gen: 0 };
  return value as FenceRecord;
}

/** A writer's name: the time in base 36, "-", and 8 random base-36 characters. */
export function writerName(now: number): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  let tail = "";
  for (const b of bytes) tail += (b % 36).toString(36);
  return Math.max(0, Math.floor(now)).toString(36) + "-" + tail;
}

function isMark(value: unknown): value is WriterMark {
  return typeof value === "object" && value !== null && typeof (value as WriterMark).gen === "number" && typeof (value as WriterMark).at === "number";
}

/**
 * Trims inside a read-write transaction over `tabs` and `journal`: marks of other writers that are
 * malformed or quiet for ten minutes go; journal entries at or below the lowest generation the
 * remaining writers heard go; past the byte bound, the oldest entries lying the bound or more
 * below `jb` go, in generation order, never the newest (`gen`). Answers when the next remaining
 * writer behind `heard` turns quiet (to trim again then), or undefined.
 */
export async function trimIn(tx: IDBTransaction, me: string, heard: number, now: number, jb?: number, gen?: number): Promise<number | undefined> {
  const tabs = tx.objectStore(TABS);
  const journal = tx.objectStore(JOURNAL);
  const [names, marks] = await readStore(tx, TABS);
  let floor = heard;
  let quietAt: number | undefined;
  names.forEach((name, i) => {
    if (name === me) return;
    const mark = marks?.[i];
    if (!isMark(mark) || now - mark.at >= TAB_QUIET_MS) {
      tabs.delete(name);
      return;
    }
    if (mark.gen < floor) floor = mark.gen;
    if (mark.gen < heard) quietAt = Math.min(quietAt ?? Infinity, mark.at + TAB_QUIET_MS);
  });
  journal.delete(IDBKeyRange.upperBound(floor));
  // Only entries strictly between the floor and the newest can go (a range with nothing in it is
  // refused by the platform, so a lone writer never asks for one).
  if (jb !== undefined && gen !== undefined && jb > JOURNAL_MAX_BYTES && floor + 1 < gen) {
    // Oldest first; stop at the first entry the bound still keeps.
    const cursorRequest = journal.openCursor(IDBKeyRange.bound(floor, gen, true, true));
    for (;;) {
      const cursor = await req(cursorRequest);
      if (cursor === null) break;
      const entry = cursor.value as JournalEntry;
      if (!(typeof entry?.b === "number" && entry.b <= jb - JOURNAL_MAX_BYTES)) break;
      cursor.delete();
      cursor.continue();
    }
  }
  return quietAt;
}
