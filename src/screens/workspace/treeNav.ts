// The shelf pane's caret and what its rows do: which rows the caret can stand on, where the
// arrow keys take it, which folder new notes and folders go into, and what opening a row does.
//
// Pure; the page's event loop.

import { actionPath, filePath, libraryPath, notePath, rescuedPath, shelfHomePath, viewPath } from "../../lib/nav/paths";
import type { TreeRow } from "../../app/shelf/tree/types";
import { titleEndsInExt } from "../../../shared/src/fileNames";

/// The key the caret knows a row by: its row key, or a fixed one for rows without.
export function caretKeyOf(row: TreeRow): string {
  if (row.key !== "") return row.key;
  return "chrome:" + row.kind;
}

export function isCaretRow(row: TreeRow): boolean {
  return row.kind !== "listing" && row.kind !== "filterEmpty";
}

/// Whether the row opens and closes (folders, the section and the bands).
export function isExpandable(row: TreeRow): row is Extract<TreeRow, { expanded: boolean }> {
  return "expanded" in row;
}

/// The index of the row the caret is on, or of the first caret row when it is not shown.
export function caretIndex(rows: readonly TreeRow[], caret: string | null): number {
  if (caret !== null) {
    const at = rows.findIndex((row) => caretKeyOf(row) === caret);
    if (at >= 0) return at;
  }
  return rows.findIndex(isCaretRow);
}

/// The caret row `delta` caret rows away, held at the ends.
export function moveCaret(rows: readonly TreeRow[], caret: string | null, delta: number): string | null {
  const from = caretIndex(rows, caret);
  if (from < 0) return null;
  let at = from;
  let left = Math.abs(delta);
  const step = delta < 0 ? -1 : 1;
  for (let i = from + step; i >= 0 && i < rows.length && left > 0; i += step) {
    if (!isCaretRow(rows[i] as TreeRow)) continue;
    at = i;
    left--;
  }
  return caretKeyOf(rows[at] as TreeRow);
}

export function edgeCaret(rows: readonly TreeRow[], end: "first" | "last"): string | null {
  const list = end === "first" ? rows : [...rows].reverse();
  const row = list.find(isCaretRow);
  return row === undefined ? null : caretKeyOf(row);
}

/// The row above this one at a smaller indent (its folder, band or section).
export function parentRow(rows: readonly TreeRow[], index: number): TreeRow | undefined {
  const row = rows[index];
  if (row === undefined || row.indent === 0) return undefined;
  for (let i = index - 1; i >= 0; i--) if ((rows[i] as TreeRow).indent < row.indent) return rows[i];
  return undefined;
}

/// The key a row is opened and closed by in the tree request: bands and the section by their
/// keys, folders by their ids (libraries in the expanded libraries).
export function toggleKeyOf(row: TreeRow): { kind: "open" | "library"; key: string } | undefined {
  if (row.kind === "folder") return { kind: row.library === true ? "library" : "open", key: row.record.id };
  if (row.kind === "bookmarks" || row.kind === "recent" || row.kind === "trash") return { kind: "open", key: row.key };
  if (row.kind === "section") return { kind: "open", key: "shelf-root-collapsed" };
  return undefined;
}

/// The folder new notes and folders go into from the caret: the caret's folder, or the folder
/// of the note it is on; the root otherwise (band rows are not places).
export function folderAtCaret(rows: readonly TreeRow[], caret: string | null): string | null {
  const row = rows[caretIndex(rows, caret)];
  if (row === undefined) return null;
  if (row.kind === "folder") return row.record.id;
  if ((row.kind === "note" || row.kind === "file" || row.kind === "action") && row.key === (row.kind === "note" ? (row.alias ?? row.record).id : row.kind + ":" + row.record.id)) {
    const holder = row.kind === "note" ? (row.alias ?? row.record) : row.record;
    return typeof holder["folderId"] === "string" ? holder["folderId"] : null;
  }
  return null;
}

/// Where opening a row goes: a page, or nothing (rows that only open and close).
export function pathOfRow(row: TreeRow, shelfId: string): string | undefined {
  switch (row.kind) {
    case "allNotes":
      return shelfHomePath(shelfId);
    case "rescued":
      return rescuedPath(null, shelfId);
    case "note": {
      if (row.target !== undefined) {
        const { kind, id } = row.target;
        if (kind === "file") return filePath(id, shelfId);
        if (kind === "action") return actionPath(id, shelfId);
        if (kind === "view") return viewPath(id, shelfId);
        if (kind === "library") return libraryPath(id, shelfId);
        return undefined;
      }
      return notePath(row.record.id, shelfId);
    }
    case "file":
      return filePath(row.record.id, shelfId);
    case "action":
      return actionPath(row.record.id, shelfId);
    case "libraryView":
      return viewPath(row.viewId, shelfId);
    case "folder":
      return row.library === true ? libraryPath(row.record.id, shelfId) : undefined;
    case "folderShortcut":
      return typeof row.record["library"] === "string" && row.record["library"] !== "" ? libraryPath(row.record.id, shelfId) : undefined;
    default:
      return undefined;
  }
}

/// A file's title with its extension; a title that already ends in it (a file taken in by its whole
/// name, as the record's file name allows) is not given it twice.
function fileLabel(title: string, ext: unknown): string {
  if (typeof ext !== "string" || ext === "" || titleEndsInExt(title, ext)) return title;
  return title + "." + ext;
}

/// The name a row shows.
export function labelOf(row: TreeRow): string {
  const title = (value: unknown, blank: string) => (typeof value === "string" && value.trim() !== "" ? value.trim() : blank);
  switch (row.kind) {
    case "allNotes":
      return "All notes";
    case "bookmarks":
      return "Bookmarks";
    case "recent":
      return "Recent";
    case "trash":
      return "Trash";
    case "section":
      return row.label;
    case "rescued":
      return "Rescued";
    case "folder":
    case "folderShortcut":
      return title(row.record["name"], "Untitled");
    case "note":
      return title((row.target !== undefined ? row.record : row.record)["title"], "Untitled");
    case "file":
      return fileLabel(title(row.record["title"], "Untitled"), row.record["ext"]);
    case "action":
      return title(row.record["name"], "Action");
    case "libraryView":
      return row.kind === "libraryView" && row.key.startsWith("view:") ? row.name : row.name + " · " + (row.libraryName ?? "Library");
    case "listing":
      return "Loading…";
    case "filterEmpty":
      return "Nothing matches " + row.filterName;
  }
}
