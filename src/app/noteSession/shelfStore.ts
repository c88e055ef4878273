// The note store of an open shelf: the stored note read from the shelf cache and the device's
// words, saves through the local commit (a body save carrying title, property sets and deletes
// and the held block; a new note's creation), changes heard from the shelf cache.
//
// Single-threaded: the page's event loop.

import { isPlainMap } from "../../../shared/src/engine/own";
import { parseDatabaseContent } from "../../../shared/src/library/parseDefinition";
import { clonePropertyMap } from "../../../shared/src/merge/properties";
import { getAuthGeneration, StaleSessionError } from "../../lib/authScope";
import { accountHolding, commitLocalMany, endEditorSitting, type ApplicationOptions, type SubmittedMutation } from "../../lib/localCommit";
import { openShelfOf } from "../../lib/localCommit/shelves";
import { watchRescuedChanges } from "../../lib/refusals/rescuedOf";
import { shelfCaches, type CacheRow } from "../../lib/shelfCache";
import { propertyChanges } from "./draft";
import type { SourceLibrary } from "./source";
import type { KeepRequest, NoteStore, SaveOutcome, SaveRequest, StoreRead } from "./store";
import type { Draft, KeepAnswer, NoteDocument, Place, SessionScope } from "./types";

/** Keeps words a session could not save (the refused-words keeper installs it). */
export type WordsKeeper = (shelfId: string, request: KeepRequest) => Promise<KeepAnswer>;

let keeper: WordsKeeper | undefined;

