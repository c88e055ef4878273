// The shelf tree: the rows of the shelf pane, built from the shelf's live records and the
// person's marks for one tree request. A `TreeBuilder` lives as long as the pane reads one
// shelf: it keeps the rows of its last build and each folder's sorted children, so after a
// change only what changed is sorted again and every row that did not change keeps its object.
//
// Rows in order: all notes, bookmarks, recent, the shelf section with the folders below it
// (actions, library views, notes, files, sub-folders), listing placeholders or the empty filter
// row, rescued entries, and the trash. Folders are drawn with an explicit stack, never by
// recursion: a replica may hold chains deeper than any call stack.
//
// Pure over its input; single-threaded: the page's event loop.

import { MAX_RECENT_COUNT, MIN_RECENT_COUNT, DEFAULT_RECENT_COUNT } from "../../../../shared/src/marks/marks";
import type { CacheRow } from "../../../lib/shelfCache";
import { frozenCopy } from "../freeze";
import { FolderChains } from "./chains";
import { displayName, folderOrder, newestFirst, rankOrder, titledOrder, type Order } from "./order";
import {
  BAND_BOOKMARKS,
  BAND_RECENT,
  BAND_TRASH,
  SECTION_KEY,
  SHELF_ROOT_COLLAPSED,
  type TreeAnswer,
  type TreeFilter,
  type TreeInput,
  type TreeRequest,
  type TreeRow,
} from "./types";

const ROOT = "\0root";

/// Each cache record's deep-frozen copy, made once: rows leave the facade without a copy, and
/// the cache's records share nested values with the device's rows, which must not be frozen.
const frozenRecords = new WeakMap<CacheRow, CacheRow>();

export function frozenRecord(record: CacheRow): CacheRow {
  let out = frozenRecords.get(record);
  if (out === undefined) {
    out = frozenCopy(record);
    frozenRecords.set(record, out);
  }
  return out;
}

/// Bucket of a folder's children, in the order they are drawn.
type Bucket = "actions" | "views" | "notes" | "files" | "folders";

type Kids = Record<Bucket, CacheRow[]>;

function own<T>(map: Readonly<Record<string, T>>, id: unknown): T | undefined {
  return typeof id === "string" && Object.prototype.hasOwnProperty.call(map, id) ? map[id] : undefined;
}

function live(row: CacheRow | undefined): CacheRow | undefined {
  return row === undefined || row.deleted === true ? undefined : row;
}

function isLibrary(folder: CacheRow | undefined): boolean {
  const lib = folder?.["library"];
  return typeof lib === "string" && lib.trim() !== "";
}

function parentKey(id: unknown): string {
  return typeof id === "string" ? id : ROOT;
}

/// The recent count as a whole number from 1 to 20; 5 when unset.
export function clampRecentCount(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return DEFAULT_RECENT_COUNT;
  return Math.min(MAX_RECENT_COUNT, Math.max(MIN_RECENT_COUNT, Math.trunc(value)));
}

/// A filter's matcher over titles: every rule's words appear in the title, ignoring case.
export function titleMatcher(filter: TreeFilter | null | undefined): ((title: string) => boolean) | undefined {
  if (filter === null || filter === undefined) return undefined;
  const needles = filter.rules.map((rule) => rule.text.trim().toLocaleLowerCase()).filter((text) => text !== "");
  return (title) => {
    const hay = title.toLocaleLowerCase();
    return needles.every((needle) => hay.includes(needle));
  };
}

function shallowEqual(a: object, b: object): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if ((a as Record<string, unknown>)[k] !== (b as Record<string, unknown>)[k]) return false;
  return true;
}

/// The rows of a folder's own children (actions, views, notes, files) at an indent, kept with
/// the sorted lists they were drawn from: while those lists are the same objects, the rows are.
interface Segment {
  sorted: readonly (readonly CacheRow[])[];
  rows: readonly TreeRow[];
}

interface SortedMemo {
  members: CacheRow[];
  order: string;
  sorted: readonly CacheRow[];
}

const EMPTY: readonly never[] = Object.freeze([]);

export class TreeBuilder {
  private rows = new Map<string, TreeRow>();
  private sortedMemo = new Map<string, SortedMemo>();
  private segments = new Map<string, Segment>();
  private last: TreeAnswer | undefined;

