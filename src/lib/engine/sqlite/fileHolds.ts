// What this process holds open on each SQLite file, so that a file is removed only after every
// disk and errand on it let go. Keyed by SQL host object, then by the file's hold key.
//
// Single-threaded: the holds belong to the runtime's one thread.

import type { SqliteHost } from "./helperSqlite";

export type LetGo = () => void;

const holds = new WeakMap<SqliteHost, Map<string, Set<LetGo>>>();

/**
 * The hold key of a path: the path lexically normalised ("/" the only separator, "\\" an
 * ordinary character; runs of "/", "." and ".." folded), compared byte for byte. The SQL host's
 * paths are absolute; a relative one is folded alike and stays relative.
 */
export function holdKey(path: string): string {
  const absolute = path.startsWith("/");
  const parts: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length > 0 && parts[parts.length - 1] !== "..") parts.pop();
      else if (!absolute) parts.push(part);
    } else parts.push(part);
  }
  return (absolute ? "/" : "") + parts.join("/");
}

/** Adds a let-go for the file; answers its release. */
export function holdFile(host: SqliteHost, path: string, letGo: LetGo): () => void {
  let byFile = holds.get(host);
  if (byFile === undefined) holds.set(host, (byFile = new Map()));
  const key = holdKey(path);
  let set = byFile.get(key);
  if (set === undefined) byFile.set(key, (set = new Set()));
  set.add(letGo);
  return () => {
    const now = holds.get(host)?.get(key);
    if (now === undefined) return;
    now.delete(letGo);
    if (now.size === 0) holds.get(host)?.delete(key);
  };
}

/** Calls every let-go of the file; the first error thrown is thrown after all were called. */
export function letGoOf(host: SqliteHost, path: string): void {
  const set = holds.get(host)?.get(holdKey(path));
  if (set === undefined) return;
  let first: { error: unknown } | undefined;
  for (const letGo of [...set]) {
    try {
      letGo();
    } catch (error) {
      first ??= { error };
    }
  }
  if (first !== undefined) throw first.error;
}

export function isHeld(host: SqliteHost, path: string): boolean {
  return (holds.get(host)?.get(holdKey(path))?.size ?? 0) > 0;
}
