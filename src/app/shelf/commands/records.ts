// Commands on folders, notes and files whose plans are one write each: create and change a
// folder, rename a note or a file, set a checkbox, create an alias or a note to link to, and
// keep a note's collapsed headings.
//
// Pure over the shelf read; callable from the page's event loop.

import { normalizeIcon, normalizeTitle } from "../../../../shared/src/text";
import { sanitizeName } from "../../../../shared/src/fileNames";
import { reservedKindAt } from "../../../../shared/src/reservedFolders";
import type { FolderRecord } from "../../../../shared/src/records";
import type { ShelfRead } from "../read";
import type { WritePlan } from "../types";
import { argsOf, idOrRoot, isId, optionalIcon, optionalString, own } from "./args";
import { noOp, planned, rejected, type AnyPlanned } from "./planned";

function loading(read: ShelfRead): WritePlan | undefined {
  return read.loaded ? undefined : rejected("loading");
}

function folders(read: ShelfRead): (id: string) => FolderRecord | undefined {
  return (id) => read.folder(id);
}

/** Where a new record may go: the root or a live folder not in the trash, with the right to write there. */
function placeRefusal(read: ShelfRead, folderId: string | null, need: "content" | "structure"): string | undefined {
  if (folderId !== null) {
    const f = read.folder(folderId);
    if (f === undefined) return "missing_folder";
    if (f.trashed === true) return "trashed";
  }
  return read.may(folderId, need) ? undefined : "no_grant";
}

const foldersCreate = planned<{ id: string; parentId: string | null; name: string }>({
  label: "Create folder",
  check: (raw, mint) => {
    const a = argsOf(raw);
    if (a === undefined) return undefined;
    const parentId = idOrRoot(own(a, "parentId"));
    const name = own(a, "name");
    if (parentId === undefined || typeof name !== "string") return undefined;
    return { id: mint(), parentId, name };
  },
  plan: (read, a) => {
    const early = loading(read);
    if (early !== undefined) return early;
    const refusal = placeRefusal(read, a.parentId, "structure");
    if (refusal !== undefined) return rejected(refusal === "missing_folder" ? "missing_parent" : refusal);
    if (reservedKindAt({ name: sanitizeName(a.name) }, a.parentId, folders(read)) !== null) return rejected("reserved_name");
    return { writes: [{ name: "folder.create", subject: { kind: "folder", id: a.id }, args: { id: a.id, parentId: a.parentId, name: a.name } }], refusals: [] };
  },
});

const foldersSetDetails = planned<{ folderId: string; name: string | undefined; icon: string | null | undefined }>({
  label: "Change folder details",
  check: (raw) => {
    const a = argsOf(raw);
    if (a === undefined || !isId(own(a, "folderId"))) return undefined;
    const name = optionalString(a, "name");
    const icon = optionalIcon(a);
    if (!name.ok || !icon.ok) return undefined;
    return { folderId: own(a, "folderId") as string, name: name.value, icon: icon.value };
  },
  plan: (read, a) => {
    const early = loading(read);
    if (early !== undefined) return early;
    const folder = read.folder(a.folderId);
    if (folder === undefined) return noOp("missing");
    if (!read.may(a.folderId, "structure")) return rejected("no_grant");
    const args: Record<string, unknown> = { id: folder.id, baseRev: folder.rev };
    if (a.name !== undefined && a.name.trim() !== "" && sanitizeName(a.name) !== folder.name) {
      const isLibrary = typeof folder.library === "string" && folder.library.trim() !== "";
      const parentId = typeof folder.parentId === "string" ? folder.parentId : null;
      if (!isLibrary && reservedKindAt({ name: sanitizeName(a.name) }, parentId, folders(read)) !== null) return rejected("reserved_name");
      args.name = a.name;
    }
    if (a.icon !== undefined) {
      const icon = a.icon === null ? undefined : normalizeIcon(a.icon);
      if (icon !== folder.icon) args.icon = icon ?? null;
    }
    if (args.name === undefined && !("icon" in args)) return noOp("unchanged");
    return { writes: [{ name: "folder.update", subject: { kind: "folder", id: folder.id }, args }], refusals: [] };
  },
});

function renameOf(kind: "note" | "file", idKey: "noteId" | "fileId"): AnyPlanned {
  return planned<{ id: string; title: string }>({
    label: "Rename",
    check: (raw) => {
      const a = argsOf(raw);
      if (a === undefined || !isId(own(a, idKey)) || typeof own(a, "title") !== "string") return undefined;
      return { id: own(a, idKey) as string, title: own(a, "title") as string };
    },
    plan: (read, a) => {
      const early = loading(read);
      if (early !== undefined) return early;
      const row = read.live(kind, a.id);
      if (row === undefined) return noOp("missing");
      if (normalizeTitle(a.title) === normalizeTitle(row.title)) return noOp("unchanged");
      return { writes: [{ name: kind + ".rename", subject: { kind, id: a.id }, args: { id: a.id, baseRev: row.rev, title: a.title } }], refusals: [] };
    },
  });
}

