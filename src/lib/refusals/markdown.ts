// The Rescued record's text: a refused note's words as a note file (front matter from its
// properties, or its held block as it was), links written out as paths of the shelf; an action
// as a fenced block of its readable JSON; and the folder path the entry names.
//
// Pure over the getters it is given; callable from any thread.

import { writeHeldNoteFile, writeNoteFile } from "../../../shared/src/codec/noteFile";
import { linksToPaths, propertyLinksToPaths } from "../../../shared/src/codec/noteLinks";
import type { LibraryDefinition } from "../../../shared/src/libraryDefinition";
import { WALK_MAX } from "./refusal";
import type { RefusedWords } from "./words";

/** What a path of the shelf reads: its live folders and notes. */
export interface PathRows {
  folder(id: string): { name?: unknown; parentId?: unknown; deleted?: unknown } | undefined;
  note(id: string): { title?: unknown; fileName?: unknown; folderId?: unknown; deleted?: unknown } | undefined;
}

function liveName(row: { name?: unknown; deleted?: unknown } | undefined): string | undefined {
  return row === undefined || row.deleted === true || typeof row.name !== "string" ? undefined : row.name;
}

/** The names of the live folders from the root down to the folder; undefined when one is not live. */
export function liveFolderNames(folderId: string | null, rows: PathRows): string[] | undefined {
  const names: string[] = [];
  const seen = new Set<string>();
  let at = folderId;
  for (let level = 0; at !== null; level++) {
    if (level >= WALK_MAX || seen.has(at)) return undefined;
    seen.add(at);
    const row = rows.folder(at);
    const name = liveName(row);
    if (name === undefined) return undefined;
    names.unshift(name);
    at = typeof row?.parentId === "string" ? row.parentId : null;
  }
  return names;
}

/** A live note's path in link form: its folders, "/", its name without extension. */
export function notePathOf(rows: PathRows): (id: string) => string | null {
  return (id) => {
    const note = rows.note(id);
    if (note === undefined || note.deleted === true) return null;
    const file = typeof note.fileName === "string" && note.fileName !== "" ? note.fileName.replace(/\.(md|txt)$/i, "") : typeof note.title === "string" && note.title.trim() !== "" ? note.title.trim() : null;
    if (file === null) return null;
    const folders = liveFolderNames(typeof note.folderId === "string" ? note.folderId : null, rows);
    if (folders === undefined) return null;
    return [...folders, file].join("/");
  };
}

/** The words as a note file, links as paths. */
export function rescuedMarkdown(words: RefusedWords, rows: PathRows, definition?: LibraryDefinition): string {
  const pathOf = notePathOf(rows);
  const body = linksToPaths(words.content, pathOf);
  if (words.heldFrontmatter !== undefined && words.heldFrontmatter.trim() !== "") return writeHeldNoteFile(words.heldFrontmatter, body);
  return writeNoteFile(body, propertyLinksToPaths(words.properties ?? {}, pathOf), definition ?? null);
}

/** A fence of backticks one longer than the longest run inside, at least three. */
export function fenceFor(text: string): string {
  let longest = 0;
  for (const run of text.match(/`+/g) ?? []) longest = Math.max(longest, run.length);
  return "`".repeat(Math.max(3, longest + 1));
}

/** An action's readable form as one fenced json block. */
export function actionMarkdown(action: { name: unknown; rank: unknown; steps: unknown }): string {
  const json = JSON.stringify({ format: 1, name: action.name ?? "", rank: action.rank ?? null, steps: action.steps ?? [] }, null, 2);
  const fence = fenceFor(json);
  return fence + "json\n" + json + "\n" + fence + "\n";
}

/** Where a folder name may still be found once the folder is gone. */
export interface FolderNames {
  /** The live folder's name, else its last name before deletion, else the name its kept creation gave. */
  nameOf(folderId: string): { name: string; parentId: string | null } | undefined;
}

/**
 * The folder path an entry names: live folders joined by " / "; else the note's epitaph's last
 * path without its last element; else a walk up taking each name where it can still be found.
 */
export function rescuedFolderPath(folderId: string | null, rows: PathRows, epitaphPath: readonly string[] | undefined, names: FolderNames): string {
  if (folderId === null) return "";
  const live = liveFolderNames(folderId, rows);
  if (live !== undefined) return live.join(" / ");
  if (epitaphPath !== undefined && epitaphPath.length > 0) return epitaphPath.slice(0, -1).join(" / ");
  const out: string[] = [];
  const seen = new Set<string>();
  let at: string | null = folderId;
  for (let level = 0; level < WALK_MAX && at !== null && !seen.has(at); level++) {
    seen.add(at);
    const found = names.nameOf(at);
    if (found === undefined) break;
    out.unshift(found.name);
    at = found.parentId;
  }
  return out.join(" / ");
}
