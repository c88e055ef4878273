// `notes.import`: Markdown and text files taken into a folder as notes. Each file is checked
// (its extension, size and text), read as a note file with its links as paths, and becomes one
// `note.create`; links between the files and to the shelf's notes come back as ids, titles are
// made unique in the folder as copies are, and the new notes are one arrival step for undo,
// outside the workspace's own history.
//
// Page thread only; the reading of each file is asynchronous, the plan is pure over the shelf read.

import { readNoteFile, splitWholeBlock } from "../../../../shared/src/codec/noteFile";
import { linkIndex, linksToIds, propertyLinksToIds, type LinkRow } from "../../../../shared/src/codec/noteLinks";
import type { JsonMap, Row } from "../../../../shared/src/engine/model";
import { putOwn } from "../../../../shared/src/engine/own";
import { nameKey } from "../../../../shared/src/fileNames";
import { readRelationLinks } from "../../../../shared/src/library/relations";
import type { PropertyMap } from "../../../../shared/src/merge/properties";
import { relationColumnsOf } from "../../../../shared/src/notesApp/mutators/common";
import { FolderWalk } from "../../../../shared/src/notesApp/mutators/folders";
import { fitToFolder } from "../../../../shared/src/notesApp/mutators/places";
import { noteFitsMaxBytes } from "../../../../shared/src/noteSize";
import { normalizeTitle } from "../../../../shared/src/text";
import { utf8Bytes } from "../../../../shared/src/utf8";
import { recordArrivalStep } from "../../../lib/history";
import { liveFolderNames, notePathOf } from "../../../lib/refusals/markdown";
import type { ShelfRead } from "../read";
import { allStatuses } from "../sync/sources";
import type { CommandAnswer, CommandHandler, QueryHandler, Refusal, WritePlan } from "../types";
import { argsOf, idOrRoot, own } from "./args";
import { rejected } from "./planned";

/** The largest file the import reads. */
export const IMPORT_FILE_MAX = 64 * 1024 * 1024;
const NOTE_FILE = /\.(md|txt)$/i;

/** One file as the import reads it. */
export interface ImportedText {
  index: number;
  name: string;
  title: string;
  txt: boolean;
  body: string;
  properties?: PropertyMap;
  held?: string;
}

export type FileCheck = { ok: true; file: ImportedText } | { ok: false; refusal: Refusal };

function refusal(index: number, reason: string, name: string, max?: number): FileCheck {
  const detail: Record<string, unknown> = { name };
  if (max !== undefined) detail.max = max;
  return { ok: false, refusal: { subjectId: String(index), reason, detail } as Refusal };
}

async function textOf(source: unknown): Promise<string | "not_text" | "read_error"> {
  if (typeof source === "string") return source;
  if (typeof source !== "object" || source === null || typeof (source as Blob).arrayBuffer !== "function") return "read_error";
  let bytes: ArrayBuffer;
  try {
    bytes = await (source as Blob).arrayBuffer();
  } catch {
    return "read_error";
  }
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return "not_text";
  }
}

function sizeOf(raw: Record<string, unknown>): number | undefined {
  const size = own(raw, "size");
  if (typeof size === "number" && Number.isFinite(size) && size >= 0) return size;
  const source = own(raw, "source");
  if (typeof source === "object" && source !== null && typeof (source as Blob).size === "number") return (source as Blob).size;
  return undefined;
}

/// Checks and reads one file: its extension, its size, its bytes as text, and the note file it holds.
export async function readImportFile(raw: unknown, index: number): Promise<FileCheck> {
  const a = argsOf(raw) ?? {};
  const given = own(a, "name");
  const name = typeof given === "string" && given.trim() !== "" ? given : "untitled.txt";
  const ext = NOTE_FILE.exec(name);
  if (ext === null) return refusal(index, "bad_extension", name);
  const size = sizeOf(a);
  if (size !== undefined && size > IMPORT_FILE_MAX) return refusal(index, "file_too_large", name, IMPORT_FILE_MAX);
  const text = await textOf(own(a, "source"));
  if (text === "not_text" || text === "read_error") return refusal(index, text, name);
  if (size === undefined && new Blob([text]).size > IMPORT_FILE_MAX) return refusal(index, "file_too_large", name, IMPORT_FILE_MAX);
  const titleArg = own(a, "title");
  const title = typeof titleArg === "string" && titleArg.trim() !== "" ? titleArg : name.slice(0, name.length - (ext[0] as string).length);
  const txt = (ext[1] as string).toLowerCase() === "txt";
  const read = readNoteFile(text, { linksAsPaths: true });
  let file: ImportedText;
  if (read.kind === "document") {
    file = { index, name, title, txt, body: read.body };
    if (Object.keys(read.properties).length > 0) file.properties = read.properties;
    if (read.malformed.length > 0) {
      // Entries that do not read as properties are kept as the file wrote them.
      const whole = splitWholeBlock(text);
      if (whole !== null) file = { index, name, title, txt, body: whole.rest, held: whole.block };
    }
  } else if (read.reason === "binary") return refusal(index, "not_text", name);
  else if (read.reason === "unparseable_frontmatter" || read.reason === "property_too_large") {
    const whole = splitWholeBlock(text);
    file = whole === null ? { index, name, title, txt, body: text } : { index, name, title, txt, body: whole.rest, held: whole.block };
  } else return refusal(index, "too_large", name);
  if (!noteFitsMaxBytes(file.body)) return refusal(index, "too_large", name);
  return { ok: true, file };
}