const notesSetCheckbox = planned<{ noteId: string; libraryId: string; propertyId: string; value: boolean | "toggle" }>({
  label: "Change checkbox",
  check: (raw) => {
    const a = argsOf(raw);
    if (a === undefined) return undefined;
    const value = own(a, "value");
    if (!isId(own(a, "noteId")) || !isId(own(a, "libraryId")) || !isId(own(a, "propertyId"))) return undefined;
    if (typeof value !== "boolean" && value !== "toggle") return undefined;
    return { noteId: own(a, "noteId") as string, libraryId: own(a, "libraryId") as string, propertyId: own(a, "propertyId") as string, value };
  },
  plan: (read, a) => {
    const early = loading(read);
    if (early !== undefined) return early;
    const note = read.live("note", a.noteId);
    if (note === undefined) return noOp("missing");
    const props = (note.properties ?? {}) as Record<string, unknown>;
    const now = Object.prototype.hasOwnProperty.call(props, a.propertyId) && props[a.propertyId] === true;
    const next = a.value === "toggle" ? !now : a.value;
    if (next === now) return noOp("unchanged");
    if (!read.may(typeof note.folderId === "string" ? note.folderId : null, "content")) return rejected("no_grant");
    return { writes: [{ name: "note.setProperties", subject: { kind: "note", id: a.noteId }, args: { id: a.noteId, baseRev: note.rev, sets: { [a.propertyId]: next } } }], refusals: [] };
  },
});

const notesCreateAlias = planned<{ id: string; folderId: string | null; targetId: string }>({
  label: "Create alias",
  check: (raw, mint) => {
    const a = argsOf(raw);
    if (a === undefined) return undefined;
    const folderId = idOrRoot(own(a, "folderId"));
    if (folderId === undefined || !isId(own(a, "targetId"))) return undefined;
    return { id: mint(), folderId, targetId: own(a, "targetId") as string };
  },
  plan: (read, a) => {
    const early = loading(read);
    if (early !== undefined) return early;
    const target = read.live("note", a.targetId);
    if (target === undefined) return rejected("missing_target");
    const refusal = placeRefusal(read, a.folderId, "content");
    if (refusal !== undefined) return rejected(refusal);
    const args = { id: a.id, folderId: a.folderId, title: normalizeTitle(target.title), content: "[[" + a.targetId + "]]" };
    return { writes: [{ name: "note.create", subject: { kind: "note", id: a.id }, args }], refusals: [] };
  },
});

const notesCreateToLink = planned<{ id: string; title: string }>({
  label: "Create note",
  check: (raw, mint) => {
    const a = argsOf(raw);
    if (a === undefined || typeof own(a, "title") !== "string") return undefined;
    return { id: mint(), title: own(a, "title") as string };
  },
  plan: (read, a) => {
    const early = loading(read);
    if (early !== undefined) return early;
    const refusal = placeRefusal(read, null, "content");
    if (refusal !== undefined) return rejected(refusal);
    return { writes: [{ name: "note.create", subject: { kind: "note", id: a.id }, args: { id: a.id, folderId: null, title: normalizeTitle(a.title), content: "" } }], refusals: [] };
  },
});

const notesSetOutlineCollapse = planned<{ noteId: string; lines: number[] }>({
  label: "Collapse headings",
  check: (raw) => {
    const a = argsOf(raw);
    const lines = a === undefined ? undefined : own(a, "lines");
    if (a === undefined || !isId(own(a, "noteId")) || !Array.isArray(lines)) return undefined;
    if (!lines.every((n) => typeof n === "number" && Number.isSafeInteger(n) && n >= 0)) return undefined;
    return { noteId: own(a, "noteId") as string, lines: [...new Set(lines as number[])].sort((x, y) => x - y) };
  },
  plan: (read, a) => {
    const early = loading(read);
    if (early !== undefined) return early;
    const note = read.live("note", a.noteId);
    if (note === undefined) return noOp("missing");
    const meta = { ...((note.meta ?? {}) as Record<string, unknown>) };
    const was = JSON.stringify(meta.collapsedLines ?? []);
    if (was === JSON.stringify(a.lines)) return noOp("unchanged");
    if (a.lines.length === 0) delete meta.collapsedLines;
    else meta.collapsedLines = a.lines;
    // Folds are how a person reads a note, not what it says: they stay out of the undo history.
    return { writes: [{ name: "note.setMeta", subject: { kind: "note", id: a.noteId }, args: { id: a.noteId, baseRev: note.rev, meta } }], refusals: [], bookkeeping: true };
  },
});

export const RECORD_COMMANDS: Readonly<Record<string, AnyPlanned>> = {
  "folders.create": foldersCreate,
  "folders.setDetails": foldersSetDetails,
  "notes.rename": renameOf("note", "noteId"),
  "files.rename": renameOf("file", "fileId"),
  "notes.setCheckbox": notesSetCheckbox,
  "notes.createAlias": notesCreateAlias,
  "notes.createToLink": notesCreateToLink,
  "notes.setOutlineCollapse": notesSetOutlineCollapse,
};
