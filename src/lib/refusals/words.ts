// The words of a refused note: what a refusal (and the later refusals of the same note laid over
// it) would lose, and whether they are worth keeping.
//
// Pure; callable from any thread.

import type { Pend } from "../../../shared/src/engine/disk/contract";
import { isPlainMap, putOwn } from "../../../shared/src/engine/own";
import type { LibraryDefinition } from "../../../shared/src/libraryDefinition";
import { isBodySave } from "./refusal";

/** What is kept of a refused note. */
export interface RefusedWords {
  noteId: string;
  title: string;
  content: string;
  properties?: Record<string, unknown>;
  folderId: string | null;
  libraryId?: string;
  heldFrontmatter?: string;
}

/** The note as the device shows it now (or as it was stored, when it is gone). */
export interface NoteNow {
  title?: string;
  body?: string;
  properties?: Record<string, unknown>;
  folderId?: string | null;
  libraryId?: string;
  heldFrontmatter?: string;
}

function str(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function props(value: unknown): Record<string, unknown> | undefined {
  return isPlainMap(value) ? { ...(value as Record<string, unknown>) } : undefined;
}

/** Sets and deletes laid over a property map. */
function withSets(base: Record<string, unknown> | undefined, args: Record<string, unknown>): Record<string, unknown> | undefined {
  const whole = props(args["properties"]);
  if (whole !== undefined) return whole;
  const sets = props(args["sets"]);
  const deletes = Array.isArray(args["deletes"]) ? (args["deletes"] as unknown[]).filter((k): k is string => typeof k === "string") : [];
  if (sets === undefined && deletes.length === 0) return base;
  const out: Record<string, unknown> = Object.assign(Object.create(null) as Record<string, unknown>, base ?? {});
  for (const key of Object.keys(sets ?? {})) out[key] = (sets as Record<string, unknown>)[key];
  for (const key of deletes) delete out[key];
  return { ...out };
}

/** Only the text values a `note.setProperties` sets. */
function textSets(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  const source = props(args["properties"]) ?? props(args["sets"]) ?? {};
  // A property may be named "__proto__": each name is the map's own member, never its prototype.
  for (const key of Object.keys(source)) if (typeof source[key] === "string") putOwn(out, key, source[key]);
  return out;
}

/** The words a change carries of its note, over what the note holds now. */
function laid(words: RefusedWords, p: Pend, first: boolean): void {
  const args = p.args as Record<string, unknown>;
  const title = str(args["title"]);
  if (title !== undefined) words.title = title;
  if (isBodySave(p)) {
    words.content = p.text?.mine ?? words.content;
    const held = str(args["heldFrontmatter"]);
    if (held !== undefined) words.heldFrontmatter = held;
  } else if (p.name === "note.create" || p.name === "note.keepWords") {
    const content = str(args["content"]);
    if (content !== undefined) words.content = content;
    const held = str(args["heldFrontmatter"]);
    if (held !== undefined) words.heldFrontmatter = held;
  } else if (first && p.name === "note.rename") words.content = "";
  if (p.name === "note.setProperties" && first) {
    const sets = textSets(args);
    words.properties = Object.keys(sets).length === 0 ? undefined : sets;
    return;
  }
  const next = withSets(words.properties, args);
  if (next !== undefined) words.properties = next;
  if (p.name === "note.create" || p.name === "note.move") {
    if (args["folderId"] !== undefined) words.folderId = str(args["folderId"]) ?? null;
    const library = str(args["libraryId"]);
    if (library !== undefined) words.libraryId = library;
  }
}

/** The words of a refused change with each later refused change of the note laid over in order. */
export function refusedWordsOf(noteId: string, p: Pend, later: readonly Pend[], now: NoteNow | undefined): RefusedWords {
  const words: RefusedWords = {
    noteId,
    title: now?.title ?? "",
    content: p.name === "note.setProperties" ? "" : (now?.body ?? ""),
    folderId: now?.folderId ?? null,
  };
  if (now?.properties !== undefined && p.name !== "note.setProperties") words.properties = { ...now.properties };
  if (now?.libraryId !== undefined) words.libraryId = now.libraryId;
  if (now?.heldFrontmatter !== undefined) words.heldFrontmatter = now.heldFrontmatter;
  laid(words, p, true);
  for (const q of later) laid(words, q, false);
  return words;
}

const UNTITLED = "Untitled";

function blank(text: string | undefined): boolean {
  return text === undefined || text.trim() === "";
}

/** Whether a property's value is text worth keeping: a text column of its library, or any property outside one. */
function textWorthKeeping(key: string, value: unknown, definition: LibraryDefinition | undefined): boolean {
  if (typeof value !== "string" || value.trim() === "") return false;
  if (definition === undefined) return true;
  const column = (definition.properties as Record<string, { type?: unknown } | undefined>)[key];
  return column !== undefined && Object.prototype.hasOwnProperty.call(definition.properties, key) && column.type === "text";
}

/** Whether the properties hold text worth keeping. */
export function propertiesWorthKeeping(properties: Record<string, unknown> | undefined, definition: LibraryDefinition | undefined): boolean {
  if (properties === undefined) return false;
  return Object.keys(properties).some((key) => textWorthKeeping(key, properties[key], definition));
}

/**
 * Words worth keeping: content or a held block that is not blank, text worth keeping in the
 * properties, or a title the person typed (a creation titled neither blank nor "Untitled", or a
 * rename typed in the editor).
 */
export function worthKeeping(words: RefusedWords, definition: LibraryDefinition | undefined, typedTitle: boolean): boolean {
  if (!blank(words.content) || !blank(words.heldFrontmatter)) return true;
  if (propertiesWorthKeeping(words.properties, definition)) return true;
  return typedTitle && !blank(words.title) && words.title.trim() !== UNTITLED;
}
