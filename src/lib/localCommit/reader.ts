// `LocalReader`: the shelf as the notes model's page-side functions read it (reversal building,
// property-type registration): the shelf cache's rows, the device's words, the time and author.
//
// Single-threaded: the page's event loop; reads are synchronous.

import { folderKey, type NotesRecord } from "../../../shared/src/records";
import { shelfCaches } from "../shelfCache";
import { cacheRow, openShelfOf } from "./shelves";
import { accountHolding } from "./ports";

export interface LocalReader {
  now: number;
  author: string | null;
  get(kind: string, id: string): NotesRecord | undefined;
  note(id: string): NotesRecord | undefined;
  folder(id: string): NotesRecord | undefined;
  view(id: string): NotesRecord | undefined;
  action(id: string): NotesRecord | undefined;
  filter(id: string): NotesRecord | undefined;
  spread(id: string): NotesRecord | undefined;
  fork(id: string): NotesRecord | undefined;
  epitaph(id: string): NotesRecord | undefined;
  file(id: string): NotesRecord | undefined;
  /** A live note's words as the device shows them; undefined when they are not in memory. */
  body(id: string): string | undefined;
  settings(): NotesRecord | undefined;
  live(kind: string): readonly NotesRecord[];
  liveNotes(): readonly NotesRecord[];
  liveFolders(): readonly NotesRecord[];
  liveViews(): readonly NotesRecord[];
  liveFilters(): readonly NotesRecord[];
  liveSpreads(): readonly NotesRecord[];
  liveFiles(): readonly NotesRecord[];
  liveActions(): readonly NotesRecord[];
  noteFileNameTaken(folderId: string | null, fileName: string, exceptId?: string): boolean;
  forksOf(noteId: string): readonly NotesRecord[];
  blobLanded(): boolean;
}

export function localReader(shelfId: string, now: number = Date.now()): LocalReader {
  const get = (kind: string, id: string): NotesRecord | undefined => cacheRow(shelfId, kind, id);
  const live = (kind: string): readonly NotesRecord[] => shelfCaches.live(kind, shelfId);
  return {
    now,
    author: accountHolding(shelfId),
    get,
    note: (id) => get("note", id),
    folder: (id) => get("folder", id),
    view: (id) => get("view", id),
    action: (id) => get("action", id),
    filter: (id) => get("filter", id),
    spread: (id) => get("spread", id),
    fork: (id) => get("fork", id),
    epitaph: (id) => get("epitaph", id),
    file: (id) => get("file", id),
    body: (id) => openShelfOf(shelfId)?.engine.pendingWords("note", id, "body"),
    settings: () => get("settings", "shelf"),
    live,
    liveNotes: () => live("note"),
    liveFolders: () => live("folder"),
    liveViews: () => live("view"),
    liveFilters: () => live("filter"),
    liveSpreads: () => live("spread"),
    liveFiles: () => live("file"),
    liveActions: () => live("action"),
    noteFileNameTaken: (folderId, fileName, exceptId) => {
      const folded = fileName.toLowerCase();
      return live("note").some((n) => n.id !== exceptId && folderKey(n.folderId) === folderKey(folderId) && typeof n.fileName === "string" && n.fileName.toLowerCase() === folded);
    },
    forksOf: (noteId) => live("fork").filter((f) => f.noteId === noteId),
    blobLanded: () => true,
  };
}
