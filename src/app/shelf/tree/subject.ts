// What a tree row stands for: from a row key to the subject the caret is on, the live record
// a selection may take, what a drag would carry, and the note that opening the row opens.
//
// Pure over the tree input; callable from any thread.

import type { CacheRow } from "../../../lib/shelfCache";
import { FolderChains } from "./chains";
import { BAND_BOOKMARKS, BAND_RECENT, BAND_TRASH, SECTION_KEY, type Subject, type TreeInput } from "./types";

export interface RowSubject {
  /// What the caret is on.
  readonly caret: Subject | null;
  /// The live record the row really stands for; for trash rows only a trash root.
  readonly selectable: Subject | null;
  /// What a drag of the row would move.
  readonly carried: Subject | null;
  /// The live note the row shows, if any.
  readonly liveNoteId: string | null;
  /// The note opening the row opens; band rows of views, folders and files open none.
  readonly navigationNoteId: string | null;
}

const NOTHING: RowSubject = Object.freeze({ caret: null, selectable: null, carried: null, liveNoteId: null, navigationNoteId: null });

function own(map: Readonly<Record<string, CacheRow>>, id: string): CacheRow | undefined {
  const row = Object.prototype.hasOwnProperty.call(map, id) ? map[id] : undefined;
  return row === undefined || row.deleted === true ? undefined : row;
}

function isLibrary(folder: CacheRow): boolean {
  return typeof folder["library"] === "string" && folder["library"].trim() !== "";
}

function stripPrefix(key: string, prefixes: readonly string[]): { prefix: string; rest: string } {
  for (const prefix of prefixes) if (key.startsWith(prefix)) return { prefix, rest: key.slice(prefix.length) };
  return { prefix: "", rest: key };
}

export function subjectOfRowKey(input: TreeInput, rowKey: string | null): RowSubject {
  if (rowKey === null || rowKey === "" || rowKey.startsWith("chrome:")) return NOTHING;
  if (rowKey === SECTION_KEY) {
    const root: Subject = Object.freeze({ kind: "shelfRoot" });
    return Object.freeze({ caret: root, selectable: null, carried: null, liveNoteId: null, navigationNoteId: null });
  }
  if (rowKey === "trash" || rowKey === BAND_TRASH) {
    const trash: Subject = Object.freeze({ kind: "trash" });
    return Object.freeze({ caret: trash, selectable: null, carried: null, liveNoteId: null, navigationNoteId: null });
  }
  if (rowKey === BAND_BOOKMARKS || rowKey === BAND_RECENT || rowKey.startsWith("listing:")) return NOTHING;
  const chains = new FolderChains(input.folders);
  const trashRoot = (record: CacheRow, parent: "folderId" | "parentId"): boolean => record["trashed"] === true && !chains.of(record[parent]).trashed;
  const answer = (subject: Subject, record: CacheRow, parent: "folderId" | "parentId", inTrash: boolean, noteId: string | null, opens: string | null): RowSubject =>
    Object.freeze({
      caret: subject,
      selectable: inTrash ? (trashRoot(record, parent) ? subject : null) : subject,
      carried: subject,
      liveNoteId: noteId,
      navigationNoteId: opens,
    });

  if (rowKey.startsWith("folder:")) {
    const folder = own(input.folders, rowKey.slice("folder:".length));
    if (folder === undefined) return NOTHING;
    return answer(Object.freeze({ kind: isLibrary(folder) ? "library" : "folder", id: folder.id }), folder, "parentId", false, null, null);
  }

  const band = stripPrefix(rowKey, ["bookmark:", "recent:", "trash:", "pin:"]);
  const inTrash = band.prefix === "trash:";
  for (const kind of ["file", "action"] as const) {
    if (!band.rest.startsWith(kind + ":")) continue;
    const record = own(kind === "file" ? input.files : input.actions, band.rest.slice(kind.length + 1));
    if (record === undefined) return NOTHING;
    return answer(Object.freeze({ kind, id: record.id }), record, "folderId", inTrash, null, null);
  }
  if (band.rest.startsWith("folder:")) {
    const folder = own(input.folders, band.rest.slice("folder:".length));
    if (folder === undefined) return NOTHING;
    return answer(Object.freeze({ kind: isLibrary(folder) ? "library" : "folder", id: folder.id }), folder, "parentId", inTrash, null, null);
  }
  const viewId = rowKey.startsWith("viewpin:")
    ? rowKey.slice("viewpin:".length)
    : band.rest.startsWith("view:")
      ? band.prefix === ""
        ? band.rest.slice(band.rest.indexOf(":", "view:".length) + 1)
        : band.rest.slice("view:".length)
      : undefined;
  if (viewId !== undefined) {
    const view = own(input.views, viewId);
    if (view === undefined) return NOTHING;
    const subject: Subject = Object.freeze({ kind: "view", id: view.id });
    return Object.freeze({ caret: subject, selectable: subject, carried: null, liveNoteId: null, navigationNoteId: null });
  }
  const note = own(input.notes, band.rest);
  if (note === undefined) return NOTHING;
  // An alias of a note opens the note it stands for.
  const target = typeof note["aliasOf"] === "string" ? own(input.notes, note["aliasOf"]) : undefined;
  const opens = target?.id ?? note.id;
  return answer(Object.freeze({ kind: "note", id: note.id }), note, "folderId", inTrash, note.id, opens);
}
