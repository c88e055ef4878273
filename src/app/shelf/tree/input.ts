// The tree's input read from the page's shelf cache: the shelf's snapshot (live records by id,
// the person's visits and bookmarks) and whether the shelf is still being listed.
//
// Page thread only.

import { localCommitPorts } from "../../../lib/localCommit";
import { shelfCaches, shelfSnapshots, type ShelfSnapshot } from "../../../lib/shelfCache";
import type { TreeInput } from "./types";

const inputs = new WeakMap<ShelfSnapshot, { listing: boolean; input: TreeInput }>();

/// Bookmarks in the order the marks give them: keys are kind, ":" and id.
function bookmarksOf(bookmarks: Readonly<Record<string, unknown>>): TreeInput["bookmarks"] {
  const out: { kind: string; id: string }[] = [];
  const ranked: { kind: string; id: string; rank: number }[] = [];
  for (const key of Object.keys(bookmarks)) {
    const at = key.indexOf(":");
    if (at <= 0) continue;
    const value = bookmarks[key] as { rank?: unknown } | null | undefined;
    const rank = typeof value === "object" && value !== null && typeof value.rank === "number" ? value.rank : ranked.length;
    ranked.push({ kind: key.slice(0, at), id: key.slice(at + 1), rank });
  }
  ranked.sort((a, b) => a.rank - b.rank);
  for (const r of ranked) out.push({ kind: r.kind, id: r.id });
  return Object.freeze(out);
}

/// Whether the shelf is still being listed from the service: loaded from the device, the
/// first listing not finished. A shelf kept only on this device is never listed.
export function shelfListing(shelfId: string): boolean {
  return shelfCaches.hydrated(shelfId) && !shelfCaches.meta(shelfId).bootstrapped && !localCommitPorts().isDeviceShelf(shelfId);
}

/// The tree input of a shelf: the same object while the snapshot and the listing stay.
export function treeInputOf(shelfId: string): TreeInput {
  const snapshot = shelfSnapshots.of(shelfId);
  const listing = shelfListing(shelfId);
  const known = inputs.get(snapshot);
  if (known !== undefined && known.listing === listing) return known.input;
  const input: TreeInput = Object.freeze({
    notes: snapshot.notes,
    folders: snapshot.folders,
    files: snapshot.files,
    actions: snapshot.actions,
    views: snapshot.views,
    history: snapshot.history,
    bookmarks: bookmarksOf(snapshot.bookmarks),
    listing,
    recentCount: snapshot.recentCount,
  });
  inputs.set(snapshot, { listing, input });
  return input;
}
