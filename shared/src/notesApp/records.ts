// Tombstones and the kept-words fork: what a row holds once it is deleted, and the fork that
// keeps words a change could not land.
//
// Pure; callable from any thread.

import type { NotesRecord } from "../records";
import { filterFingerprint, spreadFingerprint, viewFingerprint } from "../viewFingerprint";

/** The id of the fork that keeps the words of a refused save. */
export function keptWordsForkId(noteId: string, mutationId: string): string {
  return noteId + "@kept-" + mutationId;
}

/** The tombstone a record leaves when deleted for good at `now`. */
export function tombstoneOf(kind: string, record: Readonly<NotesRecord>, now: number): NotesRecord {
  const base: NotesRecord = { id: record.id, rev: record.rev, updatedAt: now, deleted: true };
  switch (kind) {
    case "note":
    case "file": {
      const out: NotesRecord = { ...base, lastTitle: typeof record["title"] === "string" ? record["title"] : "" };
      if (kind === "note" && record["serials"] !== undefined) out["serials"] = record["serials"];
      return out;
    }
    case "action":
      return { ...base, lastName: typeof record["name"] === "string" ? record["name"] : "" };
    case "view":
      return { ...base, lastFingerprint: viewFingerprint(record) };
    case "filter":
      return { ...base, lastFingerprint: filterFingerprint(record) };
    case "spread":
      return { ...base, lastFingerprint: spreadFingerprint(record) };
    default:
      return base;
  }
}
