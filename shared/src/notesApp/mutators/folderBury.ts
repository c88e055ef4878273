// folder.bury: one page of a burial. A branch (or a note with heavy versions) deleted for good
// is only decided by bulk.delete; the burier then turns what is under it into tombstones and
// epitaphs with this mutation, a page of rows at a time within the page room, so no entry
// passes its cap. A closing pass takes what is left and the root last.
//
// Single-threaded; used by the thread that runs the request.

import type { JsonMap, Row } from "../../engine/model";
import { hasOwnKey, isPlainMap } from "../../engine/own";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import { folderKey, recordOf, type NotesRecord } from "../../records";
import { idArg, isIdArg } from "../args";
import { notesKindOf } from "../kinds";
import { walkOf, type FolderWalk } from "./folders";
import { BURY_PAGE_ROWS, buryRoom, forkGrave, noteGrave, rowGrave, versionsOf, type Grave } from "./graves";
import { land, type Write } from "./land";

export const BURY_KINDS: readonly string[] = ["note", "file", "action", "view", "spread", "folder", "fork"];

function live(tx: Tx, kind: string, id: string): NotesRecord | undefined {
  const row = tx.get(kind, id);
  return row === undefined || row.values["deleted"] === true ? undefined : recordOf(row, notesKindOf(kind));
}

function liveRows(rows: Iterable<Row>): Row[] {
  return [...rows].filter((row) => row.values["deleted"] !== true);
}

/** The rows a page names, or undefined when they are not of the burial's shape. */
function pageRowsArg(value: unknown): { kind: string; id: string }[] | undefined {
  if (!Array.isArray(value) || value.length > BURY_PAGE_ROWS) return undefined;
  const out: { kind: string; id: string }[] = [];
  for (const item of value as unknown[]) {
    if (!isPlainMap(item) || typeof item["kind"] !== "string" || !BURY_KINDS.includes(item["kind"]) || !isIdArg(item["id"])) return undefined;
    out.push({ kind: item["kind"], id: item["id"] });
  }
  return out;
}

/** What a page has taken so far, against the room. */
class Page {
  readonly writes: Write[] = [];
  readonly taken = new Set<string>();
  bytes = 0;
  rows = 0;
  readonly room = buryRoom();

  fits(weight: number, rows: number): boolean {
    return this.bytes + weight <= this.room.bytes && this.rows + rows <= this.room.rows;
  }

  take(kind: string, id: string, grave: Grave, weight = grave.weight): void {
    this.writes.push(...grave.writes);
    this.taken.add(kind + ":" + id);
    this.bytes += weight;
    this.rows += grave.rows;
  }

  /** A note with all its versions, or as many versions as fit; true when the note itself went. */
  takeNote(tx: Tx, walk: FolderWalk, note: NotesRecord): boolean {
    const own = noteGrave(tx, walk, note);
    const versions = versionsOf(tx, note.id).map((fork) => ({ fork, grave: forkGrave(tx, fork) }));
    const weight = versions.reduce((sum, v) => sum + v.grave.weight, own.weight);
    if (this.fits(weight, versions.length + 1)) {
      for (const v of versions) this.take("fork", v.fork.id, v.grave);
      this.take("note", note.id, own);
      return true;
    }
    for (const v of versions) {
      if (!this.fits(v.grave.weight, 1)) break;
      this.take("fork", v.fork.id, v.grave);
    }
    return false;
  }
}

/** What still stands directly in a folder: sub-folders, notes, files, actions, its views as a library, its spread. */
function contentsOf(tx: Tx, walk: FolderWalk, folderId: string, views: readonly Row[]): { kind: string; record: NotesRecord }[] {
  const out: { kind: string; record: NotesRecord }[] = [];
  for (const kind of ["action", "note", "file"]) for (const row of liveRows(tx.find(kind, "folder", folderKey(folderId)))) out.push({ kind, record: recordOf(row, notesKindOf(kind)) });
  for (const view of views) if (view.values["libraryId"] === folderId) out.push({ kind: "view", record: recordOf(view, notesKindOf("view")) });
  const spread = live(tx, "spread", "spread:" + folderId);
  if (spread !== undefined) out.push({ kind: "spread", record: spread });
  for (const folder of walk.children(folderId)) out.push({ kind: "folder", record: folder });
  return out;
}

