// What the folder changed, as changes of the shelf. The scan is matched with the base by entry id;
// an unknown entry standing where a base record's entry was (an editor that saves by writing a
// new file and renaming it over the old one) is that record; an unknown entry where the layout
// puts a record with no base yet is adopted, never imported twice. Then, per record: its words
// merged three ways with what the app shows, a rename, a move, a trashing or a restore; per new
// entry a creation; per vanished entry a trashing of the topmost record.
//
// Pure: the app's words come in through `shown`, which answers undefined for a note whose words
// were not read; the plan then names them in `needs` and the pass plans again once they are read.

import type { JsonMap } from "../../../../shared/src/engine/model";
import type { PropertyMap } from "../../../../shared/src/merge/properties";
import type { SubmittedMutation } from "../../localCommit/types";
import { stampItems, type Base, type BaseItem, type BaseWrites } from "./base";
import { keyOfName, noteFileText, ROOT, TRASH, type Layout, type LayoutItem } from "./layout";
import { contentReference, readContentReference, type Snapshot, type SnapshotDir, type SnapshotFile } from "./shellPort";
import { readNote, wordsChange, wordsOf } from "./words";

/** Words the pass keeps through `keepRefusedWords` before its change runs. */
export interface Keep {
  noteId: string;
  words: KeptWords;
  reason: string;
  /** Only as a version of the note (never into Rescued). */
  versionsOnly: boolean;
}

export interface KeptWords {
  noteId: string;
  title: string;
  content: string;
  properties?: PropertyMap;
  folderId: string | null;
  libraryId?: string;
  heldFrontmatter?: string;
}

/** A file's contents to take into the stored files before its change runs. */
export interface Take {
  entry: string;
  sha256: string;
  size: number;
}

/** One record's changes: words kept first, bytes taken, then its mutations, the base items riding on the last. */
export interface AppChange {
  record: string;
  mutations: SubmittedMutation[];
  keeps: Keep[];
  take?: Take;
  /** The base writes when the shelf took nothing (it already agrees), or when the change was refused and its words were kept. */
  fallback: BaseWrites;
  /** The folder's words a refusal would lose: kept before the file goes back to the app's state. */
  refusedWords?: KeptWords;
  /** A new note's file: a refused creation takes it out of the folder once its words are kept. */
  created?: { entry: string; at: { parent: string; name: string }; text: string };
}

export interface Held {
  path: string;
  why: string;
}

export interface DiskToAppPlan {
  changes: AppChange[];
  /** Base writes that stand for no change of the shelf. */
  baseOnly: BaseWrites;
  held: Held[];
  tooLarge: string[];
  leftOut: string[];
  /** Notes whose words the plan needs. */
  needs: Set<string>;
  /** Entries the skip rules would hide that the shelf owns. */
  keepIds: string[];
}

export interface PlanInput {
  snapshot: Snapshot;
  base: Base;
  /** The layout of the app's records, built only when the plan needs it (a quiet folder never does). */
  layout: () => Layout;
  shown: (noteId: string) => string | undefined;
  /** A new record id. */
  newId: () => string;
  /** A trash token of the person's. */
  trashToken: () => string;
  /** The note cap in UTF-8 bytes. */
  noteCap: number;
  /** This device's name, written on replaced bytes. */
  device: string;
  /** Today, YYYY-MM-DD. */
  day: string;
}

const NOTE_NAME = /\.(md|txt)$/i;
const isNoteName = (name: string): boolean => NOTE_NAME.test(name);

function stemOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? name : name.slice(0, dot);
}

function extOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
}

/**
 * Hidden from the shelf: by the skip rules (the scan flags it), or by its name's leading dot (the
 * scan lists such an entry, never reads or walks it, and flags nothing).
 */
function hidden(e: { name: string; hidden?: true }): boolean {
  return e.hidden === true || e.name.startsWith(".");
}

/** Whether the entry is just as the base has it. */
function unchanged(b: BaseItem, e: SnapshotDir | SnapshotFile | undefined): boolean {
  if (e === undefined || hidden(e) || e.left === true || e.parent !== b.parent || e.name !== b.name) return false;
  if (b.kind === "folder") return true;
  const f = e as SnapshotFile;
  if (f.large === true || f.pending === true) return false;
  return b.kind === "note" ? f.text === b.text : b.sha256 !== undefined && f.text === contentReference(b.sha256, b.size ?? 0);
}

