// The calls that keep words a page could not save: `saveRefusedWords` for an editor page that
// went away, `keepRefusedWords` for the mirror (in the local commit's queue), and `whenRowsHere`
// for a caller that must wait until the device knows whether the note exists.
//
// Single-threaded: the page's event loop.

import { withReplica } from "../localCommit";
import { localCommitPorts } from "../localCommit/ports";
import { followStandingOn } from "../localCommit/run";
import { shelfCaches } from "../shelfCache";
import { keepAsVersion, writeRescue } from "./keeper";
import { reasonWord, rescueReasonOf } from "./refusal";
import { openShelf, ShelfFacts } from "./shelfFacts";
import { propertiesWorthKeeping, worthKeeping, type RefusedWords } from "./words";
import type { RescueReason } from "../rescued";

export const NOT_HERE_YET = "not_here_yet";

/** The device does not know yet whether the note exists: its rows are still being listed. */
export class NotHereYet extends Error {
  constructor(readonly shelfId: string) {
    super(NOT_HERE_YET);
    this.name = "NotHereYet";
  }
}

const LISTED = ["folder", "note", "epitaph"] as const;

function rowsHereNow(shelfId: string): boolean | undefined {
  const shelf = openShelf(shelfId);
  if (shelf === undefined) return undefined;
  return LISTED.every((kind) => shelf.engine.listedWhole(kind));
}

const waits = new Map<string, Promise<void>>();

/// One shared promise per shelf: resolves once the device has listed folders, notes and epitaphs
/// whole; rejects when the shelf's device goes away first.
export function whenRowsHere(shelfId: string): Promise<void> {
  const known = waits.get(shelfId);
  if (known !== undefined) return known;
  const wait = new Promise<void>((resolve, reject) => {
    let stop = (): void => undefined;
    const check = (): void => {
      const here = rowsHereNow(shelfId);
      if (here === undefined) {
        stop();
        waits.delete(shelfId);
        reject(new Error("shelf " + shelfId + " is not on this device"));
      } else if (here) {
        stop();
        waits.delete(shelfId);
        resolve();
      }
    };
    stop = shelfCaches.subscribe(shelfId, check);
    check();
  });
  waits.set(shelfId, wait);
  return wait;
}

type NoteState = "live" | "gone" | "absent";

async function stateOf(facts: ShelfFacts, kind: "note" | "folder", id: string | null): Promise<NoteState> {
  if (id === null) return "live";
  if (kind === "note" && facts.liveNote(id) !== undefined) return "live";
  if (kind === "folder") {
    const row = facts.folderRow(id);
    if (row !== undefined && row["deleted"] !== true) return "live";
    if (row !== undefined) return "gone";
  } else if (await facts.noteGone(id)) return "gone";
  if (kind === "folder" && (await facts.shelf.engine.row("epitaph", id)) !== undefined) return "gone";
  if (rowsHereNow(facts.shelfId) === true) return "absent";
  throw new NotHereYet(facts.shelfId);
}

function factsOf(shelfId: string): ShelfFacts {
  const shelf = openShelf(shelfId);
  if (shelf === undefined) throw new Error("shelf " + shelfId + " is not on this device");
  return new ShelfFacts(shelf);
}

function sameWords(a: RefusedWords, live: Record<string, unknown>, body: string): boolean {
  if (a.content !== body) return false;
  const held = typeof live["heldFrontmatter"] === "string" ? live["heldFrontmatter"] : undefined;
  if ((a.heldFrontmatter ?? "") !== (held ?? "")) return false;
  const props = (live["properties"] ?? {}) as Record<string, unknown>;
  for (const [key, value] of Object.entries(a.properties ?? {})) if (typeof value === "string" && props[key] !== value) return false;
  return true;
}

export type SavedWhere = "version" | "rescued" | "none";