  /// Starts from another builder's rows and sorted children (a new request of the same shelf).
  adopt(other: TreeBuilder): void {
    this.rows = new Map(other.rows);
    this.sortedMemo = new Map(other.sortedMemo);
    this.segments = new Map(other.segments);
  }

  /// Builds the tree; answers the previous answer object when nothing in it changed.
  build(input: TreeInput, request: TreeRequest): TreeAnswer {
    const next = new Build(input, request, this.rows, this.sortedMemo, this.segments).run();
    this.rows = next.rowMemo;
    this.sortedMemo = next.sortedMemo;
    this.segments = next.segments;
    const last = this.last;
    if (
      last !== undefined &&
      last.rows.length === next.rows.length &&
      last.rows.every((row, i) => row === next.rows[i]) &&
      sameList(last.filterMatchNotes, next.filterMatchNotes) &&
      sameList(last.missingBodyIds, next.missingBodyIds)
    )
      return last;
    this.last = Object.freeze({
      status: "available",
      rows: Object.freeze(next.rows),
      filterMatchNotes: Object.freeze(next.filterMatchNotes),
      missingBodyIds: Object.freeze(next.missingBodyIds),
    });
    return this.last;
  }
}

function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

/// One build: everything here lives for one call.
class Build {
  readonly rows: TreeRow[] = [];
  readonly rowMemo = new Map<string, TreeRow>();
  readonly sortedMemo = new Map<string, SortedMemo>();
  readonly segments = new Map<string, Segment>();
  readonly filterMatchNotes: string[] = [];
  readonly missingBodyIds: string[] = [];
  private readonly chains: FolderChains;
  private readonly kids = new Map<string, Kids>();
  private readonly matches: ((title: string) => boolean) | undefined;
  /// Folders with a matching note somewhere below, while filtering.
  private readonly matchedFolders = new Set<string>();
  private readonly open: Set<string>;
  private readonly openLibraries: Set<string>;
  private readonly as = (row: CacheRow): CacheRow => this.targetOf(row)?.record ?? row;
  private readonly orders: Record<Bucket, Order>;
  private readonly orderName: string;

  constructor(
    private readonly input: TreeInput,
    private readonly request: TreeRequest,
    private readonly previousRows: ReadonlyMap<string, TreeRow>,
    private readonly previousSorted: ReadonlyMap<string, SortedMemo>,
    private readonly previousSegments: ReadonlyMap<string, Segment>,
  ) {
    this.chains = new FolderChains(input.folders);
    this.matches = titleMatcher(request.filter);
    this.open = new Set(request.openKeys);
    this.openLibraries = new Set(request.expandedLibraryIds);
    const sortKey = request.sort?.key ?? "title";
    const descending = request.sort?.descending === true;
    const titled = titledOrder(sortKey, descending, this.as);
    this.orders = { actions: rankOrder(this.as), views: rankOrder(this.as), notes: titled, files: titled, folders: folderOrder(this.as) };
    this.orderName = sortKey + (descending ? "-" : "+");
  }

  // ---- reading records ------------------------------------------------------------------

  /// What an alias stands for: the live target and its kind.
  targetOf(row: CacheRow): { kind: string; record: CacheRow } | undefined {
    const id = row["aliasOf"];
    if (typeof id !== "string" || id === row.id) return undefined;
    const i = this.input;
    const note = live(own(i.notes, id));
    if (note !== undefined) return { kind: "note", record: note };
    const folder = live(own(i.folders, id));
    if (folder !== undefined) return { kind: isLibrary(folder) ? "library" : "folder", record: folder };
    const file = live(own(i.files, id));
    if (file !== undefined) return { kind: "file", record: file };
    const view = live(own(i.views, id));
    if (view !== undefined) return { kind: "view", record: view };
    const action = live(own(i.actions, id));
    if (action !== undefined) return { kind: "action", record: action };
    return undefined;
  }

  /// Whether a record shows outside the trash: not trashed, archived only when shown.
  private shows(record: CacheRow, parent: "folderId" | "parentId" = "folderId"): boolean {
    if (record.deleted === true) return false;
    const facts = this.chains.ofRecord(record, parent);
    return !facts.trashed && (!facts.archived || this.request.showArchived);
  }

