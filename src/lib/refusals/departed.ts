// Words owed to a shelf that went away: the shelf was deleted, the person left it, or the person
// was removed from it, while this device still owed it changes. Its database is opened without
// driving and left as it is; the words each note is owed (its creation, text saves and kept
// words, with every later owed change of the note laid over in order) are copied into Rescued
// under the departure's reason. Copying again adds nothing: the store keeps a set of words once.
//
// Single-threaded: the page's event loop.

import type { DeviceEngine } from "../../../shared/src/engine/device";
import type { Pend } from "../../../shared/src/engine/disk/contract";
import { notesKindOf } from "../../../shared/src/notesApp/kinds";
import { recordOf } from "../../../shared/src/records";
import type { RescueReason } from "../rescued";
import type { CacheDevice } from "../shelfCache";
import { typedTitle, writeRescue } from "./keeper";
import { isBodySave, noteOf } from "./refusal";
import { ShelfFacts } from "./shelfFacts";
import { refusedWordsOf, worthKeeping } from "./words";

export type DepartureReason = Extract<RescueReason, "shelf_deleted" | "shelf_left" | "shelf_removed">;

/** The changes that carry a note's words; a note owed none of them owes no words. */
function carriesWords(p: Pend): boolean {
  return p.name === "note.create" || p.name === "note.keepWords" || isBodySave(p);
}

const NO_DEVICE: CacheDevice = {
  engine: {} as CacheDevice["engine"],
  watchQueue: () => () => undefined,
};

/** A shelf's facts read from its engine alone: a shelf that went away is bound to no cache. */
class DepartedFacts extends ShelfFacts {
  override readonly person: string;
  override readonly shelfName: string;

  constructor(
    engine: DeviceEngine,
    shelfId: string,
    person: string,
    shelfName: string,
    private readonly notes: ReadonlyMap<string, Record<string, unknown>>,
    private readonly folders: ReadonlyMap<string, Record<string, unknown>>,
  ) {
    super({ shelfId, engine, device: NO_DEVICE });
    this.person = person;
    this.shelfName = shelfName;
  }

  override liveNote(noteId: string): Record<string, unknown> | undefined {
    const row = this.notes.get(noteId);
    return row === undefined || row["deleted"] === true ? undefined : row;
  }

  override folderRow(folderId: string): Record<string, unknown> | undefined {
    return this.folders.get(folderId);
  }
}

async function rowsOf(engine: DeviceEngine, kind: "note" | "folder"): Promise<Map<string, Record<string, unknown>>> {
  const out = new Map<string, Record<string, unknown>>();
  for (const row of await engine.rows(kind)) out.set(row.id, recordOf(row, notesKindOf(kind)) as Record<string, unknown>);
  return out;
}

/// Copies the words a departed shelf's device still owed into Rescued, one entry per note, for
/// the person whose shelf it was (its name as they last read it); answers the notes whose words
/// were kept. Changes not yet sent, sent but not acknowledged, and kept refusals all count as owed.
export async function rescueOwedWords(engine: DeviceEngine, shelfId: string, person: string, shelfName: string, reason: DepartureReason): Promise<string[]> {
  const owed = [...engine.pending().filter((p) => p.state !== "done"), ...engine.refused()].sort((a, b) => a.k - b.k);
  const byNote = new Map<string, Pend[]>();
  for (const p of owed) {
    const noteId = noteOf(p);
    if (noteId === undefined) continue;
    const list = byNote.get(noteId) ?? [];
    list.push(p);
    byNote.set(noteId, list);
  }
  const facts = new DepartedFacts(engine, shelfId, person, shelfName, await rowsOf(engine, "note"), await rowsOf(engine, "folder"));
  const kept: string[] = [];
  for (const [noteId, changes] of byNote) {
    if (!changes.some(carriesWords)) continue;
    const [first, ...later] = changes as [Pend, ...Pend[]];
    const words = refusedWordsOf(noteId, first, later, first.name === "note.create" ? undefined : await facts.noteNow(noteId));
    if (!worthKeeping(words, facts.definition(words.libraryId), changes.some(typedTitle))) continue;
    await writeRescue(facts, noteId, words, reason, changes);
    kept.push(noteId);
  }
  return kept;
}
