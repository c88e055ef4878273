// What the facade's planning steps read of a shelf: the shelf cache's rows, whether it has been
// filled, the person's level at a folder, and new record ids.
//
// Single-threaded: the page's event loop; every read is synchronous.

import { grantsOf, levelAt, levelCovers, type Level } from "../../../shared/src/access";
import { newId } from "../../../shared/src/ids";
import type { FolderRecord } from "../../../shared/src/records";
import { standingOf } from "../../lib/localCommit";
import { shelfCaches, type CacheRow } from "../../lib/shelfCache";

export interface ShelfRead {
  shelfId: string;
  /** The shelf's records have been read from its device. */
  loaded: boolean;
  row: (kind: string, id: string) => CacheRow | undefined;
  /** A row that is there and not deleted. */
  live: (kind: string, id: string) => CacheRow | undefined;
  rows: (kind: string) => readonly CacheRow[];
  folder: (id: string) => FolderRecord | undefined;
  /** Whether the person may do this at the folder (null: the root): owners may do anything. */
  may: (folderId: string | null, need: Level) => boolean;
  owner: boolean;
  newId: () => string;
}

export function shelfRead(shelfId: string, mint: () => string = newId): ShelfRead {
  const row = (kind: string, id: string): CacheRow | undefined => shelfCaches.row(kind, id, shelfId) ?? undefined;
  const live = (kind: string, id: string): CacheRow | undefined => {
    const r = row(kind, id);
    return r === undefined || r.deleted === true ? undefined : r;
  };
  const actor = standingOf(shelfId);
  const owner = actor.role === "owner";
  const grants = grantsOf(actor.grants);
  const parents = (id: string): { parentId: string | null } | undefined => {
    const f = live("folder", id);
    return f === undefined ? undefined : { parentId: typeof f.parentId === "string" ? f.parentId : null };
  };
  return {
    shelfId,
    loaded: shelfCaches.hydrated(shelfId),
    row,
    live,
    rows: (kind) => shelfCaches.live(kind, shelfId),
    folder: (id) => live("folder", id) as FolderRecord | undefined,
    may: (folderId, need) => owner || levelCovers(levelAt(parents, grants, folderId), need),
    owner,
    newId: mint,
  };
}
