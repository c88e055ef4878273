// Names given out within one mutation. Rows placed by one change (a bulk move of two folders
// named Archive, say) must not take one name between them, and names taken by rows that move
// away in the same change are free again.
//
// Single-threaded; belongs to the transaction that made it.

import { fileNameStem, fileStemFromTitle, nameKey } from "../../fileNames";
import type { Tx } from "../../engine/tx";
import { NAME_TRIES_MAX, nameClaimPrefix, noteNameClaim } from "../../noteNames";
import { TRASH_SEGMENT, folderKey } from "../../records";

type NamesTx = Pick<Tx, "find" | "keysUnder">;

function holders(tx: NamesTx, kind: string, key: string): string[] {
  return tx
    .find(kind, "name", key)
    .filter((row) => row.values["deleted"] !== true)
    .map((row) => row.id);
}

/** The claims under a prefix read at once when the source offers a key range; undefined otherwise. */
function claimsUnder(tx: NamesTx, kind: string, prefix: string): Map<string, string[]> | undefined {
  return tx.keysUnder(kind, "name", prefix);
}

/** Folder names given out in one mutation, by parent. */
export class FolderNaming {
  /** Folder id -> the parent and name key it was given. */
  readonly given = new Map<string, { parent: string; key: string }>();
  private readonly asked = new Map<string, string[]>();

  constructor(private readonly tx: NamesTx) {}

  private holdersOf(claim: string): string[] {
    let ids = this.asked.get(claim);
    if (ids === undefined) this.asked.set(claim, (ids = holders(this.tx, "folder", claim)));
    return ids;
  }

  /** Reads every first claim beforehand, so later names cost no further reads for the common case. */
  ask(folders: readonly { parentId: string | null; name: string }[]): void {
    for (const folder of folders) this.holdersOf(nameClaimPrefix(folder.parentId) + nameKey(fileNameStem(folder.name)));
  }

  /** The file name a folder placed under a parent gets, held for the rest of the mutation. */
  name(parentId: string | null, requestedName: unknown, id: string, placing: ReadonlySet<string> = new Set()): string {
    const stem = fileNameStem(requestedName);
    const parent = folderKey(parentId);
    const prefix = nameClaimPrefix(parentId);
    const trashKey = nameKey(TRASH_SEGMENT);
    const range = claimsUnder(this.tx, "folder", prefix + nameKey(stem));
    const heldBy = (key: string): string[] => (range !== undefined ? (range.get(prefix + key) ?? []) : this.holdersOf(prefix + key));
    const free = (candidate: string): boolean => {
      const key = nameKey(candidate);
      if (parentId === null && key === trashKey) return false;
      for (const [other, place] of this.given) if (other !== id && place.parent === parent && place.key === key) return false;
      return heldBy(key).every((holder) => holder === id || placing.has(holder) || this.given.has(holder));
    };
    let chosen = stem + " " + (NAME_TRIES_MAX + 1);
    if (free(stem)) chosen = stem;
    else {
      for (let n = 2; n <= NAME_TRIES_MAX; n++) {
        if (free(stem + " " + n)) {
          chosen = stem + " " + n;
          break;
        }
      }
    }
    this.given.set(id, { parent, key: nameKey(chosen) });
    return chosen;
  }
}

/** Names for rows moving into one folder: notes by the stems of their titles, files among the destination's live files. */
export function destinationNaming(tx: Pick<Tx, "find" | "keysUnder">, destination: string | null) {
  const givenNotes = new Set<string>();
  const nextOf = new Map<string, number>();
  const claims = new Map<string, string[]>();
  let files: Map<string, Set<string>> | undefined;
  const holdersOf = (claim: string): string[] => {
    let ids = claims.get(claim);
    if (ids === undefined) claims.set(claim, (ids = holders(tx, "note", claim)));
    return ids;
  };
  return {
    /** Reads, for each stem, as many numbered candidates at once as notes of that stem still need names. */
    ask(rows: readonly { title: unknown }[]): void {
      const counts = new Map<string, number>();
      for (const row of rows) {
        const stem = fileNameStem(row.title);
        counts.set(stem, (counts.get(stem) ?? 0) + 1);
      }
      for (const [stem, count] of counts) {
        // One range read answers every numbered name of the stem where the source offers it: as
        // many candidates as the range holds names, plus one a note, are then known at once.
        const range = claimsUnder(tx, "note", noteNameClaim(destination, stem));
        const limit = Math.min(count + (range?.size ?? 0), NAME_TRIES_MAX);
        for (let n = 1; n <= limit; n++) {
          const claim = noteNameClaim(destination, n === 1 ? stem : stem + " " + n);
          if (range === undefined) holdersOf(claim);
          else if (!claims.has(claim)) claims.set(claim, range.get(claim) ?? []);
        }
      }
    },
    /** A note's file name in the destination: the stem, then numbered, past the names given in this mutation. */
    note(id: string, title: unknown): string {
      const stem = fileNameStem(title);
      let n = nextOf.get(stem) ?? 1;
      for (; n <= NAME_TRIES_MAX; n++) {
        const candidate = n === 1 ? stem : stem + " " + n;
        const key = nameKey(candidate);
        if (givenNotes.has(key)) continue;
        const held = holdersOf(noteNameClaim(destination, candidate));
        if (held.every((holder) => holder === id)) {
          givenNotes.add(key);
          // A claim the note itself holds does not move the next number on: it was not taken from anyone.
          if (!held.includes(id)) nextOf.set(stem, n + 1);
          return candidate;
        }
      }
      return stem + " " + (NAME_TRIES_MAX + 1);
    },
    /** A file's file name among the destination's live files with its extension (read once). */
    file(id: string, title: unknown, ext: string): string {
      if (files === undefined) {
        files = new Map();
        for (const row of tx.find("file", "folder", folderKey(destination))) {
          if (row.values["deleted"] === true || row.id === id) continue;
          const fileExt = typeof row.values["ext"] === "string" ? row.values["ext"] : "";
          const set = files.get(fileExt) ?? new Set<string>();
          set.add(nameKey(typeof row.values["fileName"] === "string" ? row.values["fileName"] : ""));
          files.set(fileExt, set);
        }
      }
      const held = files.get(ext) ?? new Set<string>();
      files.set(ext, held);
      const stem = fileStemFromTitle(title, ext);
      for (let n = 1; n <= NAME_TRIES_MAX; n++) {
        const candidate = n === 1 ? stem : stem + " " + n;
        if (held.has(nameKey(candidate))) continue;
        held.add(nameKey(candidate));
        return candidate;
      }
      return stem + " " + (NAME_TRIES_MAX + 1);
    },
  };
}

