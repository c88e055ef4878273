// Folder walks for one mutation. Every mutator asks where rows stand and where they may go;
// the answers all come from the chain of folders above a place. A walk keeps every folder it
// read, so a mutation reads each folder at most once however many rows it places.
//
// Single-threaded; a walk belongs to the transaction that made it.

import type { Tx } from "../../engine/tx";
import { folderKey, recordOf, type FolderRecord } from "../../records";
import { reservedKindAt, reservedKindOf, type ReservedKind } from "../../reservedFolders";
import { NOTES_KINDS } from "../kinds";

/** How far a walk up from a folder got: to the root, or stopped at a folder it could not read or met twice. */
export type ChainEnd = "root" | "missing" | "cycle";

export interface Chain {
  /** The folders from the one asked up to the last one read, live only. */
  folders: FolderRecord[];
  end: ChainEnd;
}

/** What places read of folders: a live folder by id, and the chain above one. */
export interface FolderReader {
  folder(id: string): FolderRecord | undefined;
  up(id: string): Chain;
}

/** The depth past which a chain is taken to be broken: no person nests folders this deep. */
export const FOLDER_DEPTH_MAX = 4_096;

export class FolderWalk implements FolderReader {
  /** Every folder read: the live record, or null for a tombstone or an unknown id. */
  readonly byId = new Map<string, FolderRecord | null>();
  private readonly parents = new Map<string, FolderRecord[]>();
  private readonly chains = new Map<string, Chain>();

  constructor(private readonly tx: Pick<Tx, "get"> & Partial<Pick<Tx, "find">>) {}

  folder(id: string): FolderRecord | undefined {
    let known = this.byId.get(id);
    if (known === undefined) {
      const row = this.tx.get("folder", id);
      known = row === undefined || row.values["deleted"] === true ? null : (recordOf(row, NOTES_KINDS.folder) as FolderRecord);
      this.byId.set(id, known);
    }
    return known ?? undefined;
  }

  /** Forgets what the walk knows of a folder after the mutation wrote it. */
  forget(id: string): void {
    this.byId.delete(id);
    this.chains.clear();
    this.parents.clear();
  }

  up(id: string): Chain {
    const known = this.chains.get(id);
    if (known !== undefined) return known;
    const folders: FolderRecord[] = [];
    const seen = new Set<string>();
    let end: ChainEnd = "root";
    for (let at: string | null = id; at !== null; ) {
      if (seen.has(at) || folders.length >= FOLDER_DEPTH_MAX) {
        end = "cycle";
        break;
      }
      seen.add(at);
      const folder = this.folder(at);
      if (folder === undefined) {
        end = "missing";
        break;
      }
      folders.push(folder);
      at = typeof folder.parentId === "string" ? folder.parentId : null;
    }
    const chain = { folders, end };
    this.chains.set(id, chain);
    return chain;
  }

  /** The chains above many folders; each folder is read once whatever the chains share. */
  upAll(ids: Iterable<string>): Map<string, Chain> {
    const out = new Map<string, Chain>();
    for (const id of ids) out.set(id, this.up(id));
    return out;
  }

  /** Whether the folder is the ancestor or lies under it (the root, null, holds everything). */
  within(id: string | null, ancestorId: string | null): boolean {
    if (ancestorId === null) return true;
    if (id === null) return false;
    return this.up(id).folders.some((folder) => folder.id === ancestorId);
  }

  /** The live folders directly under a parent (null: the root), asked once per walk. */
  children(parentId: string | null): FolderRecord[] {
    const key = folderKey(parentId);
    let out = this.parents.get(key);
    if (out === undefined) {
      out = [];
      for (const row of this.tx.find?.("folder", "parent", key) ?? []) {
        if (row.values["deleted"] === true) continue;
        const record = recordOf(row, NOTES_KINDS.folder) as FolderRecord;
        if (!this.byId.has(row.id)) this.byId.set(row.id, record);
        out.push(record);
      }
      out.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
      this.parents.set(key, out);
    }
    return out;
  }

  /** The folder and every live folder under it, a level at a time; empty when it is not live. */
  subtree(rootId: string): FolderRecord[] {
    const root = this.folder(rootId);
    if (root === undefined) return [];
    const out = [root];
    const seen = new Set([rootId]);
    for (let i = 0; i < out.length; i++) {
      for (const child of this.children((out[i] as FolderRecord).id)) {
        if (seen.has(child.id)) continue;
        seen.add(child.id);
        out.push(child);
      }
    }
    return out;
  }

  reservedKindOf(id: string): ReservedKind | null {
    return reservedKindOf(id, (at) => this.folder(at));
  }

  reservedKindAt(folder: Pick<FolderRecord, "name" | "library">, parentId: string | null): ReservedKind | null {
    return reservedKindAt(folder, parentId, (at) => this.folder(at));
  }
}

const walks = new WeakMap<object, FolderWalk>();

/**
 * The one walk of a mutation's transaction: every reader of places in the mutation shares it,
 * so each folder is read at most once however many rows the mutation places.
 */
export function walkOf(tx: Pick<Tx, "get"> & Partial<Pick<Tx, "find">>): FolderWalk {
  let walk = walks.get(tx);
  if (walk === undefined) walks.set(tx, (walk = new FolderWalk(tx)));
  return walk;
}

/** A reader that shows some folders as the given records instead (null: gone). */
export function seeing(folders: FolderReader, extra: ReadonlyMap<string, FolderRecord | null>): FolderReader {
  const folder = (id: string): FolderRecord | undefined => {
    if (extra.has(id)) {
      const shown = extra.get(id);
      return shown === null || shown === undefined || shown.deleted === true ? undefined : shown;
    }
    return folders.folder(id);
  };
  return {
    folder,
    up(id) {
      const out: FolderRecord[] = [];
      const seen = new Set<string>();
      for (let at: string | null = id; at !== null; ) {
        if (seen.has(at) || out.length >= FOLDER_DEPTH_MAX) return { folders: out, end: "cycle" };
        seen.add(at);
        const record = folder(at);
        if (record === undefined) return { folders: out, end: "missing" };
        out.push(record);
        at = typeof record.parentId === "string" ? record.parentId : null;
      }
      return { folders: out, end: "root" };
    },
  };
}
