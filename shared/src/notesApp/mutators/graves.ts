// What a row deleted for good leaves behind, and what it weighs. A tombstone keeps the row's
// id and rev (and its last title or name) so replicas drop it; an epitaph keeps where and what
// it was so links to it can still say so. Deleting is paged: one entry holds at most half the
// door's entry cap, so a row is weighed by everything its entry will carry.
//
// Pure over the transaction it is given, but for the page room, which is module state set
// only by tests; single-threaded.

import { jsonBytes, jsonStringBytes } from "../../engine/jsonBytes";
import { recordOf, type NotesRecord } from "../../records";
import { notesKindOf } from "../kinds";
import { tombstoneOf } from "../records";
import { lastPathOf } from "../rowParts";
import type { Tx } from "../../engine/tx";
import type { FolderReader } from "./folders";
import type { Write } from "./land";
import { forksOf } from "./reads";

/** Half the door's entry cap: one page of a delete for good. */
export const BURY_PAGE_BYTES = 32_000_000;
/** The most rows one burial page names. */
export const BURY_PAGE_ROWS = 500;
/** What every buried row costs beside its words and record: its touch. */
export const TOUCH_BYTES = 1_024;

let pageBytes = BURY_PAGE_BYTES;
let pageRows = BURY_PAGE_ROWS;

/** The page room in force. */
export function buryRoom(): { bytes: number; rows: number } {
  return { bytes: pageBytes, rows: pageRows };
}

/** For tests only: lowers the page room; undefined restores the default. */
export function setBuryRoomForTests(room: { bytes?: number; rows?: number } | undefined): void {
  pageBytes = room?.bytes === undefined ? BURY_PAGE_BYTES : Math.max(0, Math.floor(room.bytes));
  pageRows = room?.rows === undefined ? BURY_PAGE_ROWS : Math.max(1, Math.floor(room.rows));
}

/** A row's graves: its tombstone, its epitaph, its versions' tombstones, and what they weigh. */
export interface Grave {
  writes: Write[];
  weight: number;
  /** How many rows are tombstoned. */
  rows: number;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function folderLookup(folders: FolderReader): (id: string) => ReturnType<FolderReader["folder"]> {
  return (id) => folders.folder(id);
}

function epitaph(tx: Tx, id: string, values: Record<string, unknown>): Write {
  const row = tx.get("epitaph", id);
  const before = row === undefined ? undefined : recordOf(row, notesKindOf("epitaph"));
  const after: NotesRecord = { id, rev: before?.rev ?? 0, updatedAt: tx.when.at };
  for (const key of Object.keys(values)) if (values[key] !== undefined) after[key] = values[key];
  return { kind: "epitaph", id, before, after };
}

/** The weight of a record: its words, twice its JSON, its last path, and its touch. */
export function weightOf(record: Readonly<NotesRecord>, words: string | undefined, lastPath: readonly string[] | undefined): number {
  return (words === undefined ? 0 : jsonStringBytes(words)) + 2 * jsonBytes(record) + (lastPath === undefined ? 0 : jsonBytes(lastPath)) + TOUCH_BYTES;
}

/** A version's grave: a bare tombstone. */
export function forkGrave(tx: Tx, fork: NotesRecord): Grave {
  const words = tx.getText("fork", fork.id, "body");
  return { writes: [{ kind: "fork", id: fork.id, before: fork, after: tombstoneOf("fork", fork, tx.when.at) }], weight: weightOf(fork, words, undefined), rows: 1 };
}

/** The live versions of a note as records, oldest id first. */
export function versionsOf(tx: Tx, noteId: string): NotesRecord[] {
  return forksOf(tx, noteId)
    .map((row) => recordOf(row, notesKindOf("fork")))
    .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/** A note's own grave (without its versions): tombstone {lastTitle, serials} and epitaph {lastTitle, at, lastPath}. */
export function noteGrave(tx: Tx, folders: FolderReader, note: NotesRecord): Grave {
  const lastPath = lastPathOf(note, folderLookup(folders));
  const words = tx.getText("note", note.id, "body");
  return {
    writes: [
      { kind: "note", id: note.id, before: note, after: tombstoneOf("note", note, tx.when.at) },
      epitaph(tx, note.id, { lastTitle: text(note["title"]), at: tx.when.at, lastPath }),
    ],
    weight: weightOf(note, words, lastPath),
    rows: 1,
  };
}

/** The grave of a file, action, view, spread or folder. */
export function rowGrave(tx: Tx, folders: FolderReader, kind: string, record: NotesRecord): Grave {
  const at = tx.when.at;
  const writes: Write[] = [];
  let lastPath: string[] | undefined;
  switch (kind) {
    case "file":
      lastPath = lastPathOf(record, folderLookup(folders));
      writes.push({ kind, id: record.id, before: record, after: tombstoneOf(kind, record, at) }, epitaph(tx, record.id, { lastTitle: text(record["title"]), at, lastPath }));
      break;
    case "action":
      writes.push({ kind, id: record.id, before: record, after: tombstoneOf(kind, record, at) }, epitaph(tx, record.id, { lastTitle: text(record["name"]), at }));
      break;
    case "view":
      writes.push({ kind, id: record.id, before: record, after: tombstoneOf(kind, record, at) }, epitaph(tx, record.id, { lastTitle: text(record["name"]) }));
      break;
    case "folder":
      writes.push(
        { kind, id: record.id, before: record, after: { id: record.id, rev: record.rev, updatedAt: at, deleted: true, lastName: text(record["name"]) } },
        epitaph(tx, record.id, { lastTitle: text(record["name"]) }),
      );
      break;
    default:
      writes.push({ kind, id: record.id, before: record, after: tombstoneOf(kind, record, at) });
  }
  return { writes, weight: weightOf(record, undefined, lastPath), rows: 1 };
}
