// Where each record of the shelf stands in its folder: live and trashed notes, files and folders,
// a trashed record under an untrashed parent in ".trash", each under its file name with ".md",
// ".txt" or its extension. Two records whose names clash in one directory (the same name up to
// case): the one whose entry is already there keeps it, the others get " 2", " 3" and so on.
//
// Pure; callable from any thread.

import { writeHeldNoteFile, writeNoteFile } from "../../../../shared/src/codec/noteFile";
import { fileNameStem, nameKey, normalizeFileExt, STEM_MAX_BYTES } from "../../../../shared/src/fileNames";
import { utf8Bytes } from "../../../../shared/src/utf8";
import type { LibraryDefinition } from "../../../../shared/src/libraryDefinition";
import type { PropertyMap } from "../../../../shared/src/merge/properties";
import { definitionOfText } from "../../../../shared/src/notesApp/mutators/common";
import { FOLDER_CHAIN_MAX } from "../../../../shared/src/trash";
import type { Base, BaseItem, MirrorKind } from "./base";

/** A record as the shelf shows it (its values with its id). */
export type Rec = Readonly<Record<string, unknown>> & { readonly id: string };

export interface AppRecords {
  notes: readonly Rec[];
  folders: readonly Rec[];
  files: readonly Rec[];
}

/** "~root", "~trash" or a folder's record id. */
export type LayoutParent = string;
export const ROOT = "~root";
export const TRASH = "~trash";

export interface LayoutItem {
  kind: MirrorKind;
  id: string;
  parent: LayoutParent;
  name: string;
  /** Everything of the record that its entry shows: a change of it means the entry must change. */
  sig: string;
  /** The record itself, as the layout read it. */
  rec: Rec;
  /** The record is in the trash (its own flag or a folder's above). */
  trashed: boolean;
  /** A note's library definition: its properties are written under the library's column names. */
  definition?: LibraryDefinition;
}

/** A live record the folder cannot hold: its folder chain never reaches the shelf's root. */
export interface Unplaced {
  kind: MirrorKind;
  id: string;
  /** Its title, or a folder's name, as the record has it. */
  title: string;
}

