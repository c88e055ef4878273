// Reserved folders: a library's attachments folder and the templates folders. They keep their
// name, parent and library whatever a mutation asks.
//
// Pure; callable from any thread.

import { ATTACHMENTS_FOLDER_NAME, TEMPLATES_FOLDER_NAME, type FolderRecord, type Folders, folderGetter } from "./records";

export type ReservedKind = "attachments" | "templates";
export type ReservedPlace = "root" | "library" | "folder";

function isLibrary(folder: FolderRecord | undefined): boolean {
  return folder !== undefined && folder.deleted !== true && typeof folder.library === "string" && folder.library.trim() !== "";
}

function sameName(name: unknown, reserved: string): boolean {
  return typeof name === "string" && name.trim().toLowerCase() === reserved.toLowerCase();
}

export function reservedPlaceOf(parentId: string | null | undefined, folders: Folders): ReservedPlace {
  if (typeof parentId !== "string") return "root";
  return isLibrary(folderGetter(folders)(parentId)) ? "library" : "folder";
}

/** What the folder would be under that parent. */
export function reservedKindAt(folder: Pick<FolderRecord, "name" | "library">, parentId: string | null | undefined, folders: Folders): ReservedKind | null {
  if (isLibrary(folder as FolderRecord)) return null;
  const place = reservedPlaceOf(parentId, folders);
  if (place === "library" && sameName(folder.name, ATTACHMENTS_FOLDER_NAME)) return "attachments";
  if (place !== "folder" && sameName(folder.name, TEMPLATES_FOLDER_NAME)) return "templates";
  return null;
}

/** What a live folder is. */
export function reservedKindOf(id: string, folders: Folders): ReservedKind | null {
  const folder = folderGetter(folders)(id);
  if (folder === undefined || folder.deleted === true) return null;
  return reservedKindAt(folder, typeof folder.parentId === "string" ? folder.parentId : null, folders);
}
