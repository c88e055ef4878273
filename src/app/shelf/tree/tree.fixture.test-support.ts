// A hand-made shelf for the tree's tests: nested folders, a library with views, aliases of each
// kind, archived and trashed records, files, actions, bookmarks and visits.

import type { CacheRow } from "../../../lib/shelfCache";
import type { TreeInput, TreeRow } from "./types";

export function rec(id: string, fields: Record<string, unknown>): CacheRow {
  return Object.freeze({ id, rev: 1, ...fields });
}

function byId(rows: CacheRow[]): Readonly<Record<string, CacheRow>> {
  const out = Object.create(null) as Record<string, CacheRow>;
  for (const row of rows) out[row.id] = row;
  return out;
}

export interface FixtureParts {
  notes: CacheRow[];
  folders: CacheRow[];
  files: CacheRow[];
  actions: CacheRow[];
  views: CacheRow[];
  history?: { kind: string; id: string; viewedAt: number }[];
  bookmarks?: { kind: string; id: string }[];
  listing?: boolean;
}

export function inputOf(parts: FixtureParts): TreeInput {
  const history = Object.create(null) as Record<string, { kind: string; id: string; viewedAt: number }>;
  for (const visit of parts.history ?? []) history[visit.kind + ":" + visit.id] = visit;
  return {
    notes: byId(parts.notes),
    folders: byId(parts.folders),
    files: byId(parts.files),
    actions: byId(parts.actions),
    views: byId(parts.views),
    history,
    bookmarks: parts.bookmarks ?? [],
    listing: parts.listing ?? false,
  };
}

/// The fixture shelf:
///   root: action Run, notes Apple, alias→Plans (note), note Zebra, file pic.png, folders Plans, Tasks (library), Old (trashed), Kept (archived)
///   Plans: note Budget, alias→Tasks (library), folder Deep: note Leaf
///   Tasks: views Board (rank 1), Table (rank 0), note Task one
///   Old: note Gone (trashed through its folder)
///   Kept: note Dusty
///   plus: note Trashed (itself trashed at the root), note Archived (itself archived), a deleted note
export function fixtureParts(): FixtureParts {
  return {
    folders: [
      rec("F-plans", { name: "Plans", parentId: null, updatedAt: 1 }),
      rec("F-deep", { name: "Deep", parentId: "F-plans", updatedAt: 1 }),
      rec("L-tasks", { name: "Tasks", parentId: null, library: "{}", icon: "Library", updatedAt: 1 }),
      rec("F-old", { name: "Old", parentId: null, trashed: true, updatedAt: 5 }),
      rec("F-kept", { name: "Kept", parentId: null, archived: true, updatedAt: 1 }),
    ],
    notes: [
      rec("N-apple", { title: "Apple", folderId: null, updatedAt: 10, createdAt: 1 }),
      rec("N-zebra", { title: "Zebra", folderId: null, updatedAt: 11, createdAt: 2 }),
      rec("N-budget", { title: "Budget", folderId: "F-plans", updatedAt: 12 }),
      rec("N-leaf", { title: "Leaf", folderId: "F-deep", updatedAt: 13 }),
      rec("N-task", { title: "Task one", folderId: "L-tasks", updatedAt: 14 }),
      rec("N-gone", { title: "Gone", folderId: "F-old", updatedAt: 15 }),
      rec("N-dusty", { title: "Dusty", folderId: "F-kept", updatedAt: 16 }),
      rec("N-trashed", { title: "Trashed", folderId: null, trashed: true, updatedAt: 17 }),
      rec("N-archived", { title: "Archived", folderId: null, archived: true, updatedAt: 18 }),
      rec("N-deleted", { title: "Deleted", folderId: null, deleted: true, updatedAt: 19 }),
      // An alias of a note at the root, shown as Budget; an alias of the library inside Plans.
      rec("A-budget", { title: "Budget alias", folderId: null, aliasOf: "N-budget", updatedAt: 20 }),
      rec("A-tasks", { title: "Tasks alias", folderId: "F-plans", aliasOf: "L-tasks", updatedAt: 21 }),
    ],
    files: [rec("X-pic", { title: "pic", ext: "png", folderId: null, updatedAt: 30 })],
    actions: [rec("C-run", { name: "Run", folderId: null, rank: 0, updatedAt: 40 })],
    views: [rec("V-board", { name: "Board", libraryId: "L-tasks", type: "board", rank: 1 }), rec("V-table", { name: "Table", libraryId: "L-tasks", type: "table", rank: 0 })],
    history: [
      { kind: "note", id: "N-leaf", viewedAt: 300 },
      { kind: "view", id: "V-board", viewedAt: 200 },
      { kind: "note", id: "N-gone", viewedAt: 100 },
      { kind: "action", id: "C-run", viewedAt: 50 },
    ],
    bookmarks: [
      { kind: "note", id: "N-apple" },
      { kind: "folder", id: "F-plans" },
      { kind: "file", id: "X-pic" },
      { kind: "action", id: "C-run" },
      { kind: "view", id: "V-table" },
      { kind: "note", id: "N-trashed" },
    ],
  };
}

/// A compact line per row: indent, kind, key and the count or expanded state where it has one.
export function line(row: TreeRow): string {
  const extra: string[] = [];
  if ("count" in row) extra.push("#" + row.count);
  if ("expanded" in row && row.expanded) extra.push("open");
  if ("metaAt" in row && row.metaAt !== undefined) extra.push("@" + row.metaAt);
  if ("inTrash" in row && row.inTrash === true) extra.push("trash");
  if (row.kind === "note" && row.alias !== undefined) extra.push("as " + row.record.id);
  if (row.kind === "note" && row.target !== undefined) extra.push("→" + row.target.kind);
  if (row.kind === "libraryView") extra.push(row.name);
  if (row.kind === "filterEmpty") extra.push(row.filterName);
  return [" ".repeat(row.indent) + row.kind, row.key, ...extra].filter((s) => s !== "").join(" ");
}