/**
 * A note's entry unchanged, read at a stamp the base does not have with these words: the base
 * takes the stamp, so later scans may leave the words out.
 */
function restamp(b: BaseItem, e: SnapshotDir | SnapshotFile | undefined): BaseItem | undefined {
  if (b.kind !== "note" || e === undefined) return undefined;
  const stamp = (e as SnapshotFile).stamp;
  return stamp !== undefined && stamp !== b.stamp ? { ...b, stamp } : undefined;
}

/**
 * Every entry is a base record's own, as the base has it: the folder changed nothing (the common
 * case). Unchanged notes read at a new stamp go into `restamped`.
 */
function quiet(snapshot: Snapshot, base: Base, restamped: Record<string, BaseItem>): boolean {
  const { dirs, files } = snapshot;
  let n = 0;
  for (const [rid, b] of base.items) {
    const e = b.kind === "folder" ? dirs[b.entry] : files[b.entry];
    if (!unchanged(b, e)) return false;
    const next = restamp(b, e);
    if (next !== undefined) restamped[rid] = next;
    n++;
  }
  return n === Object.keys(dirs).length + Object.keys(files).length;
}

/** Every note item the plan writes carries the stamp of the words it holds, or none. */
function stampPlan(plan: DiskToAppPlan, files: Snapshot["files"]): DiskToAppPlan {
  const seen = new Set<BaseWrites>();
  const stamp = (w: BaseWrites | undefined): void => {
    if (w === undefined || seen.has(w)) return;
    seen.add(w);
    stampItems(w, files);
  };
  stamp(plan.baseOnly);
  for (const c of plan.changes) {
    stamp(c.fallback);
    for (const m of c.mutations) stamp(m.mirrorBase as BaseWrites | undefined);
  }
  return plan;
}