  private noteMatches(note: CacheRow): boolean {
    if (this.matches === undefined) return true;
    const shown = this.targetOf(note);
    const record = shown?.kind === "note" ? shown.record : note;
    return this.matches(typeof record["title"] === "string" ? record["title"] : "");
  }

  private kidsOf(key: string): Kids {
    let kids = this.kids.get(key);
    if (kids === undefined) this.kids.set(key, (kids = { actions: [], views: [], notes: [], files: [], folders: [] }));
    return kids;
  }

  /// Sorts each folder's children once: the previous build's order is kept when the members
  /// (and what aliases among them stand for) are the very same records.
  private sorted(folderKey: string, bucket: Bucket): readonly CacheRow[] {
    const members = this.kids.get(folderKey)?.[bucket];
    if (members === undefined || members.length === 0) return EMPTY;
    const memoKey = bucket + "\0" + folderKey;
    const identity: CacheRow[] = [];
    for (const m of members) {
      identity.push(m);
      const target = this.targetOf(m);
      if (target !== undefined) identity.push(target.record);
    }
    const prev = this.previousSorted.get(memoKey);
    const order = bucket === "notes" || bucket === "files" ? this.orderName : "";
    if (prev !== undefined && prev.order === order && prev.members.length === identity.length && prev.members.every((m, i) => m === identity[i])) {
      this.sortedMemo.set(memoKey, prev);
      return prev.sorted;
    }
    const sorted = members.slice().sort(this.orders[bucket]);
    this.sortedMemo.set(memoKey, { members: identity, order, sorted });
    return sorted;
  }

  // ---- rows ---------------------------------------------------------------------------------

  /// The previous object of a row whose fields are all the same, else the row frozen.
  private static keep(row: TreeRow, prev: TreeRow | undefined): TreeRow {
    return prev !== undefined && shallowEqual(prev, row) ? prev : Object.freeze(row);
  }

  /// Keeps the previous object of a row whose fields are all the same.
  private push(row: TreeRow): void {
    const memoKey = row.key === "" ? "\0" + row.kind : row.key;
    const prev = this.previousRows.get(memoKey);
    const kept = prev !== undefined && shallowEqual(prev, row) ? prev : Object.freeze(row);
    this.rowMemo.set(memoKey, kept);
    this.rows.push(kept);
  }

  /// The row of a note, file, action, view or folder placed under a folder (or in a band with
  /// `prefix`), aliases drawn as the Part of the tree they stand in for.
  private recordRow(kind: "note" | "file" | "action" | "view" | "folder", record: CacheRow, indent: number, prefix = "", extra: { metaAt?: number; inTrash?: true } = {}): TreeRow | undefined {
    const band = prefix !== "";
    const shown = frozenRecord(record);
    if (kind === "note") {
      const target = this.targetOf(record);
      if (target?.kind === "note") return { kind: "note", key: prefix + record.id, record: frozenRecord(target.record), alias: shown, indent, ...(band ? { noDrag: true } : {}), ...extra };
      if (target !== undefined) return { kind: "note", key: prefix + record.id, record: shown, target: { kind: target.kind, id: target.record.id }, indent, ...(band ? { noDrag: true } : {}), ...extra };
      return { kind: "note", key: prefix + record.id, record: shown, indent, ...(band ? { noDrag: true } : {}), ...extra };
    }
    if (kind === "file") return { kind: "file", key: prefix + "file:" + record.id, record: shown, indent, ...(band ? { noDrag: true } : {}), ...extra };
    if (kind === "action") return { kind: "action", key: prefix + "action:" + record.id, record: shown, indent, ...(band ? { noDrag: true } : {}), ...extra };
    if (kind === "folder") return { kind: "folderShortcut", key: prefix + "folder:" + record.id, record: shown, indent, ...extra };
    const libraryId = typeof record["libraryId"] === "string" ? record["libraryId"] : "";
    const library = live(own(this.input.folders, libraryId));
    const viewName = typeof record["name"] === "string" ? record["name"].trim() : "";
    const viewType = typeof record["type"] === "string" && record["type"] !== "" ? record["type"] : "table";
    if (band) {
      const icon = library?.["icon"];
      return {
        kind: "libraryView",
        key: prefix + "view:" + record.id,
        libraryId,
        viewId: record.id,
        name: viewName === "" ? "View" : viewName,
        viewType,
        indent,
        libraryName: displayName(library, "Library"),
        ...(typeof icon === "string" && icon !== "" ? { libraryIcon: icon } : {}),
        ...(extra.metaAt !== undefined ? { metaAt: extra.metaAt } : {}),
      };
    }
    return { kind: "libraryView", key: "view:" + libraryId + ":" + record.id, libraryId, viewId: record.id, name: viewName === "" ? "Untitled" : viewName, viewType, indent };
  }

