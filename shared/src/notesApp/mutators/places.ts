// Where a row may go. A folder may be trashed, archived, gone or being buried; a change made
// by a command lands somewhere sensible on its own, while a person's change into a place that
// no longer takes rows is refused rather than put where they did not ask.
//
// Pure over the folder reader it is given; callable from the thread that runs the request.

import type { Mutation } from "../../engine/model";
import { convertPropertiesForLibraryChange } from "../../library/propertyConversion";
import { propsOrUndefined, type PropertyMap } from "../../merge/properties";
import type { FolderRecord } from "../../records";
import type { FolderReader } from "./folders";
import { madeByCommand, isReversal } from "../placed";

/** Whether a folder of the chain is trashed; false at the root, an unreadable folder or a tombstone. */
export function placeTrashed(folders: FolderReader, folderId: string | null | undefined): boolean {
  if (typeof folderId !== "string") return false;
  return folders.up(folderId).folders.some((folder) => folder.trashed === true);
}

function buried(folder: FolderRecord): boolean {
  return typeof folder.burying === "number";
}

/** The folder itself when its whole chain is live and none of it is being buried; else null, the root. */
export function landingFolder(folders: FolderReader, folderId: string | null | undefined): string | null {
  if (typeof folderId !== "string") return null;
  const chain = folders.up(folderId);
  return chain.end === "root" && !chain.folders.some(buried) ? folderId : null;
}

/** A folder (not the root) whose landing is not itself. */
export function folderGone(folders: FolderReader, folderId: string | null | undefined): boolean {
  return typeof folderId === "string" && landingFolder(folders, folderId) !== folderId;
}

function isLibrary(folder: FolderRecord | undefined): boolean {
  return folder !== undefined && typeof folder.library === "string" && folder.library.trim() !== "";
}

/** Where a folder moved under a parent lands: beside a library rather than inside it. */
export function folderMoveLanding(folders: FolderReader, parentId: string | null | undefined): string | null {
  if (typeof parentId !== "string") return null;
  const parent = folders.folder(parentId);
  const aimed = isLibrary(parent) ? (typeof parent?.parentId === "string" ? parent.parentId : null) : parentId;
  return landingFolder(folders, aimed);
}

/** Whether a folder still takes rows: the root always; else a live chain with nothing trashed. */
export function destinationTakes(folders: FolderReader, folderId: string | null | undefined): boolean {
  if (typeof folderId !== "string") return true;
  const chain = folders.up(folderId);
  return chain.end === "root" && !chain.folders.some((folder) => folder.trashed === true);
}

/** Where a command's change into a folder lands: the root when the folder no longer takes rows. */
export function commandLanding(folders: FolderReader, mutation: Mutation, folderId: string | null): string | null {
  return madeByCommand(mutation) && !destinationTakes(folders, folderId) ? null : folderId;
}

/** Whether a move may go to the folder: a command or a reversal needs it to take rows; a person needs it not trashed and not gone. */
export function moveTakes(folders: FolderReader, mutation: Mutation, folderId: string | null): boolean {
  if (folderId === null) return true;
  if (madeByCommand(mutation) || isReversal(mutation)) return destinationTakes(folders, folderId);
  return !placeTrashed(folders, folderId) && !folderGone(folders, folderId);
}

/** Whether the folder or one above it is being buried. */
export function underBurial(folders: FolderReader, folderId: string | null | undefined): boolean {
  if (typeof folderId !== "string") return false;
  return folders.up(folderId).folders.some(buried);
}

/** Whether the row's delete for good is decided: its own `burying`, or a folder above it being buried. */
export function deleteDecided(folders: FolderReader, row: Readonly<Record<string, unknown>>): boolean {
  if (typeof row["burying"] === "number") return true;
  const place = row["folderId"] ?? row["parentId"];
  return underBurial(folders, typeof place === "string" ? place : null);
}

function archivedChain(folders: FolderReader, folderId: string | null): boolean {
  if (folderId === null) return false;
  return folders.up(folderId).folders.some((folder) => folder.archived === true);
}

/** Whether a row leaves an archived place for one that is not: it keeps being archived on its own. */
export function leavesArchivedPlace(folders: FolderReader, from: string | null, to: string | null): boolean {
  return archivedChain(folders, from) && !archivedChain(folders, to);
}


/** The library a row gets in a folder: a library folder itself; its attachments folder keeps the row's current library; else none. */
export function libraryForFolder(folders: FolderReader, folderId: string | null, current: string | undefined): string | undefined {
  if (folderId === null) return undefined;
  const folder = folders.folder(folderId);
  if (folder === undefined) return current;
  if (isLibrary(folder)) return folderId;
  if (current !== undefined && folder.parentId === current && isLibrary(folders.folder(current))) return current;
  return undefined;
}

function libraryText(folders: FolderReader, libraryId: string | undefined): string | undefined {
  if (libraryId === undefined) return undefined;
  const folder = folders.folder(libraryId);
  return isLibrary(folder) ? folder?.library : undefined;
}

/** The properties converted between two libraries' definitions; undefined when empty. */
export function retypeValues(folders: FolderReader, from: string | undefined, to: string | undefined, properties: unknown): PropertyMap | undefined {
  if (from === to) return propsOrUndefined(properties);
  return propsOrUndefined(convertPropertiesForLibraryChange(properties, libraryText(folders, from), libraryText(folders, to)));
}

/** The library the folder gives a row, with its properties converted when that differs from the row's. */
export function fitToFolder(
  folders: FolderReader,
  folderId: string | null,
  libraryId: string | undefined,
  properties: unknown,
  definitions: FolderReader = folders,
): { libraryId: string | undefined; properties: PropertyMap | undefined } {
  const fitted = libraryForFolder(folders, folderId, libraryId);
  if (fitted === libraryId) return { libraryId, properties: propsOrUndefined(properties) };
  return { libraryId: fitted, properties: retypeValues(definitions, libraryId, fitted, properties) };
}