/// Where a new note may go: the placement reasons in their order, or undefined when it may.
export function notePlacementRefusal(read: ShelfRead, folderId: string | null): string | undefined {
  if (!read.loaded) return "loading";
  if (folderId !== null) {
    const f = read.folder(folderId);
    if (f === undefined) return "missing_destination";
    if (f.trashed === true) return "trashed";
  }
  if (!read.may(folderId, "content")) return "no_grant";
  return undefined;
}

/// A title made unique among the names taken (the title, else the title and " 2", " 3", …, ignoring case).
export function uniqueTitle(title: string, taken: Set<string>): string {
  const base = normalizeTitle(title);
  let out = base;
  for (let n = 2; taken.has(nameKey(out.trim())); n++) out = base + " " + n;
  taken.add(nameKey(out.trim()));
  return out;
}

function titleOf(row: object): string {
  const title = (row as { title?: unknown }).title;
  return typeof title === "string" ? title : "";
}

/** How links of the imported files read: the shelf's notes and folders, and the files themselves, by path. */
function linkContext(read: ShelfRead, folderId: string | null, files: readonly ImportedText[], ids: readonly string[]): { index: ReturnType<typeof linkIndex>; options: { noteFolder: string } } {
  const rows = { folder: (id: string) => read.live("folder", id), note: (id: string) => read.live("note", id) };
  const pathOf = notePathOf(rows);
  const links: LinkRow[] = [];
  for (const n of read.rows("note")) {
    const path = pathOf(n.id);
    if (path !== null) links.push({ id: n.id, kind: "note", path });
  }
  for (const f of read.rows("folder")) {
    const names = liveFolderNames(f.id, rows);
    if (names !== undefined) links.push({ id: f.id, kind: "folder", path: names.join("/") });
  }
  const here = (folderId === null ? [] : (liveFolderNames(folderId, rows) ?? [])).join("/");
  files.forEach((f, i) => {
    const stem = f.name.replace(NOTE_FILE, "");
    links.push({ id: ids[i] as string, kind: "note", path: here === "" ? stem : here + "/" + stem });
  });
  return { index: linkIndex(links), options: { noteFolder: here } };
}

/**
 * The files that still fit once their links became ids (an id can be longer than the path it
 * replaces), read again until the set no longer shrinks: a file dropped takes its links away
 * from the others, which read differently again. Answers the files kept (with their ids) and
 * the refusals of those dropped.
 */
export function fitAfterLinks(read: ShelfRead, folderId: string | null, files: readonly ImportedText[], ids: readonly string[]): { files: ImportedText[]; ids: string[]; refusals: Refusal[] } {
  let kept = files.map((f, i) => ({ f, id: ids[i] as string }));
  const refusals: Refusal[] = [];
  for (;;) {
    const { index, options } = linkContext(
      read,
      folderId,
      kept.map((k) => k.f),
      kept.map((k) => k.id),
    );
    const over = kept.filter((k) => !noteFitsMaxBytes(linksToIds(k.f.body, index, options).text));
    if (over.length === 0) break;
    for (const k of over) refusals.push({ subjectId: String(k.f.index), reason: "too_large", detail: { name: k.f.name } } as Refusal);
    kept = kept.filter((k) => !over.includes(k));
  }
  return { files: kept.map((k) => k.f), ids: kept.map((k) => k.id), refusals };
}

/** Where the service said the account's storage is full: {used, limit} as it said them. */
export type StorageFull = { used: number | null; limit: number | null } | null;