  /// Whether a marked subject still shows in the bookmarks or recent band.
  private markShows(kind: string, id: string, recent: boolean): CacheRow | undefined {
    const i = this.input;
    const filtering = this.matches !== undefined;
    switch (kind) {
      case "note": {
        const note = live(own(i.notes, id));
        return note !== undefined && this.shows(note) && this.noteMatches(note) ? note : undefined;
      }
      case "view": {
        if (filtering) return undefined;
        const view = live(own(i.views, id));
        const library = view === undefined ? undefined : live(own(i.folders, view["libraryId"]));
        return view !== undefined && library !== undefined && !this.chains.ofRecord(library, "parentId").trashed ? view : undefined;
      }
      case "folder": {
        if (filtering) return undefined;
        const folder = live(own(i.folders, id));
        return folder !== undefined && this.shows(folder, "parentId") ? folder : undefined;
      }
      case "file": {
        if (filtering) return undefined;
        const file = live(own(i.files, id));
        return file !== undefined && this.shows(file) ? file : undefined;
      }
      case "action": {
        // Recent actions stay while filtering; bookmarked ones do not.
        if (filtering && !recent) return undefined;
        const action = live(own(i.actions, id));
        return action !== undefined && this.shows(action) ? action : undefined;
      }
      default:
        return undefined;
    }
  }

  run(): this {
    const { input, request } = this;
    const filtering = this.matches !== undefined;

    // Index every shown record under its folder; count all notes; note filter matches.
    let allNotes = 0;
    for (const id of Object.keys(input.notes)) {
      const note = input.notes[id] as CacheRow;
      if (!this.shows(note)) continue;
      const target = this.targetOf(note);
      if (target === undefined || target.kind === "note") allNotes++;
      const matches = this.noteMatches(note);
      if (filtering && (!matches || (target !== undefined && target.kind !== "note"))) continue;
      if (filtering) {
        this.filterMatchNotes.push(note.id);
        this.markMatched(note["folderId"]);
      }
      const bucket: Bucket = target === undefined || target.kind === "note" ? "notes" : target.kind === "library" ? "folders" : ((target.kind + "s") as Bucket);
      this.kidsOf(parentKey(note["folderId"]))[bucket].push(note);
    }
    if (!filtering) {
      for (const id of Object.keys(input.files)) {
        const file = input.files[id] as CacheRow;
        if (this.shows(file)) this.kidsOf(parentKey(file["folderId"])).files.push(file);
      }
      for (const id of Object.keys(input.actions)) {
        const action = input.actions[id] as CacheRow;
        if (this.shows(action)) this.kidsOf(parentKey(action["folderId"])).actions.push(action);
      }
      for (const id of Object.keys(input.views)) {
        const view = input.views[id] as CacheRow;
        if (view.deleted !== true && typeof view["libraryId"] === "string") this.kidsOf(view["libraryId"]).views.push(view);
      }
    }
    for (const id of Object.keys(input.folders)) {
      const folder = input.folders[id] as CacheRow;
      if (!this.shows(folder, "parentId")) continue;
      if (filtering && !this.matchedFolders.has(folder.id)) continue;
      this.kidsOf(parentKey(folder["parentId"])).folders.push(folder);
    }

    this.push({ kind: "allNotes", key: "", indent: 0, count: allNotes, ...(input.listing ? { listing: true as const } : {}) });
    this.bookmarksBand();
    this.recentBand();

    const sectionOpen = !this.open.has(SHELF_ROOT_COLLAPSED);
    this.push({ kind: "section", key: SECTION_KEY, label: "Shelf", expanded: sectionOpen, count: this.countOf(ROOT), indent: 0, ...(input.listing ? { listing: true as const } : {}) });
    const before = this.rows.length;
    if (sectionOpen) this.drawFolder(ROOT, 2);
    if (input.listing) {
      const n = this.rows.length > before ? 3 : 8;
      for (let i = 0; i < n; i++) this.push({ kind: "listing", key: "listing:" + i, indent: 2 });
    } else if (filtering && this.filterMatchNotes.length === 0) {
      const name = request.filter?.name?.trim();
      this.push({ kind: "filterEmpty", key: "", indent: 2, filterName: name === undefined || name === "" ? "this filter" : name });
    }
    const rescued = request.rescuedCount ?? 0;
    if (rescued > 0) this.push({ kind: "rescued", key: "", indent: 0, count: rescued });
    this.trashBand();
    return this;
  }