export interface Layout {
  items: Map<string, LayoutItem>;
  /** Directory → name key → record id, for finding what stands at a place. */
  at: Map<LayoutParent, Map<string, string>>;
  /**
   * Records left out because their folder chain never reaches the root: a cycle, a folder that
   * is its own parent or a parent that does not exist. Only another device or the service can
   * write such rows; they stay in the shelf untouched, and the pass names them.
   */
  unplaced: Unplaced[];
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function noteExtOf(rec: Rec): "md" | "txt" {
  return rec.fileExt === "txt" ? "txt" : "md";
}

// A row's file name arrives from other devices and the service as it was kept there. Names this
// system gives are cleaned stems with at most a number after them; a name that could leave its
// directory, hide as a dot file, hold a control character or not fit a directory entry is not
// one of them, and writing it would be refused on disk again at every pass, or leave a hidden
// file that reads as a deletion. The row's title or name gives the name instead.
// eslint-disable-next-line no-control-regex -- control characters are what is refused
const NOT_A_NAME = /[/\\\u0000-\u001f\u007f]|^[.\s]|[.\s]$/;
const NAME_MOST_BYTES = STEM_MAX_BYTES + 16;

function keptFileName(rec: Rec): string {
  const name = str(rec.fileName);
  return name === "" || NOT_A_NAME.test(name) || utf8Bytes(name) > NAME_MOST_BYTES ? "" : name;
}

/** The name a record asks for in its directory, before clashes are settled. */
export function wantedName(kind: MirrorKind, rec: Rec): string {
  const kept = keptFileName(rec);
  if (kind === "folder") return kept !== "" ? kept : fileNameStem(rec.name);
  const stem = kept !== "" ? kept : fileNameStem(rec.title);
  if (kind === "note") return stem + "." + noteExtOf(rec);
  const ext = normalizeFileExt(rec.ext);
  return ext === "" ? stem : stem + "." + ext;
}

/** The name with " n" put before its extension (a folder's whole name). */
export function numbered(kind: MirrorKind, name: string, n: number): string {
  if (kind === "folder") return name + " " + n;
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? name + " " + n : name.slice(0, dot) + " " + n + name.slice(dot);
}

const SEP = "\u0001";
const ASCII = /^[\x20-\x7e]*$/;

/** `nameKey`, with the common case of a plain ASCII name made cheap (it folds to its lower case). */
export function keyOfName(name: string): string {
  return ASCII.test(name) ? name.toLowerCase() : nameKey(name);
}

function part(v: unknown): string {
  if (v === undefined || v === null) return "";
  return typeof v === "string" ? v : JSON.stringify(v);
}

/**
 * What of a record its entry shows besides its place. Records are frozen values whose identity
 * changes with the row (the shelf cache's rule), so a record's part is worked out once.
 */
const tails = new WeakMap<object, string>();

function tailOf(kind: MirrorKind, rec: Rec): string {
  let tail = tails.get(rec);
  if (tail !== undefined) return tail;
  if (kind === "folder") tail = "";
  else if (kind === "file") tail = part(rec.sha256) + SEP + part(rec.size);
  else tail = part(rec.contentHash) + SEP + part(rec.properties) + SEP + part(rec.heldFrontmatter) + SEP + part(rec.fileExt);
  if (Object.isFrozen(rec)) tails.set(rec, tail);
  return tail;
}

/** Parts joined by a control character no name or hash holds; properties and blocks by their JSON. */
function sigOf(kind: MirrorKind, parent: string, name: string, rec: Rec, trashed: boolean): string {
  return kind + SEP + parent + SEP + name + SEP + (trashed ? "1" : "0") + SEP + tailOf(kind, rec);
}

/** A note's file text: its held block verbatim, else its properties as front matter, then its words. */
export function noteFileText(rec: Rec, body: string, definition?: LibraryDefinition): string {
  if (typeof rec.heldFrontmatter === "string" && rec.heldFrontmatter !== "") return writeHeldNoteFile(rec.heldFrontmatter, body);
  const props = rec.properties !== null && typeof rec.properties === "object" && !Array.isArray(rec.properties) ? (rec.properties as PropertyMap) : {};
  return writeNoteFile(body, props, definition ?? null);
}

/** The definition of the library a note lives in, when its folder holds one that reads. */
function definitionOf(rec: Rec, folders: ReadonlyMap<string, Rec>): LibraryDefinition | undefined {
  const id = rec.libraryId;
  if (typeof id !== "string") return undefined;
  const text = folders.get(id)?.library;
  if (typeof text !== "string" || text.trim() === "") return undefined;
  try {
    return definitionOfText(text);
  } catch {
    // A definition that does not read: the note's properties are written as free keys.
    return undefined;
  }
}

/**
 * The layout of the records. `base` tells which record's entry already stands under a name, so
 * that it keeps the name when another record comes to ask for it.
 */
/** The last layout of each records list (the shelf cache keeps a list until a change of its kind). */
const layouts = new WeakMap<object, { folders: object; files: object; base: Base; writes: number; layout: Layout }>();

/** `layoutOfRecords`, kept while the records lists and the base stand unchanged (a quiet pass builds none). */
export function layoutOf(records: AppRecords, base: Base): Layout {
  const hit = layouts.get(records.notes);
  if (hit !== undefined && hit.folders === records.folders && hit.files === records.files && hit.base === base && hit.writes === base.writes) return hit.layout;
  const layout = layoutOfRecords(records, base.items);
  if (Object.isFrozen(records.notes) && Object.isFrozen(records.folders) && Object.isFrozen(records.files)) {
    layouts.set(records.notes, { folders: records.folders, files: records.files, base, writes: base.writes, layout });
  }
  return layout;
}

export function layoutOfRecords(records: AppRecords, base: ReadonlyMap<string, BaseItem>): Layout {
  const folders = new Map<string, Rec>();
  for (const f of records.folders) if (f.deleted !== true && f.burying === undefined) folders.set(f.id, f);

  // Whether a folder is shown (its chain reaches the root) and whether it is trashed, memoised.
  const shown = new Map<string, boolean>();
  const trashedOf = new Map<string, boolean>();
  const walk = (id: string): void => {
    const chain: string[] = [];
    let cur: string | null = id;
    let ok = false;
    let trashed = false;
    for (let i = 0; i <= FOLDER_CHAIN_MAX; i++) {
      if (cur === null) {
        ok = true;
        break;
      }
      const known = shown.get(cur);
      if (known !== undefined) {
        ok = known;
        trashed = trashedOf.get(cur) === true;
        break;
      }
      const f = folders.get(cur);
      if (f === undefined || chain.includes(cur)) break;
      chain.push(cur);
      cur = typeof f.parentId === "string" ? f.parentId : null;
    }
    // Back down the chain: a folder is trashed when it or one above is.
    for (let i = chain.length - 1; i >= 0; i--) {
      const fid = chain[i] as string;
      trashed = trashed || folders.get(fid)?.trashed === true;
      shown.set(fid, ok);
      trashedOf.set(fid, ok && trashed);
    }
  };

  const raw: { kind: MirrorKind; rec: Rec; parent: string; trashed: boolean }[] = [];
  const unplaced: Unplaced[] = [];
  const leaveOut = (kind: MirrorKind, rec: Rec): void => void unplaced.push({ kind, id: rec.id, title: kind === "folder" ? str(rec.name) : str(rec.title) });
  const place = (kind: MirrorKind, rec: Rec, parentId: unknown): void => {
    const pid = typeof parentId === "string" ? parentId : null;
    if (pid !== null) {
      if (!shown.has(pid)) walk(pid);
      if (shown.get(pid) !== true) return leaveOut(kind, rec);
    }
    const parentTrashed = pid !== null && trashedOf.get(pid) === true;
    const own = rec.trashed === true;
    const parent = own && !parentTrashed ? TRASH : (pid ?? ROOT);
    raw.push({ kind, rec, parent, trashed: own || parentTrashed });
  };
  for (const f of folders.values()) {
    if (!shown.has(f.id)) walk(f.id);
    if (shown.get(f.id) === true) place("folder", f, f.parentId);
    else leaveOut("folder", f);
  }
  for (const n of records.notes) if (n.deleted !== true && n.burying === undefined) place("note", n, n.folderId);
  for (const f of records.files) if (f.deleted !== true && f.burying === undefined) place("file", f, f.folderId);

  // Names by directory: the record whose base entry holds the name keeps it; then by id.
  const byDir = new Map<string, typeof raw>();
  for (const r of raw) {
    const list = byDir.get(r.parent);
    if (list === undefined) byDir.set(r.parent, [r]);
    else list.push(r);
  }
  const items = new Map<string, LayoutItem>();
  const at = new Map<string, Map<string, string>>();
  for (const [dir, list] of byDir) {
    const wanted = list.map((r) => {
      const name = wantedName(r.kind, r.rec);
      const key = keyOfName(name);
      const b = base.get(r.rec.id);
      // Its entry already stands under that name: it keeps it.
      const holds = b !== undefined && (b.name === name || keyOfName(b.name) === key);
      return { r, name, key, holds };
    });
    wanted.sort((a, b) => Number(b.holds) - Number(a.holds) || (a.r.rec.id < b.r.rec.id ? -1 : a.r.rec.id > b.r.rec.id ? 1 : 0));
    const taken = new Map<string, string>();
    for (const w of wanted) {
      let name = w.name;
      let key = w.key;
      for (let n = 2; taken.has(key) || key === ".trash"; n++) {
        name = numbered(w.r.kind, w.name, n);
        key = keyOfName(name);
      }
      taken.set(key, w.r.rec.id);
      const item: LayoutItem = { kind: w.r.kind, id: w.r.rec.id, parent: dir, name, sig: sigOf(w.r.kind, dir, name, w.r.rec, w.r.trashed), rec: w.r.rec, trashed: w.r.trashed };
      if (w.r.kind === "note") {
        const definition = definitionOf(w.r.rec, folders);
        if (definition !== undefined) {
          item.definition = definition;
          // A change of the library's columns changes how the note is written.
          item.sig += SEP + String(folders.get(String(w.r.rec.libraryId))?.library);
        }
      }
      items.set(w.r.rec.id, item);
    }
    at.set(dir, taken);
  }
  return { items, at, unplaced };
}
