// What the mirror pass asks of the shelf: its records as the shelf cache shows them, a note's
// words, the base, commits through the local commit (no cause, no undo step), base writes of
// their own, and a keeper for words the shelf would not take. `shelfMirrorApp` is the page's own,
// over the local commit and the shelf cache; tests give the same over a device of their own.
//
// Single-threaded: the page's event loop.

import type { DeviceEngine } from "../../../../shared/src/engine/device";
import { newId } from "../../../../shared/src/ids";
import { makeTrashToken } from "../../../../shared/src/notesApp/trashToken";
import { noteMaxBytesNow } from "../../../../shared/src/noteSize";
import { commitLocalMany, withReplica } from "../../localCommit";
import { accountHolding, readOnly, standingOf } from "../../localCommit/ports";
import { openShelfOf } from "../../localCommit/shelves";
import type { CommitResult, MirrorBaseWrites, SubmittedMutation } from "../../localCommit/types";
import { keepRefusedWords, whenRowsHere } from "../../refusals";
import { shelfCaches } from "../../shelfCache";
import { mirrorBaseAppWrites } from "../../localCommit/mirrorBase";
import { pageFileRows, recordTakenFile, type FileRows, type TakenFile } from "../../storedFiles";
import { MIRROR_BASE_STORE, readBase, type Base, type BaseWrites } from "./base";
import type { AppRecords, Rec } from "./layout";
import type { KeptWords } from "./planner";

export interface MirrorApp {
  readonly shelfId: string;
  /** The person may only read the shelf: the folder's changes go back to the app's state. */
  readOnly(): boolean;
  /** A synced shelf (its new files wait for their bytes to land); false for a device shelf. */
  synced(): boolean;
  /** Resolves true once folders, notes and epitaphs are listed whole on the device. */
  rowsHere(): Promise<boolean>;
  records(): AppRecords;
  body(noteId: string): Promise<string | undefined>;
  base(): Base;
  commit(mutations: readonly SubmittedMutation[], options: { localAtomic?: boolean; held?: boolean }): Promise<CommitResult>;
  writeBase(writes: BaseWrites): Promise<void>;
  /** Keeps words the shelf did not take; answers the keeper's word ("version", a rescue reason, "would_drop_block"). */
  keepRefusedWords(noteId: string, words: KeptWords, reason: string, versionsOnly: boolean): Promise<string>;
  trashToken(): string;
  newId(): string;
  /** The note cap in UTF-8 bytes. */
  noteCap(): number;
  /** This computer's name, written on bytes it replaced. */
  device(): string;
  /** Runs `task` holding the shelf's file-resources lock (no upload or sweep of the shelf meanwhile). */
  withFileResources<T>(task: () => Promise<T>): Promise<T>;
  /**
   * Writes the rows of bytes just taken into the stored files (the blob row; on synced shelves
   * the upload row too); answers what takes them back when the file's change is refused.
   */
  recordTakenFile(file: Omit<TakenFile, "shelfId">): Promise<() => Promise<void>>;
}

/** The keeper of words the mirror could not write (the refusal keeper's `keepRefusedWords`). */
export type WordsKeeper = (shelfId: string, noteId: string, words: KeptWords, reason: string, versionsOnly: boolean) => Promise<string>;

/** Whether the shelf's rows are listed whole now: never waits (the pass ends busy instead). */
function rowsHereNow(shelfId: string): Promise<boolean> {
  let settled: boolean | undefined;
  const here = whenRowsHere(shelfId).then(
    () => (settled = true),
    () => (settled = false),
  );
  // A promise already settled answers within the turn; one still waiting answers false.
  return Promise.race([here, Promise.resolve().then(() => Promise.resolve()).then(() => settled ?? false)]);
}

function engineOf(shelfId: string): DeviceEngine {
  const open = openShelfOf(shelfId);
  if (open === undefined) throw new Error(`shelf ${shelfId} is not on this device: there is nothing to mirror`);
  return open.engine;
}

export interface ShelfMirrorOptions {
  /** The keeper (default: the refusal keeper's). */
  keep?: WordsKeeper;
  synced?: boolean;
  device?: string;
  rowsHere?: () => Promise<boolean>;
  /** The stored files' rows (default: the page's, over its IndexedDB and Web Locks). */
  fileRows?: FileRows;
}

/** The page's own: the shelf as the local commit and the shelf cache hold it. */
export function shelfMirrorApp(shelfId: string, options: ShelfMirrorOptions = {}): MirrorApp {
  const live = (kind: string): Rec[] => shelfCaches.live(kind, shelfId) as unknown as Rec[];
  let lastBase: { rows: object; version: number; base: Base } | undefined;
  const fileRows = (): FileRows => {
    const rows = options.fileRows ?? pageFileRows();
    if (rows === undefined) throw new Error("this page keeps no stored files: a file cannot be taken in");
    return rows;
  };
  return {
    shelfId,
    readOnly: () => readOnly(standingOf(shelfId)),
    synced: () => options.synced === true,
    rowsHere: options.rowsHere ?? (() => rowsHereNow(shelfId)),
    records: () => ({ notes: live("note"), folders: live("folder"), files: live("file") }),
    body: (noteId) => engineOf(shelfId).text("note", noteId, "body"),
    base: () => {
      // The same base while the store has not moved, so that what was worked out from it holds.
      const rows = engineOf(shelfId).appRows(MIRROR_BASE_STORE);
      const version = rows.version;
      if (lastBase === undefined || lastBase.rows !== rows || lastBase.version !== version) lastBase = { rows, version, base: readBase(rows) };
      return lastBase.base;
    },
    commit: (mutations, opts) => commitLocalMany(mutations, shelfId, opts),
    writeBase: (writes) => withReplica(() => engineOf(shelfId).writeApp(mirrorBaseAppWrites(writes as MirrorBaseWrites))),
    keepRefusedWords: (noteId, words, reason, versionsOnly) => (options.keep ?? keepRefusedWords)(shelfId, noteId, words, reason, versionsOnly),
    trashToken: () => makeTrashToken(accountHolding(shelfId) ?? "", newId()),
    newId,
    noteCap: noteMaxBytesNow,
    device: () => options.device ?? "",
    withFileResources: (task) => fileRows().withShelfLock(shelfId, task),
    recordTakenFile: (file) => recordTakenFile(fileRows(), { ...file, shelfId }, options.synced === true, Date.now()),
  };
}
