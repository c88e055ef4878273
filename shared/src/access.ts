// Who may change what on a shared shelf. The owner may do everything; anyone else holds grants
// on folders ("" the root), and a folder's level is the nearest grant at or above it.
//
// Pure over the reader it is given; callable from any thread.

import { hasOwnKey, isPlainMap } from "./engine/own";

export type Level = "none" | "content" | "structure";

/** Levels by rank; any other value is no grant. */
export const RANK: Readonly<Record<Level, number>> = Object.freeze({ none: 0, content: 1, structure: 2 });

export type Access = { role: "owner" } | { role: "reader"; grants: { folderId: string | null; level: Level }[] };

export const OWNER_ACCESS: Access = Object.freeze({ role: "owner" }) as Access;

export function isLevel(value: unknown): value is Level {
  return value === "none" || value === "content" || value === "structure";
}

/** Whether a level held covers a level needed. */
export function levelCovers(have: Level, need: Level): boolean {
  return RANK[have] >= RANK[need];
}

/** The grants of an actor as a map folder id -> level ("" the root); values that are no level are dropped. */
export function grantsOf(raw: unknown): Map<string, Level> {
  const out = new Map<string, Level>();
  if (!isPlainMap(raw)) return out;
  for (const key of Object.keys(raw)) if (isLevel(raw[key])) out.set(key, raw[key]);
  return out;
}

/** An actor's access: the owner's, or a reader's grants. */
export function accessOf(actor: { role: string; grants?: unknown }): Access {
  if (actor.role === "owner") return OWNER_ACCESS;
  const grants = [...grantsOf(actor.grants)].map(([folderId, level]) => ({ folderId: folderId === "" ? null : folderId, level }));
  return { role: "reader", grants };
}

/** A live folder's parent as a reader sees it: null at the root; undefined when the folder cannot be read. */
export type ParentReader = (folderId: string) => { parentId: string | null } | undefined;

/**
 * A reader's level at a folder: the first grant met walking up from it; the root's grant (or
 * "none") when the walk ends at the root, a folder it cannot read or a tombstone. A folder met
 * twice (a cycle) answers "none".
 */
export function levelAt(read: ParentReader, grants: ReadonlyMap<string, Level>, folderId: string | null): Level {
  const seen = new Set<string>();
  for (let at = folderId; at !== null; ) {
    if (seen.has(at)) return "none";
    seen.add(at);
    const granted = grants.get(at);
    if (granted !== undefined) return granted;
    const folder = read(at);
    if (folder === undefined) break;
    at = folder.parentId;
  }
  return grants.get("") ?? "none";
}

/** Reads a folder's parent from a row reader, live folders only. */
export function parentsFrom(reader: { get(kind: string, id: string): { values: Record<string, unknown> } | undefined }): ParentReader {
  return (folderId) => {
    const row = reader.get("folder", folderId);
    if (row === undefined || row.values["deleted"] === true) return undefined;
    const parent = hasOwnKey(row.values, "parentId") ? row.values["parentId"] : undefined;
    return { parentId: typeof parent === "string" ? parent : null };
  };
}
