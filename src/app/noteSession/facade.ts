// The shelf facade's editor members: opening a note's session (exit drafts other pages left are
// saved first), beginning a new note, fetching a note's words to the device; the queries
// `notes.editor` and `notes.editorMeasure`; and the command `workspace.saveOpenNote` that the
// close handshake runs.
//
// Single-threaded: the page's event loop.

import { isPlainMap } from "../../../shared/src/engine/own";
import { parseDatabaseContent } from "../../../shared/src/library/parseDefinition";
import { isRecordId } from "../../../shared/src/ids";
import { SETTINGS_ID } from "../../../shared/src/records";
import type { DeviceEngine } from "../../../shared/src/engine/device";
import { openShelfOf } from "../../lib/localCommit/shelves";
import { shelfCaches, type CacheRow } from "../../lib/shelfCache";
import type { CommandAnswer, QueryAnswer, Scope, SurfaceModule } from "../shelf/types";
import { forkText, headerModel, measureText, validZone, type ForkNotice } from "./editorModel";
import { pageSessions } from "./page";
import type { NoteSession } from "./session";
import { noteWords } from "./shelfStore";

export type EditorOpen = { status: "opened"; session: NoteSession } | { status: "rejected"; reason: string };

export interface EditorMembers {
  openEditor(args: unknown): Promise<EditorOpen>;
  beginEditor(args: unknown): Promise<EditorOpen>;
  loadNoteText(args: unknown): Promise<{ status: "loaded" } | { status: "unavailable"; reason: string }>;
}

function idOf(args: unknown, key: string): string | undefined {
  if (!isPlainMap(args)) return undefined;
  const v = args[key];
  return typeof v === "string" && v !== "" ? v : undefined;
}

/** Whether a new note may be made in the folder (null: the shelf's root); the refusal otherwise. */
function folderRefusal(shelfId: string, folderId: string | null): string | undefined {
  if (folderId === null) return undefined;
  const folder = shelfCaches.row("folder", folderId, shelfId);
  if (folder === null || folder.deleted === true) return "missing";
  if (folder["trashed"] === true) return "trashed";
  return undefined;
}

export function editorMembers(scope: Scope, isCurrent: () => boolean): EditorMembers {
  const { shelfId } = scope;
  const members: EditorMembers = {
    async openEditor(args) {
      const noteId = idOf(args, "noteId");
      if (noteId === undefined) return { status: "rejected", reason: "bad_args" };
      if (!isCurrent()) return { status: "rejected", reason: "stale_session" };
      const page = pageSessions();
      await page.handleExitDrafts(shelfId);
      if (!isCurrent()) return { status: "rejected", reason: "stale_session" };
      return page.sessions.open(scope, noteId);
    },
    async beginEditor(args) {
      if (!isPlainMap(args)) return { status: "rejected", reason: "bad_args" };
      const folderId = args["folderId"] ?? null;
      if (folderId !== null && typeof folderId !== "string") return { status: "rejected", reason: "bad_args" };
      // Templates come with their own part of the page; until then every template is unavailable.
      if (args["templateId"] !== undefined && args["templateId"] !== null) return { status: "rejected", reason: "template_unavailable" };
      const noteId = args["noteId"];
      if (noteId !== undefined && !isRecordId(noteId)) return { status: "rejected", reason: "bad_args" };
      if (!isCurrent()) return { status: "rejected", reason: "stale_session" };
      const page = pageSessions();
      // The route names the new note's id: once made it opens like any note.
      if (noteId !== undefined) {
        const open = page.sessions.find(scope, noteId);
        if (open !== undefined) return { status: "opened", session: open };
        if (shelfCaches.row("note", noteId, shelfId) !== null) return members.openEditor({ noteId });
      }
      const refusal = folderRefusal(shelfId, folderId);
      if (refusal !== undefined) return { status: "rejected", reason: refusal };
      const folder = folderId === null ? null : shelfCaches.row("folder", folderId, shelfId);
      const libraryId = folder !== null && typeof folder["library"] === "string" && folder["library"].trim() !== "" ? folderId : null;
      const session = page.sessions.begin(scope, { folderId, libraryId }, { title: "", content: "", properties: {} }, noteId);
      return { status: "opened", session };
    },
    async loadNoteText(args) {
      const noteId = idOf(args, "noteId");
      if (noteId === undefined) return { status: "unavailable", reason: "bad_args" };
      const shelf = openShelfOf(shelfId);
      if (shelf === undefined) return { status: "unavailable", reason: "loading" };
      if ((await noteWords(shelfId, noteId)) !== undefined) return { status: "loaded" };
      try {
        await (shelf.engine as DeviceEngine).needTexts([{ kind: "note", id: noteId }]);
      } catch {
        return { status: "unavailable", reason: "offline" };
      }
      return (await noteWords(shelfId, noteId)) !== undefined ? { status: "loaded" } : { status: "unavailable", reason: "body_unavailable" };
    },
  };
  return members;
}

// ---- Queries ------------------------------------------------------------------------------

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

