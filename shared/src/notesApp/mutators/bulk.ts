// What every bulk change shares: the rows it names read once, who may touch each, which rows a
// named folder already carries, refusals by row, and how a note or file settles into the folder
// it lands in. One change may name 6,000 rows, so every answer here is read once per mutation
// and no step looks at more than the rows named and the folders above them.
//
// Single-threaded; one run belongs to the transaction of one mutation.

import type { JsonMap } from "../../engine/model";
import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import { propsOrUndefined } from "../../merge/properties";
import { propertiesGrewTooLarge } from "../../propertySize";
import { recordOf, type FolderRecord, type NotesRecord } from "../../records";
import { ArgError, isIdArg } from "../args";
import { bulkAccess } from "../check";
import { notesKindOf } from "../kinds";
import { heldOutsideLibrary, sweepPurged } from "../rowParts";
import type { BulkArgs } from "../bulkArgs";
import { purgedKeysOf } from "./common";
import { walkOf, type FolderWalk } from "./folders";
import { land, landNothing, Refusals, type Write } from "./land";
import { destinationNaming, FolderNaming } from "./naming";
import { rowsLeavingLibrary } from "./folderLeaves";
import { deleteDecided, fitToFolder, leavesArchivedPlace, retypeValues } from "./places";

export type BulkKind = "folder" | "note" | "file" | "action";

export interface BulkRow {
  kind: BulkKind;
  id: string;
  record: NotesRecord;
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/** Where a row stands: a folder's parent, anything else's folder; null is the root. */
export function placeOf(kind: string, record: Readonly<NotesRecord>): string | null {
  const value = kind === "folder" ? record["parentId"] : record["folderId"];
  return typeof value === "string" ? value : null;
}

/** A folder destination as given: null is the root; undefined stays undefined. */
export function destinationArg(value: unknown, name = "destination"): string | null | undefined {
  if (value === undefined) return undefined;
  if (value === null) return null;
  if (!isIdArg(value)) throw new ArgError(name);
  return value;
}

export function isLibraryFolder(folder: Readonly<NotesRecord> | undefined): boolean {
  return folder !== undefined && typeof folder["library"] === "string" && folder["library"].trim() !== "";
}

/** One bulk mutation's reads, access and refusals. */
export class BulkRun {
  readonly walk: FolderWalk;
  readonly refusals: Refusals;
  readonly access: ReturnType<typeof bulkAccess>;
  readonly named: ReadonlySet<string>;
  /** The live rows named, folders first, each once; missing and deleted rows left out. */
  readonly rows: BulkRow[] = [];

  constructor(
    readonly tx: Tx,
    readonly ctx: MutatorContext,
    readonly args: BulkArgs,
  ) {
    this.walk = walkOf(tx);
    this.refusals = new Refusals(tx, args.whole);
    this.access = bulkAccess(tx, ctx);
    this.named = new Set(args.folders);
    for (const id of args.folders) {
      const folder = this.walk.folder(id);
      if (folder !== undefined) this.rows.push({ kind: "folder", id, record: folder });
    }
    for (const item of args.items) {
      const row = tx.get(item.kind, item.id);
      if (row === undefined || row.values["deleted"] === true) continue;
      this.rows.push({ kind: item.kind, id: item.id, record: recordOf(row, notesKindOf(item.kind)) });
    }
  }

  /** Whether a folder this change names lies above the row: the folder carries it. */
  insideNamed(row: BulkRow): boolean {
    const place = placeOf(row.kind, row.record);
    if (place === null || this.named.size === 0) return false;
    return this.walk.up(place).folders.some((folder) => this.named.has(folder.id));
  }

  decided(row: BulkRow): boolean {
    return deleteDecided(this.walk, row.record);
  }

  denied(row: BulkRow): boolean {
    return this.access.denied(row.kind, row.record);
  }

  refuse(reason: string, row: { kind: string; id: string }): void {
    this.refusals.refuse(reason, row.kind, row.id);
  }

  /** The folders named, shallowest first (ties in the order named). */
  foldersShallowFirst(): BulkRow[] {
    const folders = this.rows.filter((row) => row.kind === "folder");
    const depth = new Map(folders.map((row) => [row.id, this.walk.up(row.id).folders.length] as const));
    return folders.map((row, i) => ({ row, i })).sort((a, b) => (depth.get(a.row.id) ?? 0) - (depth.get(b.row.id) ?? 0) || a.i - b.i).map((x) => x.row);
  }

  items(): BulkRow[] {
    return this.rows.filter((row) => row.kind !== "folder");
  }

  /** Lands the writes with the rows refused so far; a change that writes nothing still names its refusals. */
  async land(writes: readonly Write[]): Promise<void> {
    const refused = this.refusals.asRecord();
    if (writes.length === 0) {
      if (this.refusals.size > 0) landNothing(this.tx, refused);
      return;
    }
    await land(this.tx, this.ctx, writes, { refused });
  }
}

/** Names for rows landing in many folders, one naming per folder. */
export class Namings {
  private readonly byFolder = new Map<string, ReturnType<typeof destinationNaming>>();

  constructor(private readonly tx: Tx) {}

  at(folderId: string | null): ReturnType<typeof destinationNaming> {
    const key = folderId ?? "";
    let naming = this.byFolder.get(key);
    if (naming === undefined) this.byFolder.set(key, (naming = destinationNaming(this.tx, folderId)));
    return naming;
  }

