// A note's words as the folder holds them, brought into the note: the file read (words, properties
// and a held block), then merged three ways with what the app shows against the text the file was
// written from. Inside a library the file names its columns by their YAML names (a renamed column
// answers to its earlier names too): the base's and the disk's properties are matched to column
// ids before they are compared, so a value edited on disk lands in its column, and one a name no
// column answers to stays under that name.
//
// Pure; callable from any thread.

import { readNoteFile, splitWholeBlock } from "../../../../shared/src/codec/noteFile";
import type { JsonMap } from "../../../../shared/src/engine/model";
import { putOwn } from "../../../../shared/src/engine/own";
import { propertiesAsOptionIds } from "../../../../shared/src/library/optionIds";
import { absorbYamlKeysToIds } from "../../../../shared/src/library/propertyConversion";
import { yamlNameById } from "../../../../shared/src/library/yamlNames";
import type { LibraryDefinition } from "../../../../shared/src/libraryDefinition";
import { merge3 } from "../../../../shared/src/merge/diff3";
import { clonePropertyMap, propertyValuesEqual, type PropertyMap } from "../../../../shared/src/merge/properties";
import { utf8Bytes } from "../../../../shared/src/utf8";
import { noteFileText, type Rec } from "./layout";
import type { Keep, KeptWords } from "./planner";

/** A note file read for the app: words, properties and a held block; or why it cannot be. */
export type ReadNote = { ok: true; body: string; properties: PropertyMap; held?: string } | { ok: false; why: "unreadable" | "tooLarge" };

export function readNote(text: string | null, cap: number): ReadNote {
  if (text === null) return { ok: false, why: "unreadable" };
  if (text.includes("\ufffd") || text.includes("\u0000")) return { ok: false, why: "unreadable" };
  const read = readNoteFile(text);
  if (read.kind === "document" && read.malformed.length === 0) {
    if (utf8Bytes(read.body) > cap) return { ok: false, why: "tooLarge" };
    return { ok: true, body: read.body, properties: read.properties };
  }
  if (read.kind === "refused" && read.reason === "binary") return { ok: false, why: "unreadable" };
  if (read.kind === "refused" && read.reason === "too_large") return { ok: false, why: "tooLarge" };
  // Front matter the app cannot read entry by entry is kept whole, as written.
  const whole = splitWholeBlock(text);
  if (whole === null) return { ok: false, why: "unreadable" };
  if (utf8Bytes(whole.rest) > cap) return { ok: false, why: "tooLarge" };
  return { ok: true, body: whole.rest, properties: {}, held: whole.block };
}

export function propertiesOf(rec: Rec | undefined): PropertyMap {
  const p = rec?.properties;
  return p !== null && typeof p === "object" && !Array.isArray(p) ? clonePropertyMap(p) : {};
}

/**
 * A file's properties as the note holds them: inside a library moved onto the live columns they
 * name. A column's own YAML name fills it first (the name the app writes); a key that names it
 * otherwise (letter case, an earlier name, its label) fills it only when nothing did, and
 * otherwise stays under its own key, so no value is dropped or put in another's place.
 */
export function propertiesAsRecorded(properties: PropertyMap, definition: LibraryDefinition | undefined): PropertyMap {
  if (definition === undefined) return properties;
  const own = new Map<string, string>();
  for (const [id, name] of yamlNameById(definition)) if (Object.prototype.hasOwnProperty.call(definition.properties, id)) own.set(name, id);
  const out: PropertyMap = {};
  const rest: string[] = [];
  for (const key of Object.keys(properties)) {
    const id = own.get(key);
    if (id !== undefined && !Object.prototype.hasOwnProperty.call(out, id)) putOwn(out, id, properties[key]);
    else rest.push(key);
  }
  for (const key of rest) {
    const single: PropertyMap = {};
    putOwn(single, key, properties[key]);
    const absorbed = absorbYamlKeysToIds(single, definition, { liveOnly: true });
    for (const to of Object.keys(absorbed)) putOwn(out, Object.prototype.hasOwnProperty.call(out, to) ? key : to, absorbed[to]);
  }
  return propertiesAsOptionIds(out, definition.properties);
}

