// The effective Trash and archive flags: a row is in the Trash when it, or any folder above it,
// is trashed; likewise archived.
//
// Pure; callable from any thread.

import { type Folders, folderGetter } from "./records";

/** How many folders a walk up reads at most: deeper chains are not shelves anyone can make. */
export const FOLDER_CHAIN_MAX = 4096;

function chainHas(folderId: unknown, folders: Folders, flag: "trashed" | "archived"): boolean {
  const get = folderGetter(folders);
  const seen = new Set<string>();
  let id = folderId;
  while (typeof id === "string" && !seen.has(id) && seen.size < FOLDER_CHAIN_MAX) {
    seen.add(id);
    const folder = get(id);
    if (folder === undefined || folder.deleted === true) return false;
    if (folder[flag] === true) return true;
    id = folder.parentId;
  }
  return false;
}

export function folderChainHasTrashed(folderId: unknown, folders: Folders): boolean {
  return chainHas(folderId, folders, "trashed");
}

export function folderChainHasArchived(folderId: unknown, folders: Folders): boolean {
  return chainHas(folderId, folders, "archived");
}

export function isNoteEffectivelyTrashed(note: { trashed?: unknown; folderId?: unknown }, folders: Folders): boolean {
  return note.trashed === true || folderChainHasTrashed(note.folderId, folders);
}
