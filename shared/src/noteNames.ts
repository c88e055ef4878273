// Name claims and the unique-name choosers. A note, folder or file claims its case-free file
// name in its folder through the `name` index; two rows of one kind and place with the same
// claim would be written to the same file, so new names count up ("Plan", "Plan 2", ...).
//
// Pure over the reader it is given; callable from the thread that owns the reader.

import { fileNameStem, fileStemFromTitle, nameKey } from "./fileNames";
import { TRASH_SEGMENT, folderKey } from "./records";
import type { NotesReader } from "./notesApp/reader";

/** How many numbered names a chooser tries before it takes the next one unchecked. */
export const NAME_TRIES_MAX = 10_000;

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function fileNameOrStem(fileName: unknown, name: unknown): string {
  const own = text(fileName);
  return own.trim() !== "" ? own : fileNameStem(name);
}

/** The prefix every name claim in one folder begins with. */
export function nameClaimPrefix(folderId: unknown): string {
  return "NAME#" + folderKey(folderId) + "#";
}

export function noteNameClaim(folderId: unknown, fileName: string): string {
  return nameClaimPrefix(folderId) + nameKey(fileName);
}

export function folderFileNameClaim(folder: { parentId?: unknown; fileName?: unknown; name?: unknown }): string {
  return nameClaimPrefix(folder.parentId) + nameKey(fileNameOrStem(folder.fileName, folder.name));
}

export function viewFileNameClaim(view: { libraryId?: unknown; fileName?: unknown; name?: unknown }): string {
  return nameClaimPrefix(view.libraryId) + nameKey(fileNameOrStem(view.fileName, view.name));
}

export function fileFileNameClaim(folderId: unknown, ext: string, fileName: string): string {
  return "FILENAME#" + folderKey(folderId) + "#" + ext + "#" + nameKey(fileName);
}

/** The stem, then the stem with " 2", " 3" ... until `free` accepts one (bounded). */
function firstFree(stem: string, free: (candidate: string) => boolean): string {
  if (free(stem)) return stem;
  for (let n = 2; n <= NAME_TRIES_MAX; n++) {
    const candidate = stem + " " + n;
    if (free(candidate)) return candidate;
  }
  return stem + " " + (NAME_TRIES_MAX + 1);
}

export function noteFileNameTaken(reader: NotesReader, folderId: string | null, fileName: string, excludeId?: string): boolean {
  return reader.taken("note", "name", noteNameClaim(folderId, fileName), excludeId);
}

/** A note's file name in a folder: the stem of its title, numbered when another note holds it. */
export function chooseNoteFileName(reader: NotesReader, folderId: string | null, title: unknown, excludeId?: string): string {
  return firstFree(fileNameStem(title), (name) => !noteFileNameTaken(reader, folderId, name, excludeId));
}

/**
 * A folder's file name under a parent. At the shelf's root the name of the Trash folder is
 * never given, so that a folder cannot stand where the trash is written.
 */
export function chooseFolderFileName(reader: NotesReader, parentId: string | null, name: unknown, excludeId?: string): string {
  const trashKey = nameKey(TRASH_SEGMENT);
  return firstFree(fileNameStem(name), (candidate) => {
    if (parentId === null && nameKey(candidate) === trashKey) return false;
    return !reader.taken("folder", "name", nameClaimPrefix(parentId) + nameKey(candidate), excludeId);
  });
}

interface FileLike {
  id: string;
  folderId?: unknown;
  ext?: unknown;
  fileName?: unknown;
  deleted?: unknown;
}

/** A file's file name among the live files of its folder with the same extension. */
export function uniqueFileFileName(files: readonly FileLike[], folderId: string | null, title: unknown, ext: string, excludeId?: string): string {
  const held = new Set<string>();
  for (const file of files) {
    if (file.id === excludeId || file.deleted === true) continue;
    if (folderKey(file.folderId) !== folderKey(folderId) || text(file.ext) !== ext) continue;
    held.add(nameKey(text(file.fileName)));
  }
  return firstFree(fileStemFromTitle(title, ext), (name) => !held.has(nameKey(name)));
}

interface ViewLike {
  id: string;
  libraryId?: unknown;
  name?: unknown;
  fileName?: unknown;
  deleted?: unknown;
}

/** A view's file name among the live views of its library. */
export function uniqueViewFileName(views: readonly ViewLike[], libraryId: string, name: unknown, excludeId?: string): string {
  const held = new Set<string>();
  for (const view of views) {
    if (view.id === excludeId || view.deleted === true || view.libraryId !== libraryId) continue;
    held.add(nameKey(fileNameOrStem(view.fileName, view.name)));
  }
  return firstFree(fileNameStem(name), (candidate) => !held.has(nameKey(candidate)));
}