/**
 * The room check before notes are made: when the service has said the account's storage is full
 * (and what it said leaves no room for these words), the import is refused "storage_full" with
 * one refusal for "notes"; otherwise undefined.
 */
export function noRoomForNotes(full: StorageFull, files: readonly ImportedText[]): CommandAnswer | undefined {
  if (full === null) return undefined;
  const need = files.reduce((sum, f) => sum + utf8Bytes(f.body) + utf8Bytes(f.held ?? ""), 0);
  if (full.used !== null && full.limit !== null && full.used + need <= full.limit) return undefined;
  const detail: Record<string, unknown> = { need };
  if (full.limit !== null) detail.limit = full.limit;
  if (full.used !== null) detail.used = full.used;
  return { status: "rejected", reason: "storage_full", refusals: [{ subjectId: "notes", reason: "storage_full", detail } as Refusal] };
}

/** The shelf's rows as the mutators read them, from the shelf cache. */
function rowsAsMutatorsRead(read: ShelfRead): { get(kind: string, id: string): Row | undefined } {
  return {
    get: (kind, id) => {
      const row = read.row(kind, id);
      return row === undefined ? undefined : { kind, id, values: row as unknown as JsonMap, mrev: row.rev, texts: {} };
    },
  };
}

/**
 * A file's properties as a note of the folder holds them: fitted to the folder's library the
 * way the shelf fits a new note's (names a column answers to move onto its key), split into
 * what the note is made with and the relation values naming notes of this import not made yet.
 * Those are set once every note is there, so the shelf mirrors them onto the notes they name.
 */
function fittedProperties(
  folders: FolderWalk,
  relationsOf: (libraryId: string) => ReadonlyMap<string, boolean>,
  folderId: string | null,
  properties: PropertyMap,
  notYetMade: ReadonlySet<string>,
): { libraryId?: string; now: PropertyMap; later?: PropertyMap } {
  const fitted = fitToFolder(folders, folderId, undefined, properties);
  if (fitted.libraryId === undefined) return { now: properties };
  const relations = relationsOf(fitted.libraryId);
  const now: PropertyMap = {};
  let later: PropertyMap | undefined;
  for (const [key, value] of Object.entries(fitted.properties ?? {})) {
    if (relations.has(key) && readRelationLinks(value).ids.some((id) => notYetMade.has(id))) putOwn((later ??= {}), key, value);
    else putOwn(now, key, value);
  }
  return { libraryId: fitted.libraryId, now, ...(later === undefined ? {} : { later }) };
}

/// The plan of the import: one `note.create` per readable file, links resolved against the
/// shelf's notes and the files of the same import; then, for a file whose relation values name
/// a note made after it, one `note.setProperties` setting them.
export function importPlan(read: ShelfRead, folderId: string | null, files: readonly ImportedText[], ids: readonly string[]): WritePlan {
  const placement = notePlacementRefusal(read, folderId);
  if (placement !== undefined) return rejected(placement);
  const taken = new Set<string>();
  for (const n of read.rows("note")) if ((typeof n.folderId === "string" ? n.folderId : null) === folderId && n.trashed !== true) taken.add(nameKey(titleOf(n).trim()));
  const titles = files.map((f) => uniqueTitle(f.title, taken));
  const { index, options } = linkContext(read, folderId, files, ids);
  const rows = rowsAsMutatorsRead(read);
  const folders = new FolderWalk(rows);
  const relations = new Map<string, ReadonlyMap<string, boolean>>();
  const relationsOf = (libraryId: string): ReadonlyMap<string, boolean> => {
    let known = relations.get(libraryId);
    if (known === undefined) relations.set(libraryId, (known = relationColumnsOf(rows, libraryId)));
    return known;
  };
  const later: WritePlan["writes"] = [];
  const writes: WritePlan["writes"] = files.map((f, i) => {
    const id = ids[i] as string;
    const args: Record<string, unknown> = { id, title: titles[i], folderId, content: linksToIds(f.body, index, options).text };
    if (f.txt) args.fileExt = "txt";
    if (f.held !== undefined) args.heldFrontmatter = f.held;
    else if (f.properties !== undefined) {
      const fitted = fittedProperties(folders, relationsOf, folderId, propertyLinksToIds(f.properties, index, options).properties, new Set(ids.slice(i)));
      if (fitted.libraryId !== undefined) args.libraryId = fitted.libraryId;
      if (Object.keys(fitted.now).length > 0) args.properties = fitted.now;
      if (fitted.later !== undefined) later.push({ name: "note.setProperties", subject: { kind: "note", id }, args: { id, sets: fitted.later } });
    }
    return { name: "note.create", subject: { kind: "note", id }, args };
  });
  return { writes: [...writes, ...later], refusals: [], arrival: true };
}