/// Keeps words an editor page left: as a version of the note ("version"), in Rescued
/// ("rescued"), or nothing when they are not worth keeping ("none"); the exit drafts are closed
/// once the words are kept. Throws `NotHereYet` while the device cannot tell whether the note
/// exists; with a callback, the callback runs once it can.
export async function saveRefusedWords(
  shelfId: string,
  noteId: string,
  words: RefusedWords,
  reason: string,
  exitDrafts: readonly { sessionId: string; throughVersion: number }[],
  neverMade: boolean,
  callback?: () => void,
): Promise<SavedWhere> {
  const facts = factsOf(shelfId);
  const engine = facts.shelf.engine;
  await followStandingOn(engine, shelfId);
  const word = reasonWord(reason);
  let state: NoteState;
  try {
    state = word === "deleted" ? "gone" : neverMade ? await stateOf(facts, "folder", words.folderId) : await stateOf(facts, "note", noteId);
  } catch (error) {
    if (error instanceof NotHereYet && callback !== undefined) void whenRowsHere(shelfId).then(callback, () => undefined);
    throw error;
  }
  const drafts = exitDrafts.length === 0 ? [] : localCommitPorts().exitDraftWrites(shelfId, exitDrafts);
  const closeDrafts = async (): Promise<void> => {
    if (drafts.length > 0) await engine.writeApp(drafts);
  };
  const definition = facts.definition(words.libraryId);
  // A note the shelf never had (its creation refused and let go) was not made, whatever the page
  // thought it had saved: its title is the person's typing too.
  const making = neverMade || state === "absent";
  if (!worthKeeping(words, definition, making)) {
    await closeDrafts();
    return "none";
  }
  const gone = new Set<string>(state === "gone" && !neverMade ? [noteId] : []);
  let rescueReason: RescueReason = state === "gone" && neverMade ? "folder_deleted" : rescueReasonOf(word, making, noteId, words.folderId, facts.reasonFacts(gone));
  if (state === "gone" && !neverMade) rescueReason = "deleted";
  if (rescueReason === "not_taken" && state === "live") {
    const version = await keepAsVersion(facts.shelf, words, word, undefined, [], drafts);
    if (version.status === "kept") {
      if (!version.withoutProperties || !propertiesWorthKeeping(words.properties, definition)) return "version";
    } else rescueReason = rescueReasonOf(reasonWord(version.reason), false, noteId, words.folderId, facts.reasonFacts(gone));
  }
  await writeRescue(facts, noteId, words, rescueReason, []);
  await closeDrafts();
  return "rescued";
}

export type KeptWhere = RescueReason | "version" | "would_drop_block";

/// Keeps words the mirror could not write, in the local commit's queue: answers "version", the
/// rescue reason (in Rescued, or already held word for word by the live note), or
/// "would_drop_block" when a version would lose the held front-matter block and nothing was kept.
export function keepRefusedWords(shelfId: string, noteId: string, words: RefusedWords, reason: string, versionsOnly = false): Promise<KeptWhere> {
  return withReplica(async () => {
    const facts = factsOf(shelfId);
    const engine = facts.shelf.engine;
    await followStandingOn(engine, shelfId);
    const word = reasonWord(reason);
    const state = word === "deleted" ? "gone" : await stateOf(facts, "note", noteId);
    const gone = new Set<string>(state === "gone" ? [noteId] : []);
    const making = state === "absent";
    let rescueReason = rescueReasonOf(word, making, noteId, words.folderId, facts.reasonFacts(gone));
    const definition = facts.definition(words.libraryId);
    if (rescueReason === "not_taken" && state === "live") {
      if (words.heldFrontmatter !== undefined && words.heldFrontmatter.trim() !== "") {
        const args = { id: noteId, title: words.title, content: words.content, reason: word };
        const [trial] = await engine.tryChanges([{ name: "note.keepWords", args }]);
        if (trial === undefined || !("refused" in trial)) return "would_drop_block";
        rescueReason = rescueReasonOf(reasonWord(trial.refused), false, noteId, words.folderId, facts.reasonFacts(gone));
      } else {
        const version = await keepAsVersion(facts.shelf, words, word, undefined, []);
        if (version.status === "kept") {
          if (!version.withoutProperties || !propertiesWorthKeeping(words.properties, definition)) return "version";
        } else rescueReason = rescueReasonOf(reasonWord(version.reason), false, noteId, words.folderId, facts.reasonFacts(gone));
      }
    }
    const live = facts.liveNote(noteId);
    if (live !== undefined && sameWords(words, live, (await engine.text("note", noteId, "body")) ?? "")) return rescueReason;
    if (versionsOnly && rescueReason === "not_taken") return rescueReason;
    await writeRescue(facts, noteId, words, rescueReason, []);
    return rescueReason;
  });
}