/** Disk's property changes against the base, as sets and deletes over what the app shows; null when none. */
export function propertiesMerged(base: PropertyMap, disk: PropertyMap, shown: PropertyMap): { sets: PropertyMap; deletes: string[]; overlap: boolean } | null {
  const sets: PropertyMap = {};
  const deletes: string[] = [];
  let overlap = false;
  const keys = new Set([...Object.keys(base), ...Object.keys(disk)]);
  for (const key of keys) {
    const inBase = Object.prototype.hasOwnProperty.call(base, key);
    const inDisk = Object.prototype.hasOwnProperty.call(disk, key);
    if (inBase && inDisk && propertyValuesEqual(base[key], disk[key])) continue;
    const shownHas = Object.prototype.hasOwnProperty.call(shown, key);
    const appChanged = inBase ? !shownHas || !propertyValuesEqual(base[key], shown[key]) : shownHas;
    if (appChanged) overlap = true;
    if (inDisk) {
      if (!shownHas || !propertyValuesEqual(shown[key], disk[key])) putOwn(sets, key, disk[key]);
    } else if (shownHas) deletes.push(key);
  }
  return Object.keys(sets).length > 0 || deletes.length > 0 ? { sets, deletes, overlap } : null;
}

export function wordsOf(rec: Rec | undefined, id: string, content: string, properties: PropertyMap | undefined, folderId: string | null, held: string | undefined, title?: string): KeptWords {
  const w: KeptWords = { noteId: id, title: title ?? (typeof rec?.title === "string" ? rec.title : ""), content, folderId };
  if (properties !== undefined && Object.keys(properties).length > 0) w.properties = properties;
  if (typeof rec?.libraryId === "string") w.libraryId = rec.libraryId;
  if (held !== undefined) w.heldFrontmatter = held;
  return w;
}

export interface WordsInput {
  id: string;
  rec: Rec | undefined;
  /** The text the file was written from (or last taken in); undefined when not known. */
  baseText: string | undefined;
  diskText: string | null;
  /** The note's words as the app shows them; undefined when not read yet. */
  shownBody: string | undefined;
  definition: LibraryDefinition | undefined;
  cap: number;
}

export type WordsOutcome =
  | { ok: false; why: "unreadable" | "tooLarge" | "needs" }
  | {
      ok: true;
      /** The `note.edit` arguments; undefined when the note already shows what the merge gives. */
      args: JsonMap | undefined;
      /** The app's words an overlap loses, kept first as a version. */
      keeps: Keep[];
      /** The folder's words, kept should the shelf refuse the change. */
      refusedWords: KeptWords;
    };

/**
 * The folder's words merged into the note: `merge3`(base, disk, shown) for the words, properties
 * as sets and deletes. On an overlap (lines, or a property both changed) the disk wins and the
 * shown words go first to the keeper.
 */
export function wordsChange(w: WordsInput): WordsOutcome {
  const { rec, id, shownBody, definition } = w;
  const read = readNote(w.diskText, w.cap);
  if (!read.ok) return read;
  if (shownBody === undefined) return { ok: false, why: "needs" };
  const folderId = typeof rec?.folderId === "string" ? rec.folderId : null;
  const shownProps = propertiesOf(rec);
  const baseRead = w.baseText === undefined ? undefined : readNote(w.baseText, Number.MAX_SAFE_INTEGER);
  const baseBody = baseRead?.ok === true ? baseRead.body : shownBody;
  const baseProps = baseRead?.ok === true ? propertiesAsRecorded(baseRead.properties, definition) : shownProps;
  const diskProps = read.held === undefined ? propertiesAsRecorded(read.properties, definition) : undefined;
  const merged = merge3(baseBody, read.body, shownBody);
  const props = diskProps !== undefined ? propertiesMerged(baseProps, diskProps, shownProps) : null;
  const overlap = merged.overlap || props?.overlap === true;
  const args: JsonMap = { id, content: merged.content, over: shownBody };
  if (props !== null) {
    if (Object.keys(props.sets).length > 0) args.sets = props.sets as unknown as JsonMap[string];
    if (props.deletes.length > 0) args.deletes = props.deletes;
  }
  const shownHeld = typeof rec?.heldFrontmatter === "string" ? rec.heldFrontmatter : undefined;
  if (read.held !== undefined && read.held !== shownHeld) args.heldFrontmatter = read.held;
  const same = merged.content === shownBody && props === null && args.heldFrontmatter === undefined;
  const keeps: Keep[] = [];
  if (overlap && rec !== undefined && noteFileText(rec, shownBody, definition) !== w.diskText) {
    keeps.push({ noteId: id, words: wordsOf(rec, id, shownBody, shownProps, folderId, shownHeld), reason: "conflict", versionsOnly: true });
  }
  return { ok: true, args: same ? undefined : args, keeps, refusedWords: wordsOf(rec, id, read.body, diskProps, folderId, read.held) };
}