/** Plans the folder's changes into the shelf. */
export function planDiskToApp(input: PlanInput): DiskToAppPlan {
  const { snapshot, base } = input;
  let built: Layout | undefined;
  const layoutNow = (): Layout => (built ??= input.layout());
  const { dirs, files } = snapshot;
  const plan: DiskToAppPlan = { changes: [], baseOnly: { put: {}, delete: [] }, held: [], tooLarge: [], leftOut: [], needs: new Set(), keepIds: [] };
  const basePut = plan.baseOnly.put as Record<string, BaseItem>;
  const baseDel = plan.baseOnly.delete as string[];
  if (quiet(snapshot, base, basePut)) return plan;

  const pathOf = (parent: string, name: string): string => {
    const parts = [name];
    let p = parent;
    for (let i = 0; i < 4096 && p !== "@root"; i++) {
      if (p === "@trash") {
        parts.unshift(".trash");
        break;
      }
      const d = dirs[p];
      if (d === undefined) break;
      parts.unshift(d.name);
      p = d.parent;
    }
    return parts.join("/");
  };
  const inTrash = (parent: string): boolean => {
    let p = parent;
    for (let i = 0; i < 4096; i++) {
      if (p === "@trash") return true;
      if (p === "@root") return false;
      const d = dirs[p];
      if (d === undefined) return false;
      p = d.parent;
    }
    return false;
  };
  /** Under a hidden or left-out directory: the shelf does not see it. */
  const unseen = (parent: string): boolean => {
    let p = parent;
    for (let i = 0; i < 4096 && p !== "@root" && p !== "@trash"; i++) {
      const d = dirs[p];
      if (d === undefined || hidden(d) || d.left === true) return true;
      p = d.parent;
    }
    return false;
  };

  // Claimed entries and the unknown ones by place.
  const claimed = new Set<string>();
  for (const b of base.items.values()) claimed.add(b.entry);
  const unknownAt = new Map<string, string>();
  const placeKey = (parent: string, name: string): string => parent + "/" + name;
  for (const id of Object.keys(dirs)) if (!claimed.has(id)) unknownAt.set(placeKey((dirs[id] as SnapshotDir).parent, (dirs[id] as SnapshotDir).name), id);
  for (const id of Object.keys(files)) if (!claimed.has(id)) unknownAt.set(placeKey((files[id] as SnapshotFile).parent, (files[id] as SnapshotFile).name), id);

  // Each base record's entry: its own id, else an unknown entry of its kind at its place.
  const entryOf = new Map<string, string>();
  const recordOfEntry = new Map<string, string>();
  for (const [rid, b] of base.items) {
    const table: Record<string, { name: string; hidden?: true; left?: true }> = b.kind === "folder" ? dirs : files;
    const own = table[b.entry];
    let id: string | undefined = own !== undefined && !hidden(own) && own.left !== true ? b.entry : undefined;
    if (id === undefined) {
      const cand = unknownAt.get(placeKey(b.parent, b.name));
      const e = cand === undefined ? undefined : table[cand];
      if (cand !== undefined && e !== undefined && !hidden(e) && e.left !== true && !recordOfEntry.has(cand)) {
        id = cand;
        unknownAt.delete(placeKey(b.parent, b.name));
      }
    }
    if (id !== undefined) {
      entryOf.set(rid, id);
      recordOfEntry.set(id, rid);
    }
  }

  // Directories and the folder records they stand for (matched, adopted or made in this plan).
  const folderOfEntry = new Map<string, string>();
  for (const [rid, eid] of entryOf) if (base.items.get(rid)?.kind === "folder") folderOfEntry.set(eid, rid);
  /** The folder record a directory stands for: null for the root, undefined when none. */
  const dirRecord = (parent: string): string | null | undefined => (parent === "@root" ? null : folderOfEntry.get(parent));
  const layoutParentOf = (parent: string): string | undefined => {
    if (parent === "@root") return ROOT;
    if (parent === "@trash") return TRASH;
    const r = dirRecord(parent);
    return r === null ? ROOT : r;
  };
  const adoptable = (parent: string, name: string, kind: "note" | "file" | "folder"): LayoutItem | undefined => {
    const lp = layoutParentOf(parent);
    if (lp === undefined) return undefined;
    const layout = layoutNow();
    const rid = layout.at.get(lp)?.get(keyOfName(name));
    const item = rid === undefined ? undefined : layout.items.get(rid);
    if (item === undefined || item.kind !== kind || base.items.has(item.id) || entryOf.has(item.id)) return undefined;
    return item;
  };

  const item = (kind: BaseItem["kind"], entry: string, at: { parent: string; name: string }, extra: Partial<BaseItem> = {}): BaseItem => ({ kind, entry, parent: at.parent, name: at.name, sig: "", ...extra });

  const change = (record: string, mutations: SubmittedMutation[], put: BaseItem | undefined, extra: Partial<AppChange> = {}, del: string[] = []): void => {
    const writes: BaseWrites = put === undefined ? { delete: del } : { put: { [record]: put }, delete: del };
    const last = mutations[mutations.length - 1];
    if (last !== undefined) last.mirrorBase = writes as SubmittedMutation["mirrorBase"];
    plan.changes.push({ record, mutations, keeps: [], fallback: writes, ...extra });
  };

  // ---- New directories, parents first ----------------------------------------------------
  const newDirs = Object.keys(dirs).filter((id) => !recordOfEntry.has(id));
  const depth = (id: string): number => {
    let n = 0;
    let p = (dirs[id] as SnapshotDir).parent;
    while (p !== "@root" && p !== "@trash" && n < 4096) {
      n++;
      p = dirs[p]?.parent ?? "@root";
    }
    return n;
  };
  newDirs.sort((a, b) => depth(a) - depth(b) || (a < b ? -1 : 1));
  for (const id of newDirs) {
    const d = dirs[id] as SnapshotDir;
    if (d.left === true) {
      if (!unseen(d.parent)) plan.leftOut.push(pathOf(d.parent, d.name));
      continue;
    }
    if (hidden(d) || unseen(d.parent)) continue;
    const adopt = adoptable(d.parent, d.name, "folder");
    if (adopt !== undefined) {
      basePut[adopt.id] = item("folder", id, d);
      recordOfEntry.set(id, adopt.id);
      entryOf.set(adopt.id, id);
      folderOfEntry.set(id, adopt.id);
      continue;
    }
    // What a program puts into the trash is not the shelf's to take.
    if (inTrash(d.parent)) continue;
    const parentRec = dirRecord(d.parent);
    if (parentRec === undefined) continue;
    const rid = input.newId();
    folderOfEntry.set(id, rid);
    recordOfEntry.set(id, rid);
    change(rid, [{ name: "folder.create", args: { id: rid, parentId: parentRec, name: d.name } }], item("folder", id, d));
  }
  const folderOfDir = dirRecord;

  // ---- Base records ---------------------------------------------------------------------
  const gone = new Set<string>();
  for (const rid of base.items.keys()) if (!entryOf.has(rid)) gone.add(rid);
  // The record each base entry stood for, only needed when something is gone.
  let recordOfEntryBase: Map<string, string> | undefined;
  const parentRecordOfBase = (b: BaseItem): string | undefined => {
    if (b.parent === "@root" || b.parent === "@trash") return undefined;
    if (recordOfEntryBase === undefined) {
      recordOfEntryBase = new Map();
      for (const [rid, item] of base.items) recordOfEntryBase.set(item.entry, rid);
    }
    return recordOfEntryBase.get(b.parent);
  };

  for (const [rid, b] of base.items) {
    // Nothing of the entry changed since the base: the folder has nothing to tell the shelf.
    if (!gone.has(rid) && entryOf.get(rid) === b.entry && unchanged(b, b.kind === "folder" ? dirs[b.entry] : files[b.entry])) {
      const next = restamp(b, files[b.entry]);
      if (next !== undefined) basePut[rid] = next;
      continue;
    }
    const lay = layoutNow().items.get(rid);
    const rec = lay?.rec;
    if (gone.has(rid)) {
      const parentRid = parentRecordOfBase(b);
      const topmost = parentRid === undefined || !gone.has(parentRid);
      if (!topmost || lay === undefined || lay.trashed) {
        baseDel.push(rid);
        continue;
      }
      const token = input.trashToken();
      const items = b.kind === "folder" ? { folders: [rid] } : { items: b.kind === "note" ? { notes: [rid] } : { files: [rid] } };
      change(rid, [{ name: "bulk.trash", args: { ...items, token } }], undefined, {}, [rid]);
      continue;
    }
    const eid = entryOf.get(rid) as string;
    const e: SnapshotDir | SnapshotFile = (b.kind === "folder" ? dirs[eid] : files[eid]) as SnapshotDir | SnapshotFile;
    const next: BaseItem = { ...b, entry: eid, parent: e.parent, name: e.name };

    // The record is gone from the app: its entry goes (to the staging folder); words written since are kept.
    if (lay === undefined) {
      if (b.kind === "note") {
        const text = (e as SnapshotFile).text;
        if (text !== null && text !== b.text) {
          const read = readNote(text, input.noteCap);
          if (read.ok) plan.changes.push({ record: rid, mutations: [], keeps: [{ noteId: rid, words: wordsOf(undefined, rid, read.body, read.properties, null, read.held, stemOf(e.name)), reason: "deleted", versionsOnly: false }], fallback: { put: { [rid]: { ...next, text } } } });
          else plan.held.push({ path: pathOf(e.parent, e.name), why: read.why });
          continue;
        }
      }
      if (eid !== b.entry || e.parent !== b.parent || e.name !== b.name) basePut[rid] = next;
      continue;
    }

    const muts: SubmittedMutation[] = [];
    let extra: Partial<AppChange> = {};
    const moved = e.parent !== b.parent || e.name !== b.name;
    const targetParent = lay.parent === ROOT ? "@root" : lay.parent === TRASH ? "@trash" : base.items.get(lay.parent)?.entry;
    const inStepPlace = targetParent === e.parent && lay.name === e.name;
    let reborn = false;
    if (moved && !inStepPlace) {
      const nowTrash = inTrash(e.parent);
      const wasTrash = b.parent === "@trash" || (dirs[b.parent] !== undefined && inTrash(b.parent));
      const itemsArg = b.kind === "folder" ? { folders: [rid] } : { items: b.kind === "note" ? { notes: [rid] } : { files: [rid] } };
      if (nowTrash && !lay.trashed) {
        if (e.parent !== b.parent) {
          const token = input.trashToken();
          muts.push({ name: "bulk.trash", args: { ...itemsArg, token } });
          next.mark = token;
        }
      } else if (!nowTrash && lay.trashed && wasTrash) {
        const dest = folderOfDir(e.parent);
        const args: JsonMap = { ...itemsArg };
        if (dest !== undefined) args.destination = dest;
        muts.push({ name: "bulk.restore", args });
        delete next.mark;
      } else if (!nowTrash && !lay.trashed) {
        if (e.parent !== b.parent) {
          const dest = folderOfDir(e.parent);
          if (dest !== undefined) {
            if (b.kind === "folder") muts.push({ name: "folder.update", args: { id: rid, parentId: dest } });
            else muts.push({ name: b.kind + ".move", args: { id: rid, folderId: dest } });
          }
        }
        if (e.name !== lay.name) {
          if (b.kind === "folder") muts.push({ name: "folder.update", args: { id: rid, name: e.name } });
          else if (b.kind === "note" && isNoteName(e.name)) muts.push({ name: "note.rename", args: { id: rid, title: stemOf(e.name), fileExt: extOf(e.name) } });
          else if (b.kind === "file" && !isNoteName(e.name)) {
            const ext = extOf(e.name);
            muts.push({ name: "file.rename", args: { id: rid, title: e.name, ext } });
          } else reborn = true;
        }
      }
    }
    if (reborn) {
      // A note's name turned into another kind's (or back): the record goes, a new one comes.
      const token = input.trashToken();
      const itemsArg = { items: b.kind === "note" ? { notes: [rid] } : { files: [rid] } };
      change(rid, [{ name: "bulk.trash", args: { ...itemsArg, token } }], undefined, {}, [rid]);
      recordOfEntry.delete(eid);
      unknownAt.set(placeKey(e.parent, e.name), eid);
      continue;
    }

    // Words.
    if (b.kind === "note") {
      const f = e as SnapshotFile;
      if (f.large === true) {
        plan.tooLarge.push(pathOf(e.parent, e.name));
        continue;
      }
      if (f.text !== b.text) {
        const words = wordsChange({ id: rid, rec, baseText: b.text, diskText: f.text, shownBody: input.shown(rid), definition: lay.definition, cap: input.noteCap });
        if (!words.ok) {
          if (words.why === "needs") plan.needs.add(rid);
          else if (words.why === "tooLarge") plan.tooLarge.push(pathOf(e.parent, e.name));
          else plan.held.push({ path: pathOf(e.parent, e.name), why: words.why });
          continue;
        }
        extra = { refusedWords: words.refusedWords };
        next.text = f.text as string;
        next.sig = "";
        if (words.keeps.length > 0) extra.keeps = words.keeps;
        if (words.args !== undefined) muts.push({ name: "note.edit", args: words.args });
      }
    } else if (b.kind === "file") {
      const f = e as SnapshotFile;
      const was = b.sha256 !== undefined && b.size !== undefined ? contentReference(b.sha256, b.size) : undefined;
      if (f.large === true) {
        plan.tooLarge.push(pathOf(e.parent, e.name));
        continue;
      }
      if (f.text !== null && f.text !== was && f.pending !== true) {
        const ref = readContentReference(f.text);
        if (ref === null) {
          plan.held.push({ path: pathOf(e.parent, e.name), why: "unreadable" });
          continue;
        }
        if (ref.sha256 !== rec?.sha256) {
          muts.push({ name: "file.setBytes", args: { id: rid, baseSha256: b.sha256 ?? String(rec?.sha256 ?? ""), sha256: ref.sha256, size: ref.size, device: input.device, day: input.day } });
          extra.take = { entry: eid, sha256: ref.sha256, size: ref.size };
        }
        next.sha256 = ref.sha256;
        next.size = ref.size;
        next.sig = "";
        next.owe = "confirm";
      }
    }
    if (muts.length > 0 || (extra.keeps?.length ?? 0) > 0) {
      if (muts.length === 0) plan.changes.push({ record: rid, mutations: [], keeps: extra.keeps ?? [], fallback: { put: { [rid]: next } } });
      else change(rid, muts, next, extra);
    } else if (eid !== b.entry || moved || next.text !== b.text || next.sha256 !== b.sha256) {
      if (moved) next.sig = "";
      basePut[rid] = next;
    }
  }

  // ---- New files ------------------------------------------------------------------------
  for (const [key, id] of unknownAt) {
    void key;
    const f = files[id];
    if (f === undefined || recordOfEntry.has(id)) continue;
    if (f.left === true) continue;
    if (hidden(f) || unseen(f.parent)) continue;
    const trashed = inTrash(f.parent);
    const folderId = trashed ? null : folderOfDir(f.parent);
    if (folderId === undefined) continue;
    if (trashed) {
      // Only an entry the layout puts there (a step that crashed before its answer) is the shelf's.
      const kind = isNoteName(f.name) ? "note" : "file";
      const adopt = adoptable(f.parent, f.name, kind);
      if (adopt === undefined) continue;
      const ref = f.text === null ? null : readContentReference(f.text);
      if (kind === "file" && (ref === null || ref.sha256 !== adopt.rec.sha256)) continue;
      if (kind === "note") {
        const shownBody = input.shown(adopt.id);
        if (shownBody === undefined) {
          plan.needs.add(adopt.id);
          continue;
        }
        if (f.text !== noteFileText(adopt.rec, shownBody, adopt.definition)) continue;
      }
      basePut[adopt.id] = kind === "note" ? item("note", id, f, { text: f.text as string }) : item("file", id, f, { sha256: ref?.sha256 as string, size: ref?.size as number, owe: "confirm" });
      continue;
    }
    const path = pathOf(f.parent, f.name);
    if (isNoteName(f.name)) {
      if (f.large === true) {
        plan.tooLarge.push(path);
        continue;
      }
      if (f.name.includes("\ufffd")) {
        plan.held.push({ path, why: "unreadable" });
        continue;
      }
      const read = readNote(f.text, input.noteCap);
      if (!read.ok) {
        if (read.why === "tooLarge") plan.tooLarge.push(path);
        else plan.held.push({ path, why: read.why });
        continue;
      }
      const adopt = adoptable(f.parent, f.name, "note");
      if (adopt !== undefined) {
        const shownBody = input.shown(adopt.id);
        if (shownBody === undefined) {
          plan.needs.add(adopt.id);
          continue;
        }
        const put = item("note", id, f, { text: f.text as string });
        if (noteFileText(adopt.rec, shownBody, adopt.definition) === f.text) basePut[adopt.id] = put;
        else plan.changes.push({ record: adopt.id, mutations: [], keeps: [{ noteId: adopt.id, words: wordsOf(adopt.rec, adopt.id, read.body, read.properties, folderId, read.held), reason: "conflict", versionsOnly: false }], fallback: { put: { [adopt.id]: put } } });
        continue;
      }
      const rid = input.newId();
      const args: JsonMap = { id: rid, title: stemOf(f.name), folderId, content: read.body };
      if (Object.keys(read.properties).length > 0) args.properties = read.properties as unknown as JsonMap[string];
      if (extOf(f.name) === "txt") args.fileExt = "txt";
      if (read.held !== undefined) args.heldFrontmatter = read.held;
      change(rid, [{ name: "note.create", args }], item("note", id, f, { text: f.text as string }), { refusedWords: wordsOf(undefined, rid, read.body, read.properties, folderId, read.held, stemOf(f.name)), created: { entry: id, at: { parent: f.parent, name: f.name }, text: f.text as string } });
      continue;
    }
    if (!f.note) continue;
    if (f.large === true) {
      plan.tooLarge.push(path);
      continue;
    }
    const ref = f.text === null ? null : readContentReference(f.text);
    if (ref === null || f.pending === true) {
      if (f.pending !== true) plan.held.push({ path, why: "unreadable" });
      continue;
    }
    const adopt = adoptable(f.parent, f.name, "file");
    if (adopt !== undefined) {
      if (adopt.rec.sha256 === ref.sha256) {
        basePut[adopt.id] = item("file", id, f, { sha256: ref.sha256, size: ref.size, owe: "confirm" });
        continue;
      }
      // Other bytes where the app has a file of that name: they come in as a new file beside it.
    }
    const rid = input.newId();
    const args: JsonMap = { id: rid, title: f.name, folderId, sha256: ref.sha256, size: ref.size, ext: extOf(f.name) };
    change(rid, [{ name: "file.create", args }], item("file", id, f, { sha256: ref.sha256, size: ref.size, owe: "confirm" }), { take: { entry: id, sha256: ref.sha256, size: ref.size } });
  }
  return stampPlan(plan, files);
}
