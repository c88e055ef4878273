// What an editing session asks of the shelf: read the stored note, save a draft, hear changes,
// and keep words it cannot save. The shelf's own implementation is `shelfNoteStore`; tests give
// their own.
//
// Pure types.

import type { SourceLibrary } from "./source";
import type { Draft, KeepAnswer, NoteDocument, Place, PropertyHints } from "./types";

export interface StoredNote {
  document: NoteDocument;
  location: Place;
  trashed: boolean;
}

export type StoreRead = { status: "available"; note: StoredNote } | { status: "unavailable"; reason: string };

export interface SaveRequest {
  sessionId: string;
  noteId: string;
  draftVersion: number;
  /** Whether the note is made by this save. */
  proto: boolean;
  location: Place;
  /** The stored note the draft is written over: the save is refused "text_moved" when the stored body is no longer this one's. */
  saved: NoteDocument;
  draft: Draft;
  hints: PropertyHints;
}

export type SaveOutcome = { status: "saved"; revision?: number; mutationIds: readonly string[]; effects: readonly unknown[] } | { status: "refused"; reason: string };

export interface KeepRequest {
  noteId: string;
  draft: Draft;
  place: Place;
  reason: string;
  /** The note was never made (a new note's first save did not land). */
  neverMade?: boolean;
  /** The exit draft the words came from, closed once they are kept. */
  exitDraft?: { sessionId: string; throughVersion: number };
}

export interface NoteStore {
  /** Whether the account and session generation the session began under are still current. */
  isCurrent(): boolean;
  read(noteId: string): Promise<StoreRead>;
  save(request: SaveRequest): Promise<SaveOutcome>;
  /** Hears changes of the note, its folders and library, the connection and the shelf's loading; answers how to stop. */
  watch(noteId: string, onChange: () => void): () => void;
  /** The note's library as source mode needs it. */
  library(place: Place): SourceLibrary;
  /** Follows the note's Rescued entry: told the ids of the refused changes whose words it holds; answers how to stop. Absent when there is no Rescued. */
  watchRescued?(noteId: string, heard: (changeIds: readonly string[]) => void): () => void;
  /** Keeps words the session cannot save (the refused-words keeper); absent when there is none. */
  keep?(request: KeepRequest): Promise<KeepAnswer>;
  /** The session's saves form one sitting; told when the session no longer needs it. */
  endSitting?(sessionId: string): void;
}
