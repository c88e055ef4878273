// The double's optional snapshot file: the sessions and every shelf (members, grants, landed
// files, held uploads, and its door's log, turns, floor and deletion), written whole after each
// request that can change them, so that a double started again over the same file goes on with
// the same log and answers a device's resent request from what landed. One JSON document,
// written to a temporary file beside it and renamed over it, so a killed double leaves the old
// snapshot or the new one, never half of one.

import { existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import type { Turn } from "../../shared/src/engine/commit";
import type { Entry } from "../../shared/src/engine/model";
import { objectOf } from "../../shared/src/engine/own";
import type { People } from "./shelves";

const VERSION = 1;

interface ShelfSnapshot {
  id: string;
  members: [string, string][];
  grants: [string, Record<string, string>][];
  blobs: string[];
  uploads: [string, { text: string; at: number }][];
  door: { log: Entry[]; turns: [string, Turn][]; floor: number; deleted: boolean };
}

interface Snapshot {
  v: number;
  sessions: [string, string][];
  shelves: ShelfSnapshot[];
}

export function writeSnapshot(path: string, people: People): void {
  const snapshot: Snapshot = {
    v: VERSION,
    sessions: [...people.sessions],
    shelves: [...people.shelves.values()].map((s) => ({
      id: s.id,
      members: [...s.members],
      grants: [...s.grants],
      blobs: [...s.blobs],
      uploads: [...s.uploads],
      door: { log: s.door.log, turns: [...s.door.turns], floor: s.door.floor, deleted: s.door.deleted },
    })),
  };
  const temporary = `${path}.${process.pid}.tmp`;
  writeFileSync(temporary, JSON.stringify(snapshot));
  renameSync(temporary, path);
}

/** Takes up the snapshot at `path` into `people`; false when there is none yet. Throws, naming the file, when it cannot be read. */
export function readSnapshot(path: string, people: People): boolean {
  if (!existsSync(path)) return false;
  let snapshot: Snapshot;
  try {
    snapshot = JSON.parse(readFileSync(path, "utf8")) as Snapshot;
    if (snapshot.v !== VERSION || !Array.isArray(snapshot.sessions) || !Array.isArray(snapshot.shelves)) throw new Error(`not a snapshot of version ${VERSION}`);
    for (const [t, uid] of snapshot.sessions) people.sessions.set(t, uid);
    for (const kept of snapshot.shelves) {
      const shelf = people.addShelf({ id: kept.id, members: objectOf(kept.members) });
      for (const [uid, grants] of kept.grants) shelf.grants.set(uid, grants);
      for (const blob of kept.blobs) shelf.blobs.add(blob);
      for (const [digest, held] of kept.uploads) shelf.uploads.set(digest, held);
      shelf.door.restore(kept.door.log, kept.door.turns);
      shelf.door.floor = kept.door.floor;
      shelf.door.deleted = kept.door.deleted;
    }
  } catch (e) {
    throw new Error(`cannot take up the snapshot ${path}: ${e instanceof Error ? e.message : String(e)}`);
  }
  return true;
}