  /** Reads the first claims of every note landing, grouped by folder, before any is named. */
  ask(landing: readonly { folderId: string | null; title: unknown }[]): void {
    const groups = new Map<string, { folderId: string | null; rows: { title: unknown }[] }>();
    for (const row of landing) {
      const key = row.folderId ?? "";
      let group = groups.get(key);
      if (group === undefined) groups.set(key, (group = { folderId: row.folderId, rows: [] }));
      group.rows.push({ title: row.title });
    }
    for (const group of groups.values()) this.at(group.folderId).ask(group.rows);
  }
}

/** The library a file takes in a folder: the folder itself when a library, else its parent when that is one, else none. */
export function fileLibraryAt(walk: FolderWalk, folderId: string | null): string | undefined {
  if (folderId === null) return undefined;
  const folder = walk.folder(folderId);
  if (folder === undefined) return undefined;
  if (isLibraryFolder(folder)) return folderId;
  const parent = typeof folder.parentId === "string" ? walk.folder(folder.parentId) : undefined;
  return parent !== undefined && isLibraryFolder(parent) ? parent.id : undefined;
}

/**
 * A note or file settling into the folder it moves to: its library fitted to the folder (a file
 * moved by a person takes the folder's library or its parent's, `byParent`), its properties
 * converted and swept of purged keys, and a note that leaves every library showing its held
 * front matter as prose where it fits.
 */
export function settleInto(
  tx: Tx,
  walk: FolderWalk,
  kind: "note" | "file",
  live: NotesRecord,
  to: string | null,
  byParent = false,
): { patch: JsonMap; body?: { content: string; prior: string } } | "properties_too_large" {
  const had = text(live["libraryId"]);
  const ownSwept = propsOrUndefined(sweepPurged(live["properties"], purgedKeysOf(tx, had)));
  let fitted: { libraryId: string | undefined; properties: unknown };
  if (kind === "file" && byParent) {
    const library = fileLibraryAt(walk, to);
    fitted = { libraryId: library, properties: retypeValues(walk, had, library, ownSwept) };
  } else fitted = fitToFolder(walk, to, had, ownSwept);
  const properties = propsOrUndefined(sweepPurged(fitted.properties, purgedKeysOf(tx, fitted.libraryId)));
  if (propertiesGrewTooLarge(live["properties"], properties) !== null) return "properties_too_large";
  const patch: JsonMap = { folderId: to, libraryId: fitted.libraryId, properties };
  if (kind !== "note" || fitted.libraryId !== undefined || had === undefined) return { patch };
  const words = tx.getText("note", live.id, "body");
  const shown = heldOutsideLibrary(undefined, text(live["heldFrontmatter"]), words);
  if (shown.content === words) return { patch };
  patch["heldFrontmatter"] = undefined;
  return { patch, body: { content: shown.content, prior: words } };
}

/** The record with a patch applied: undefined values remove their keys. */
export function patched(live: Readonly<NotesRecord>, patch: Readonly<JsonMap>, now: number): NotesRecord {
  const out: NotesRecord = { ...live, updatedAt: now };
  for (const key of Object.keys(patch)) {
    if (patch[key] === undefined) delete out[key];
    else out[key] = patch[key];
  }
  return out;
}

/** The folder record a folder row holds, for readers that want it typed. */
export function asFolder(row: BulkRow): FolderRecord {
  return row.record as FolderRecord;
}

/** Rows of one bulk change moving to new folders: free names asked at once, then each row placed. */
export class Placer {
  readonly folderNames: FolderNaming;
  readonly itemNames: Namings;

  constructor(
    private readonly run: BulkRun,
    plans: readonly { row: BulkRow; to: string | null }[],
    /** Files take the library of the folder or its parent (a person's move), not the fitted one. */
    private readonly filesByParent: boolean,
  ) {
    const moving = plans.filter((p) => p.to !== placeOf(p.row.kind, p.row.record));
    this.folderNames = new FolderNaming(run.tx);
    this.folderNames.ask(moving.filter((p) => p.row.kind === "folder").map((p) => ({ parentId: p.to, name: String(p.row.record["name"] ?? "") })));
    this.itemNames = new Namings(run.tx);
    this.itemNames.ask(moving.filter((p) => p.row.kind === "note").map((p) => ({ folderId: p.to, title: p.row.record["title"] })));
  }

  /**
   * The writes that put a row in its new folder with `patch` beside (none when the row refused):
   * a folder takes its rows out of a library it leaves, items settle into the folder, each takes
   * a free name, and a row leaving an archived place stays archived on its own.
   */
  place(row: BulkRow, to: string | null, patch: JsonMap, moving: ReadonlySet<string> = new Set()): Write[] | undefined {
    const { tx, walk } = this.run;
    const here = placeOf(row.kind, row.record);
    const extra: Write[] = [];
    let body: Write["body"];
    if (to !== here) {
      if (leavesArchivedPlace(walk, here, to)) patch["archived"] = true;
      if (row.kind === "folder") {
        const leaving = rowsLeavingLibrary(tx, asFolder(row), to, walk);
        if (!leaving.ok) {
          this.run.refuse(leaving.reason, row);
          return undefined;
        }
        extra.push(...leaving.writes);
        patch["parentId"] = to;
        patch["fileName"] = this.folderNames.name(to, row.record["name"], row.id, moving);
      } else if (row.kind === "action") patch["folderId"] = to;
      else {
        const settled = settleInto(tx, walk, row.kind, row.record, to, this.filesByParent);
        if (settled === "properties_too_large") {
          this.run.refuse(settled, row);
          return undefined;
        }
        Object.assign(patch, settled.patch);
        body = settled.body;
        const names = this.itemNames.at(to);
        patch["fileName"] = row.kind === "note" ? names.note(row.id, row.record["title"]) : names.file(row.id, row.record["title"], String(row.record["ext"] ?? ""));
      }
    }
    const write: Write = { kind: row.kind, id: row.id, before: row.record, after: patched(row.record, patch, tx.when.at) };
    if (body !== undefined) write.body = body;
    return [...extra, write];
  }
}