/** The note's place as a path from the shelf: "/Shelf" and the folder names. */
function pathOf(shelfId: string, folderId: string | null): string {
  const names: string[] = [];
  let id = folderId;
  for (let depth = 0; id !== null && depth < 256; depth++) {
    const folder = shelfCaches.row("folder", id, shelfId);
    if (folder === null) break;
    names.unshift(text(folder["name"]) || "Untitled");
    id = typeof folder["parentId"] === "string" ? folder["parentId"] : null;
  }
  return "/" + ["Shelf", ...names].join("/");
}

function knownNames(shelfId: string): string[] {
  const settings = shelfCaches.row("settings", SETTINGS_ID, shelfId);
  const types = settings?.["propertyTypes"];
  if (!isPlainMap(types)) return [];
  return Object.keys(types).sort((a, b) => a.localeCompare(b, undefined, { sensitivity: "base" }) || (a < b ? -1 : a > b ? 1 : 0));
}

function forksOf(shelfId: string, noteId: string, accountId: string): ForkNotice[] {
  return shelfCaches
    .forksOf(noteId, shelfId)
    .map((f: CacheRow) => ({ forkId: f.id, at: typeof f["createdAt"] === "number" ? f["createdAt"] : (f.updatedAt ?? 0), mine: f["createdBy"] === accountId }))
    .sort((a, b) => a.at - b.at);
}

function editorQuery(args: unknown, scope: Scope): QueryAnswer {
  if (!isPlainMap(args)) return { status: "rejected", reason: "bad_args" };
  const zone = args["zone"];
  if (!validZone(zone)) return { status: "rejected", reason: "bad_args" };
  const { shelfId } = scope;
  const noteId = typeof args["noteId"] === "string" ? args["noteId"] : null;
  const proto = args["proto"] === true;
  const mode = isPlainMap(args["mode"]) ? args["mode"] : {};
  const versionAt = typeof args["versionAt"] === "number" ? args["versionAt"] : null;
  const row = noteId === null ? null : shelfCaches.row("note", noteId, shelfId);
  if (!proto && (row === null || row.deleted === true)) return { status: "unavailable", reason: row === null && !shelfCaches.hydrated(shelfId) ? "loading" : "missing" };
  const libraryId = proto ? (typeof args["protoLibraryId"] === "string" ? args["protoLibraryId"] : null) : typeof row?.["libraryId"] === "string" ? row["libraryId"] : null;
  const folder = libraryId === null ? null : shelfCaches.row("folder", libraryId, shelfId);
  const parsed = folder === null ? null : parseDatabaseContent(folder["library"]);
  const library = libraryId === null ? null : { id: libraryId, name: text(folder?.["name"]) || "Untitled", icon: typeof folder?.["icon"] === "string" ? folder["icon"] : null, readable: parsed?.ok === true };
  const trashed = mode["trash"] === true || row?.["trashed"] === true;
  const inVersion = mode["version"] === true || versionAt !== null;
  const preview = mode["preview"] === true;
  const editable = !inVersion && !trashed && !preview && mode["unavailable"] !== true;
  const folderId = typeof row?.["folderId"] === "string" ? row["folderId"] : null;
  const forks = noteId === null || inVersion || trashed ? [] : forksOf(shelfId, noteId, scope.accountId);
  const meta = isPlainMap(row?.["meta"]) ? (row?.["meta"] as Record<string, unknown>) : {};
  const header = headerModel({
    versionAt: inVersion ? (versionAt ?? 0) : null,
    trashed,
    proto,
    stored: row !== null && !proto,
    editable,
    preview,
    template: meta["template"] === true || row?.["template"] === true,
    archived: row?.["archived"] === true,
    library,
    where: row === null ? null : pathOf(shelfId, folderId),
    zone,
  });
  return {
    status: "available",
    context: row === null ? null : { noteId: row.id, title: text(row["title"]), folderId, libraryId, path: pathOf(shelfId, folderId), trashed, archived: row["archived"] === true },
    library,
    knownNames: knownNames(shelfId),
    notices: { forks, forkText: forkText(forks, zone) },
    can: { editBody: editable, editTitle: editable, editFields: editable },
    header,
  };
}

function measureQuery(args: unknown): QueryAnswer {
  if (!isPlainMap(args) || typeof args["text"] !== "string") return { status: "rejected", reason: "bad_args" };
  return { status: "available", ...measureText(args["text"]) };
}

/** Saves every open session of the shelf; what still cannot be saved is kept on the device as exit drafts. */
async function saveOpenNote(scope: Scope): Promise<CommandAnswer> {
  const { sessions } = pageSessions();
  const refusals: string[] = [];
  for (const s of sessions.sessions(scope.shelfId)) {
    const answer = await s.flush();
    if (answer.status === "rejected") refusals.push(answer.reason);
  }
  if (refusals.length > 0) {
    await sessions.writeExitDrafts();
    return { status: "rejected", reason: refusals[0] as string };
  }
  return { status: "no-op", reason: "saved" };
}

export const NOTE_EDITOR_MODULE: SurfaceModule = Object.freeze({
  queries: Object.freeze({
    "notes.editor": (args: unknown, _ports: unknown, scope: Scope) => editorQuery(args, scope),
    "notes.editorMeasure": (args: unknown) => measureQuery(args),
  }),
  commands: Object.freeze({
    "workspace.saveOpenNote": async (ctx: { scope: Scope }) => saveOpenNote(ctx.scope),
  }),
  notices: Object.freeze({ "workspace.saveOpenNote": "Save the open note" }),
});