  private markMatched(folderId: unknown): void {
    let id = folderId;
    let steps = 0;
    while (typeof id === "string" && !this.matchedFolders.has(id) && steps++ < 4096) {
      this.matchedFolders.add(id);
      id = this.chains.folder(id)?.["parentId"];
    }
  }

  /// The children a folder draws (views only for libraries and not while filtering).
  private countOf(key: string): number {
    const kids = this.kids.get(key);
    if (kids === undefined) return 0;
    const views = key !== ROOT && this.matches === undefined && isLibrary(this.chains.folder(key)) ? kids.views.length : 0;
    return kids.actions.length + views + kids.notes.length + kids.files.length + kids.folders.length;
  }

  /// The rows of a folder's actions, library views, notes and files, in that order; the
  /// previous build's rows when every list is the very one it drew from.
  private leafRows(folderKey: string, indent: number, library: boolean): readonly TreeRow[] {
    const withViews = library && this.matches === undefined;
    const lists = [this.sorted(folderKey, "actions"), this.sorted(folderKey, "views"), this.sorted(folderKey, "notes"), this.sorted(folderKey, "files")];
    const segKey = folderKey + "\0" + indent + (withViews ? "\0L" : "");
    const prev = this.previousSegments.get(segKey);
    if (prev !== undefined && prev.sorted.every((list, i) => list === lists[i])) {
      this.segments.set(segKey, prev);
      return prev.rows;
    }
    const before = new Map<string, TreeRow>();
    for (const row of prev?.rows ?? []) before.set(row.key, row);
    const rows: TreeRow[] = [];
    const add = (row: TreeRow | undefined): void => {
      if (row !== undefined) rows.push(Build.keep(row, before.get(row.key) ?? this.previousRows.get(row.key)));
    };
    const kinds = ["action", "view", "note", "file"] as const;
    lists.forEach((list, i) => {
      for (const record of list) {
        // Aliases stand among the rows of what they stand for, drawn as notes; a plain
        // folder draws only the aliases among its views.
        if (own(this.input.notes, record.id) === record) add(this.recordRow("note", record, indent));
        else if (kinds[i] !== "view" || withViews) add(this.recordRow(kinds[i] as "note", record, indent));
      }
    });
    this.segments.set(segKey, { sorted: lists, rows });
    return rows;
  }

  private drawFolder(rootKey: string, rootIndent: number): void {
    // Frames are "draw this folder's children at this indent"; pushed in reverse so children
    // come out in order. Each folder is drawn once even when a damaged replica loops.
    type Frame = { kind: "folder"; key: string; indent: number } | { kind: "row"; row: TreeRow } | { kind: "rows"; rows: readonly TreeRow[] };
    const stack: Frame[] = [{ kind: "folder", key: rootKey, indent: rootIndent }];
    const drawn = new Set<string>();
    while (stack.length > 0) {
      const frame = stack.pop() as Frame;
      if (frame.kind === "row") {
        this.push(frame.row);
        continue;
      }
      if (frame.kind === "rows") {
        for (const row of frame.rows) this.rows.push(row);
        continue;
      }
      if (drawn.has(frame.key)) continue;
      drawn.add(frame.key);
      const library = frame.key !== ROOT && isLibrary(this.chains.folder(frame.key));
      const out: Frame[] = [{ kind: "rows", rows: this.leafRows(frame.key, frame.indent, library) }];
      for (const record of this.sorted(frame.key, "folders")) {
        if (own(this.input.notes, record.id) === record) {
          out.push({ kind: "row", row: this.recordRow("note", record, frame.indent) as TreeRow });
          continue;
        }
        const folderLibrary = isLibrary(record);
        const expanded = folderLibrary ? this.openLibraries.has(record.id) : this.open.has(record.id);
        out.push({
          kind: "row",
          row: { kind: "folder", key: "folder:" + record.id, record: frozenRecord(record), count: this.countOf(record.id), expanded, indent: frame.indent, ...(folderLibrary ? { library: true as const } : {}) },
        });
        if (expanded) out.push({ kind: "folder", key: record.id, indent: frame.indent + 1 });
      }
      for (let i = out.length - 1; i >= 0; i--) stack.push(out[i] as Frame);
    }
  }