/// The answer's refusals name files by index, as the caller gave them.
function byIndex(answer: CommandAnswer, ids: readonly string[], files: readonly ImportedText[]): Refusal[] {
  const refusals = (answer as { refusals?: Refusal[] }).refusals ?? [];
  return refusals.map((r) => {
    const at = ids.indexOf(r.subjectId);
    return at < 0 ? r : ({ ...r, subjectId: String((files[at] as ImportedText).index) } as Refusal);
  });
}

export const importNotes: CommandHandler = async (ctx, raw, ports) => {
  const a = argsOf(raw);
  const list = a === undefined ? undefined : own(a, "files");
  const folderId = a === undefined ? undefined : idOrRoot(own(a, "folderId"));
  if (!Array.isArray(list) || list.length === 0 || folderId === undefined) return { status: "rejected", reason: "bad_args" };
  const refusals: Refusal[] = [];
  const files: ImportedText[] = [];
  for (let i = 0; i < list.length; i++) {
    ctx.assertActive();
    const checked = await readImportFile(list[i], i);
    if (checked.ok) files.push(checked.file);
    else refusals.push(checked.refusal);
  }
  const read = ports.read();
  const fitted = fitAfterLinks(
    read,
    folderId,
    files,
    files.map(() => read.newId()),
  );
  refusals.push(...fitted.refusals);
  refusals.sort((x, y) => Number(x.subjectId) - Number(y.subjectId));
  files.splice(0, files.length, ...fitted.files);
  const ids = fitted.ids;
  if (files.length === 0) return { status: "partially-accepted", mutationIds: [], effects: [], refusals };
  const noRoom = noRoomForNotes(allStatuses().get(ctx.scope.shelfId)?.storageFull ?? null, files);
  if (noRoom !== undefined) return noRoom;
  const answer = await ports.commitRecords(ctx, () => importPlan(ports.read(), folderId, files, ids));
  if (answer.status === "rejected" && answer.refusals === undefined) return refusals.length > 0 ? { ...answer, refusals } : answer;
  const all = [...refusals, ...byIndex(answer, ids, files)];
  if (answer.status === "locally-accepted" || answer.status === "partially-accepted") {
    const refusedIds = new Set(((answer as { refusals?: Refusal[] }).refusals ?? []).map((r) => r.subjectId));
    const made = ids.filter((id) => !refusedIds.has(id));
    const n = made.length;
    await recordArrivalStep({ shelfId: ctx.scope.shelfId, label: n === 1 ? "Import 1 note" : "Import " + n + " notes", folderId, rows: made.map((id) => ({ kind: "note", id })), ...(ctx.place === undefined ? {} : { place: ctx.place }) });
    return all.length > 0 ? { status: "partially-accepted", mutationIds: answer.mutationIds, effects: answer.effects, refusals: all } : answer;
  }
  return all.length > 0 && answer.status === "rejected" ? { ...answer, refusals: all } : answer;
};

/// The folders new notes may be put into, by path, with whether the person may add there; the
/// top of the shelf first (id null, path "").
export const folderDestinations: QueryHandler = (_args, ports) => {
  const read = ports.read();
  if (!read.loaded) return { status: "loading" };
  const rows = { folder: (id: string) => read.live("folder", id), note: () => undefined };
  const folders: { id: string | null; path: string; canAdd: boolean }[] = [{ id: null, path: "", canAdd: notePlacementRefusal(read, null) === undefined }];
  for (const f of read.rows("folder")) {
    if (f.trashed === true) continue;
    const names = liveFolderNames(f.id, rows);
    if (names === undefined) continue;
    folders.push({ id: f.id, path: names.join(" / "), canAdd: notePlacementRefusal(read, f.id) === undefined });
  }
  folders.sort((a, b) => (a.id === null ? -1 : b.id === null ? 1 : a.path.localeCompare(b.path)));
  return { status: "available", folders };
};

/** The import as a module of the shelf's facade. */
export const IMPORT_MODULE = Object.freeze({
  queries: Object.freeze({ "folders.destinations": folderDestinations }),
  commands: Object.freeze({ "notes.import": importNotes }),
  notices: Object.freeze({ "notes.import": "Import" }),
});