/** Installs the keeper of words sessions cannot save; undefined removes it. */
export function installWordsKeeper(next: WordsKeeper | undefined): void {
  keeper = next;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** The stored note's draft from its row and words. */
export function draftOfRow(row: CacheRow, body: string): Draft {
  const draft: Draft = { title: text(row["title"]), content: body, properties: clonePropertyMap(isPlainMap(row["properties"]) ? row["properties"] : {}) };
  if (typeof row["heldFrontmatter"] === "string") draft.heldFrontmatter = row["heldFrontmatter"];
  return draft;
}

export function placeOfRow(row: CacheRow): Place {
  return { folderId: typeof row["folderId"] === "string" ? row["folderId"] : null, libraryId: typeof row["libraryId"] === "string" ? row["libraryId"] : null };
}

/** Whether the note or a folder above it is in the trash. */
function trashedAt(shelfId: string, row: CacheRow): boolean {
  if (row["trashed"] === true) return true;
  let folderId = typeof row["folderId"] === "string" ? row["folderId"] : null;
  for (let depth = 0; folderId !== null && depth < 256; depth++) {
    const folder = shelfCaches.row("folder", folderId, shelfId);
    if (folder === null) return false;
    if (folder["trashed"] === true) return true;
    folderId = typeof folder["parentId"] === "string" ? folder["parentId"] : null;
  }
  return false;
}

/** The note's words on this device: the device's live text; undefined when they are not here. */
export async function noteWords(shelfId: string, noteId: string): Promise<string | undefined> {
  const shelf = openShelfOf(shelfId);
  if (shelf === undefined) return undefined;
  return shelf.engine.textNow("note", noteId, "body");
}

/** Reads the stored note: "loading" until the shelf is loaded, "missing" once gone, "body_unavailable" without its words. */
export async function readStoredNote(shelfId: string, noteId: string): Promise<StoreRead> {
  if (!shelfCaches.has(shelfId) || !shelfCaches.hydrated(shelfId)) return { status: "unavailable", reason: "loading" };
  const row = shelfCaches.row("note", noteId, shelfId);
  if (row === null || row.deleted === true) return { status: "unavailable", reason: "missing" };
  const body = await noteWords(shelfId, noteId);
  if (body === undefined) return { status: "unavailable", reason: "body_unavailable" };
  // The row may have moved while the words were read: read it again.
  const now = shelfCaches.row("note", noteId, shelfId);
  if (now === null || now.deleted === true) return { status: "unavailable", reason: "missing" };
  const document: NoteDocument = { revision: now.rev, recordStatus: "stored", draft: draftOfRow(now, body) };
  return { status: "available", note: { document, location: placeOfRow(now), trashed: trashedAt(shelfId, now) } };
}

/** The library as source mode needs it. */
export function libraryOf(shelfId: string, place: Place): SourceLibrary {
  if (place.libraryId === null) return { kind: "none" };
  const folder = shelfCaches.row("folder", place.libraryId, shelfId);
  if (folder === null) return { kind: "unreadable" };
  const parsed = parseDatabaseContent(folder["library"]);
  return parsed.ok ? { kind: "library", definition: parsed.definition } : { kind: "unreadable" };
}

/** The mutation a save sends: a body save over the stored words, or the note's creation. */
export function saveMutation(request: SaveRequest): SubmittedMutation {
  const { draft, saved, noteId } = request;
  if (request.proto) {
    const args: Record<string, unknown> = { id: noteId, folderId: request.location.folderId, title: draft.title, content: draft.content, properties: draft.properties };
    if (request.location.libraryId !== null) args["libraryId"] = request.location.libraryId;
    if (draft.heldFrontmatter !== undefined) args["heldFrontmatter"] = draft.heldFrontmatter;
    return { name: "note.create", args: args as SubmittedMutation["args"] };
  }
  const args: Record<string, unknown> = { id: noteId, content: draft.content, over: saved.draft.content };
  if (draft.title !== saved.draft.title) args["title"] = draft.title;
  const { sets, deletes } = propertyChanges(saved.draft.properties, draft.properties);
  if (sets !== undefined) args["sets"] = sets;
  if (deletes !== undefined) args["deletes"] = deletes;
  if ((draft.heldFrontmatter ?? null) !== (saved.draft.heldFrontmatter ?? null)) args["heldFrontmatter"] = draft.heldFrontmatter ?? null;
  if (Object.keys(request.hints).length > 0) args["propertyTypeCandidates"] = request.hints;
  return { name: "note.edit", args: args as SubmittedMutation["args"] };
}

export interface ShelfNoteStoreOptions {
  scope: SessionScope;
  newId: () => string;
}

/** The note store of the shelf, for sessions begun under the scope. */
export function shelfNoteStore({ scope, newId }: ShelfNoteStoreOptions): NoteStore {
  const { shelfId } = scope;
  const isCurrent = (): boolean => accountHolding(shelfId) === scope.accountId && getAuthGeneration() === scope.generation;
  return {
    isCurrent,
    read: (noteId) => (isCurrent() ? readStoredNote(shelfId, noteId) : Promise.resolve({ status: "unavailable", reason: "stale_session" })),
    async save(request: SaveRequest): Promise<SaveOutcome> {
      if (!isCurrent()) return { status: "refused", reason: "stale_session" };
      const application: ApplicationOptions = {
        operation: { operationId: newId(), command: "notes.save", scope, sessionId: request.sessionId },
        historyPolicy: "editor",
        assertCurrent: () => {
          if (!isCurrent()) throw new StaleSessionError();
        },
      };
      let result;
      try {
        result = await commitLocalMany([saveMutation(request)], shelfId, { application });
      } catch (e) {
        if (e instanceof StaleSessionError || !isCurrent()) return { status: "refused", reason: "stale_session" };
        throw e;
      }
      const refused = result.refused.find((r) => r.reason !== "empty");
      if (result.applied.length === 0 && refused !== undefined) return { status: "refused", reason: refused.reason.split(":")[0] ?? refused.reason };
      const row = shelfCaches.row("note", request.noteId, shelfId);
      const out: SaveOutcome = { status: "saved", mutationIds: result.applied.map((p) => p.id), effects: [] };
      if (row !== null) out.revision = row.rev;
      return out;
    },
    watch: (_noteId, onChange) => shelfCaches.subscribe(shelfId, onChange),
    watchRescued: (noteId, heard) => watchRescuedChanges(shelfId, noteId, heard),
    library: (place) => libraryOf(shelfId, place),
    keep: (request: KeepRequest) => (keeper === undefined ? Promise.resolve({ status: "rejected", reason: "no_keeper" }) : keeper(shelfId, request)),
    endSitting: (sessionId) => {
      void endEditorSitting(shelfId, sessionId).catch(() => undefined);
    },
  };
}
