// What an Undo or Redo compares before it puts something back: the row's fields as a person
// sees them, and a folder's whole branch, so that a reversal never undoes work done since.
//
// Pure over the transaction it is given; callable from the thread that runs the request.

import { canonicalJson } from "../canonicalJson";
import type { Row } from "../engine/model";
import { putOwn } from "../engine/own";
import type { Tx } from "../engine/tx";
import { recordOf } from "../records";
import { notesKindOf } from "./kinds";
import { FolderWalk } from "./mutators/folders";

/** Fields a reversal does not compare: bookkeeping that changes without a person changing the row. */
const NOT_AUTHORED = ["rev", "updatedAt", "contentUpdatedAt", "contentUpdatedBy", "createdAt", "createdBy", "fileName", "trashToken", "trashStamp"];

/** A row's authored fields. */
export function authoredRow(kind: string, row: Row): Record<string, unknown> {
  const record = recordOf(row, notesKindOf(kind));
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(record)) if (!NOT_AUTHORED.includes(key)) putOwn(out, key, record[key]);
  return out;
}

function live(row: Row): boolean {
  return row.values["deleted"] !== true;
}

/**
 * A folder's branch now: each live sub-folder, note, file and action under it and each live
 * view of a library inside it, as {kind, row} with authored fields, sorted by kind, ":" and id.
 */
export function branchOf(tx: Pick<Tx, "get" | "find" | "all">, folderId: string): { kind: string; row: Record<string, unknown> }[] {
  const walk = new FolderWalk(tx);
  const folders = walk.subtree(folderId);
  const out: { key: string; kind: string; row: Record<string, unknown> }[] = [];
  const add = (kind: string, row: Row): void => {
    out.push({ key: kind + ":" + row.id, kind, row: authoredRow(kind, row) });
  };
  const inside = new Set(folders.map((f) => f.id));
  for (const folder of folders) {
    if (folder.id !== folderId) {
      const row = tx.get("folder", folder.id);
      if (row !== undefined) add("folder", row);
    }
    for (const kind of ["note", "file", "action"]) for (const row of tx.find(kind, "folder", folder.id)) if (live(row)) add(kind, row);
  }
  for (const view of tx.all("view")) {
    const library = view.values["libraryId"];
    if (live(view) && typeof library === "string" && inside.has(library)) add("view", view);
  }
  out.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  return out.map(({ kind, row }) => ({ kind, row }));
}

/** Whether the branch equals the one a guard recorded, in canonical JSON. */
export function sameBranch(recorded: unknown, now: unknown): boolean {
  return canonicalJson(recorded) === canonicalJson(now);
}