  private bookmarksBand(): void {
    const shown: { kind: string; record: CacheRow }[] = [];
    const seen = new Set<string>();
    for (const mark of this.input.bookmarks) {
      const key = mark.kind + ":" + mark.id;
      if (seen.has(key)) continue;
      seen.add(key);
      const record = this.markShows(mark.kind, mark.id, false);
      if (record !== undefined) shown.push({ kind: mark.kind, record });
    }
    const expanded = this.open.has(BAND_BOOKMARKS);
    this.push({ kind: "bookmarks", key: BAND_BOOKMARKS, count: shown.length, expanded, indent: 0 });
    if (expanded) for (const s of shown) this.pushBandRow(s.kind, s.record, "bookmark:");
  }

  private recentBand(): void {
    const visits = Object.values(this.input.history).sort((a, b) => b.viewedAt - a.viewedAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    const limit = clampRecentCount(this.request.recentCount ?? this.input.recentCount);
    const shown: { kind: string; record: CacheRow; at: number }[] = [];
    for (const visit of visits) {
      if (shown.length >= limit) break;
      if (this.matches !== undefined && visit.kind !== "note" && visit.kind !== "action") continue;
      const record = this.markShows(visit.kind, visit.id, true);
      if (record !== undefined) shown.push({ kind: visit.kind, record, at: visit.viewedAt });
    }
    const expanded = this.open.has(BAND_RECENT);
    this.push({ kind: "recent", key: BAND_RECENT, count: shown.length, expanded, indent: 0 });
    if (expanded) for (const s of shown) this.pushBandRow(s.kind, s.record, "recent:", { metaAt: s.at });
  }

  private pushBandRow(kind: string, record: CacheRow, prefix: string, extra: { metaAt?: number; inTrash?: true } = {}): void {
    const row = this.recordRow(kind as "note", record, 2, prefix, extra);
    if (row !== undefined) this.push(row);
  }

  private trashBand(): void {
    const i = this.input;
    const inTrashedFolder = (record: CacheRow, parent: "folderId" | "parentId"): boolean => this.chains.of(record[parent]).trashed;
    const roots = (map: Readonly<Record<string, CacheRow>>, parent: "folderId" | "parentId"): CacheRow[] =>
      Object.keys(map)
        .map((id) => map[id] as CacheRow)
        .filter((r) => r.deleted !== true && r["trashed"] === true && typeof r["burying"] !== "number" && !inTrashedFolder(r, parent));
    const actions = roots(i.actions, "folderId").sort(newestFirst);
    const folders = roots(i.folders, "parentId").sort(newestFirst);
    const notes = roots(i.notes, "folderId").sort(newestFirst);
    const files = roots(i.files, "folderId").sort(newestFirst);
    const expanded = this.open.has(BAND_TRASH);
    this.push({ kind: "trash", key: BAND_TRASH, count: actions.length + folders.length + notes.length + files.length, expanded, indent: 0 });
    if (!expanded) return;
    for (const r of actions) this.pushBandRow("action", r, "trash:", { inTrash: true });
    for (const r of folders) this.pushBandRow("folder", r, "trash:", { inTrash: true });
    for (const r of notes) this.pushBandRow("note", r, "trash:", { inTrash: true });
    for (const r of files) this.pushBandRow("file", r, "trash:", { inTrash: true });
  }
}
