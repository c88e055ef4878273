// Folder chains for one build of the tree: whether a folder is in the trash or archived through
// itself or a folder above it, and its depth. Each folder is walked once per build and the
// answer kept for every folder on the way, so a shelf of deep folders costs one walk per folder
// rather than one per row. A damaged replica may hold a loop or an absurdly deep chain: the walk
// is iterative, keeps a visited set and stops after FOLDER_CHAIN_MAX levels, so it always ends.
//
// Pure; callable from any thread.

import { FOLDER_CHAIN_MAX } from "../../../../shared/src/trash";
import type { CacheRow } from "../../../lib/shelfCache";

export interface ChainFacts {
  readonly trashed: boolean;
  readonly archived: boolean;
}

const NONE: ChainFacts = Object.freeze({ trashed: false, archived: false });

export class FolderChains {
  private readonly facts = new Map<string, ChainFacts>();

  constructor(private readonly folders: Readonly<Record<string, CacheRow>>) {}

  folder(id: string): CacheRow | undefined {
    const row = Object.prototype.hasOwnProperty.call(this.folders, id) ? this.folders[id] : undefined;
    return row === undefined || row.deleted === true ? undefined : row;
  }

  /// The facts of the chain starting at this folder (itself included); none for the root.
  of(folderId: unknown): ChainFacts {
    if (typeof folderId !== "string") return NONE;
    const known = this.facts.get(folderId);
    if (known !== undefined) return known;
    // Walk up until a known folder, the root, a loop or the bound; then settle the path top down.
    const path: CacheRow[] = [];
    const seen = new Set<string>();
    let id: unknown = folderId;
    let above: ChainFacts = NONE;
    while (typeof id === "string") {
      const hit = this.facts.get(id);
      if (hit !== undefined) {
        above = hit;
        break;
      }
      if (seen.has(id) || seen.size >= FOLDER_CHAIN_MAX) break;
      seen.add(id);
      const folder = this.folder(id);
      if (folder === undefined) break;
      path.push(folder);
      id = folder["parentId"];
    }
    for (let i = path.length - 1; i >= 0; i--) {
      const folder = path[i] as CacheRow;
      const facts: ChainFacts =
        above.trashed || above.archived || folder["trashed"] === true || folder["archived"] === true
          ? Object.freeze({ trashed: above.trashed || folder["trashed"] === true, archived: above.archived || folder["archived"] === true })
          : NONE;
      this.facts.set(folder.id, facts);
      above = facts;
    }
    return this.facts.get(folderId) ?? NONE;
  }

  /// A record's own facts with its folder's: `parentKey` is "parentId" for folders.
  ofRecord(record: CacheRow, parentKey: "folderId" | "parentId" = "folderId"): ChainFacts {
    const up = this.of(record[parentKey]);
    const trashed = up.trashed || record["trashed"] === true;
    const archived = up.archived || record["archived"] === true;
    return trashed || archived ? { trashed, archived } : NONE;
  }

  /// The folder ids from this folder up to the root, nearest first, bounded like every walk.
  chain(folderId: unknown): string[] {
    const out: string[] = [];
    const seen = new Set<string>();
    let id = folderId;
    while (typeof id === "string" && !seen.has(id) && seen.size < FOLDER_CHAIN_MAX) {
      seen.add(id);
      const folder = this.folder(id);
      if (folder === undefined) break;
      out.push(id);
      id = folder["parentId"];
    }
    return out;
  }
}