function rootOf(tx: Tx, id: string): { kind: "folder" | "note"; record: NotesRecord } | undefined {
  for (const kind of ["folder", "note"] as const) {
    const record = live(tx, kind, id);
    if (record !== undefined && typeof record["burying"] === "number") return { kind, record };
  }
  return undefined;
}

export async function folderBury(tx: Tx, args: JsonMap, ctx: MutatorContext): Promise<void> {
  const rootId = idArg(args["root"], "root");
  const closing = args["last"] === true;
  const named = hasOwnKey(args, "rows") && args["rows"] !== undefined ? pageRowsArg(args["rows"]) : closing ? [] : undefined;
  if (named === undefined || (args["last"] !== undefined && typeof args["last"] !== "boolean")) return;
  const root = rootOf(tx, rootId);
  if (root === undefined) return;
  const walk = walkOf(tx);
  const page = new Page();
  const views = root.kind === "folder" ? liveRows(tx.all("view")) : [];

  if (closing) {
    let left = false;
    if (root.kind === "note") left = !page.takeNote(tx, walk, root.record);
    else {
      const folders = walk.subtree(rootId);
      const items: { kind: string; record: NotesRecord }[] = [];
      for (const folder of folders) for (const thing of contentsOf(tx, walk, folder.id, views)) if (thing.kind !== "folder") items.push(thing);
      // Things first, then sub-folders deepest first, the root last.
      const order = [...items, ...folders.slice(1).reverse().map((record) => ({ kind: "folder", record }))];
      for (const thing of order) {
        if (thing.kind === "note") {
          if (!page.takeNote(tx, walk, thing.record)) {
            left = true;
            break;
          }
          continue;
        }
        const grave = rowGrave(tx, walk, thing.kind, thing.record);
        if (!page.fits(grave.weight, grave.rows)) {
          left = true;
          break;
        }
        page.take(thing.kind, thing.record.id, grave);
      }
      if (!left) {
        const grave = rowGrave(tx, walk, "folder", root.record);
        if (page.fits(2 * grave.weight, grave.rows)) page.take("folder", rootId, grave, 2 * grave.weight);
        else left = true;
      }
    }
    if (page.writes.length > 0) await land(tx, ctx, page.writes);
    if (left) tx.annotate({ left: true });
    return;
  }

  let through = 0;
  for (const row of named) {
    const record = live(tx, row.kind, row.id);
    let stop = false;
    if (record !== undefined && root.kind === "note") {
      if (row.kind === "fork" && record["noteId"] === rootId) {
        const grave = forkGrave(tx, record);
        if (page.fits(grave.weight, grave.rows)) page.take("fork", row.id, grave);
        else stop = true;
      }
    } else if (record !== undefined && insideRoot(walk, row.kind, record, rootId)) {
      if (row.kind === "note") stop = !page.takeNote(tx, walk, record);
      else if (row.kind !== "folder" || contentsOf(tx, walk, row.id, views).every((thing) => page.taken.has(thing.kind + ":" + thing.record.id))) {
        const grave = rowGrave(tx, walk, row.kind, record);
        if (page.fits(grave.weight, grave.rows)) page.take(row.kind, row.id, grave);
        else stop = true;
      }
    }
    if (stop) break;
    through++;
  }
  if (page.writes.length > 0) await land(tx, ctx, page.writes);
  tx.annotate({ through, buried: page.rows });
}

/** Whether a named row lies inside the root: a folder by its own id, a view by its library, anything else by its folder. */
function insideRoot(walk: FolderWalk, kind: string, record: NotesRecord, rootId: string): boolean {
  if (kind === "fork") return false;
  if (kind === "folder") return record.id !== rootId && walk.within(record.id, rootId);
  const place = kind === "view" ? record["libraryId"] : record["folderId"];
  return typeof place === "string" && walk.within(place, rootId);
}
