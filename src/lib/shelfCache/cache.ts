// The page's shelf caches: per shelf, the rows the service acknowledged, the device's view
// where it differs, its pending list and meta, read synchronously by every screen. Publications
// change a cache; subscribers hear of it per shelf and per family, once per hold.
//
// Page thread only.

import { nameKey } from "../../../shared/src/fileNames";
import { folderKey } from "../../../shared/src/records";
import { pendingRanks, type PendingRank } from "./pending";
import { FAMILIES, emptyMeta, familyOfKind, type ApplicationRefusal, type CacheMeta, type CacheRow, type Family, type PendingRecord, type Publication } from "./types";

/// The shelf a reader uses when none is current.
export const NO_SHELF = "_";

type Rows = Map<string, CacheRow>;
type OverlayRows = Map<string, CacheRow | null>;

/** Folder key, NUL, folded file name → ids of the live notes so named. */
type NameIndex = Map<string, Set<string>>;

class ShelfCache {
  readonly acked = new Map<string, Rows>();
  readonly overlay = new Map<string, OverlayRows>();
  pending: PendingRecord[] = [];
  meta: CacheMeta;
  readonly liveBodyIds = new Set<string>();
  readonly ackedNames: NameIndex = new Map();
  readonly overlayNames: NameIndex = new Map();
  hydrated = false;
  // Derived, dropped per kind on change.
  readonly liveLists = new Map<string, readonly CacheRow[]>();
  notesById: ReadonlyMap<string, CacheRow> | undefined;
  forksByNote: ReadonlyMap<string, readonly CacheRow[]> | undefined;
  ranks: ReadonlyMap<string, PendingRank> | undefined;

  constructor(readonly shelfId: string) {
    this.meta = emptyMeta(shelfId);
  }

  kindMap<T>(maps: Map<string, Map<string, T>>, kind: string): Map<string, T> {
    let map = maps.get(kind);
    if (map === undefined) maps.set(kind, (map = new Map()));
    return map;
  }

  dropDerived(kind: string): void {
    this.liveLists.delete(kind);
    if (kind === "note" || kind === "folder") this.notesById = undefined;
    if (kind === "fork") this.forksByNote = undefined;
  }
}

function nameSlot(row: CacheRow | null | undefined): string | undefined {
  if (row === null || row === undefined || row.deleted === true || typeof row["fileName"] !== "string") return undefined;
  return folderKey(row["folderId"]) + "\0" + nameKey(row["fileName"]);
}

function indexName(index: NameIndex, id: string, was: CacheRow | null | undefined, now: CacheRow | null | undefined): void {
  const before = nameSlot(was);
  const after = nameSlot(now);
  if (before === after) return;
  if (before !== undefined) {
    const ids = index.get(before);
    ids?.delete(id);
    if (ids?.size === 0) index.delete(before);
  }
  if (after !== undefined) {
    let ids = index.get(after);
    if (ids === undefined) index.set(after, (ids = new Set()));
    ids.add(id);
  }
}

export type PublicationListener = (publication: Publication) => void;

export class ShelfCaches {
  private readonly caches = new Map<string, ShelfCache>();
  private current: string | null = null;
  private readonly shelfListeners = new Map<string, Set<() => void>>();
  private readonly familyListeners = new Map<Family, Set<(shelfId: string) => void>>();
  private readonly counters = new Map<Family, number>(FAMILIES.map((family) => [family, 0]));
  private readonly publicationListeners = new Set<PublicationListener>();
  private holds = 0;
  private readonly heldShelves = new Set<string>();
  private readonly heldFamilies = new Map<Family, Set<string>>();
  private generation = 0;
  private readonly versions = new Map<string, number>();

  /// The session generation: it moves at every reset, so work begun before one applies nothing.
  get sessionGeneration(): number {
    return this.generation;
  }

  // ---- current shelf -------------------------------------------------------------------

  currentShelf(): string | null {
    return this.current;
  }

  setCurrentShelf(shelfId: string | null): void {
    this.current = shelfId;
  }

  private shelfOf(shelfId: string | undefined): string {
    return shelfId ?? this.current ?? NO_SHELF;
  }

  private existing(shelfId: string | undefined): ShelfCache | undefined {
    return this.caches.get(this.shelfOf(shelfId));
  }

  /// The cache of a shelf, made when first read.
  private made(shelfId: string): ShelfCache {
    let cache = this.caches.get(shelfId);
    if (cache === undefined) this.caches.set(shelfId, (cache = new ShelfCache(shelfId)));
    return cache;
  }

  has(shelfId: string): boolean {
    return this.caches.has(shelfId);
  }

  // ---- readers ---------------------------------------------------------------------------

  /// A row as the device shows it: the overlay's entry when it has one (null: none), else the
  /// acknowledged row.
  row(kind: string, id: string, shelfId?: string): CacheRow | null {
    const cache = this.existing(shelfId);
    if (cache === undefined) return null;
    const overlay = cache.overlay.get(kind);
    if (overlay !== undefined && overlay.has(id)) return overlay.get(id) ?? null;
    return cache.acked.get(kind)?.get(id) ?? null;
  }

  /// The row as the service acknowledged it.
  ackedRow(kind: string, id: string, shelfId?: string): CacheRow | null {
    return this.existing(shelfId)?.acked.get(kind)?.get(id) ?? null;
  }

  /// The live rows of a kind: acknowledged rows with the overlay laid over, tombstones left
  /// out. The same array until a change of that kind.
  live(kind: string, shelfId?: string): readonly CacheRow[] {
    const cache = this.existing(shelfId);
    if (cache === undefined) return EMPTY;
    let list = cache.liveLists.get(kind);
    if (list !== undefined) return list;
    const out: CacheRow[] = [];
    const overlay = cache.overlay.get(kind);
    for (const [id, row] of cache.acked.get(kind) ?? []) {
      const shown = overlay !== undefined && overlay.has(id) ? overlay.get(id) : row;
      if (shown !== null && shown !== undefined && shown.deleted !== true) out.push(shown);
    }
    if (overlay !== undefined) {
      const acked = cache.acked.get(kind);
      for (const [id, row] of overlay) if (row !== null && row.deleted !== true && acked?.has(id) !== true) out.push(row);
    }
    list = Object.freeze(out);
    cache.liveLists.set(kind, list);
    return list;
  }

  /// Live notes by id.
  notesById(shelfId?: string): ReadonlyMap<string, CacheRow> {
    const cache = this.existing(shelfId);
    if (cache === undefined) return EMPTY_MAP;
    cache.notesById ??= new Map(this.live("note", cache.shelfId).map((row) => [row.id, row]));
    return cache.notesById;
  }

  /// The live forks of a note.
  forksOf(noteId: string, shelfId?: string): readonly CacheRow[] {
    const cache = this.existing(shelfId);
    if (cache === undefined) return EMPTY;
    if (cache.forksByNote === undefined) {
      const by = new Map<string, CacheRow[]>();
      for (const fork of this.live("fork", cache.shelfId)) {
        const note = fork["noteId"];
        if (typeof note !== "string") continue;
        const list = by.get(note);
        if (list === undefined) by.set(note, [fork]);
        else list.push(fork);
      }
      cache.forksByNote = by;
    }
    return cache.forksByNote.get(noteId) ?? EMPTY;
  }

  pending(shelfId?: string): readonly PendingRecord[] {
    return this.existing(shelfId)?.pending ?? EMPTY_PENDING;
  }

  meta(shelfId?: string): CacheMeta {
    return this.existing(shelfId)?.meta ?? emptyMeta(this.shelfOf(shelfId));
  }

  applicationRefusals(shelfId?: string): readonly ApplicationRefusal[] {
    return this.meta(shelfId).applicationRefusals;
  }

  /// Whether the device shows the note's body from its own words the service has not taken yet.
  liveBody(noteId: string, shelfId?: string): boolean {
    return this.existing(shelfId)?.liveBodyIds.has(noteId) ?? false;
  }

  /// The ids of live notes in the folder whose file name folds to the same key.
  noteIdsNamed(folderId: string | null, fileName: string, shelfId?: string): string[] {
    const cache = this.existing(shelfId);
    if (cache === undefined) return [];
    const slot = folderKey(folderId) + "\0" + nameKey(fileName);
    const overlay = cache.overlay.get("note");
    const out: string[] = [];
    for (const id of cache.ackedNames.get(slot) ?? []) if (overlay === undefined || !overlay.has(id)) out.push(id);
    for (const id of cache.overlayNames.get(slot) ?? []) out.push(id);
    return out;
  }

  /// Places of each record in the pending list.
  ranks(shelfId?: string): ReadonlyMap<string, PendingRank> {
    const cache = this.existing(shelfId);
    if (cache === undefined) return EMPTY_RANKS;
    cache.ranks ??= pendingRanks(cache.pending);
    return cache.ranks;
  }

  hydrated(shelfId?: string): boolean {
    return this.existing(shelfId)?.hydrated ?? false;
  }

  /// How many overlay entries a shelf holds: a settled shelf holds none.
  overlaySize(shelfId?: string): number {
    let n = 0;
    for (const rows of this.existing(shelfId)?.overlay.values() ?? []) n += rows.size;
    return n;
  }

  // ---- publications ------------------------------------------------------------------------

  /// Hears every publication (whether or not a cache took it); answers how to stop.
  onPublication(listener: PublicationListener): () => void {
    this.publicationListeners.add(listener);
    return () => this.publicationListeners.delete(listener);
  }

  /// Applies a publication to its shelf's cache. A shelf with no cache takes it only when it is
  /// the current one (made on demand); others are ignored until they are read.
  publish(publication: Publication): void {
    for (const listener of this.publicationListeners) {
      try {
        listener(publication);
      } catch (error) {
        console.error("[replica] listener failed", error);
      }
    }
    const shelfId = publication.shelfId;
    const cache = this.caches.get(shelfId) ?? (shelfId === this.current ? this.made(shelfId) : undefined);
    if (cache === undefined) return;
    const marked = new Set<Family>();
    const markKind = (kind: string) => {
      cache.dropDerived(kind);
      const family = familyOfKind(kind);
      if (family !== undefined) marked.add(family);
    };
    if (publication.reset !== undefined) {
      for (const kind of cache.acked.keys()) cache.dropDerived(kind);
      cache.acked.clear();
      cache.ackedNames.clear();
      if (publication.reset === "all") {
        for (const kind of cache.overlay.keys()) cache.dropDerived(kind);
        cache.overlay.clear();
        cache.overlayNames.clear();
        cache.pending = [];
        cache.ranks = undefined;
        cache.liveBodyIds.clear();
        cache.meta = emptyMeta(shelfId);
      }
      for (const family of FAMILIES) marked.add(family);
    }
    for (const { kind, id, row } of publication.acked ?? []) {
      const rows = cache.kindMap(cache.acked, kind);
      const was = rows.get(id);
      if (row === null) rows.delete(id);
      else rows.set(id, row);
      if (kind === "note") indexName(cache.ackedNames, id, was, row);
      markKind(kind);
    }
    for (const entry of publication.overlay ?? []) {
      const rows = cache.kindMap(cache.overlay, entry.kind);
      const was = rows.get(entry.id);
      if (entry.row === undefined) rows.delete(entry.id);
      else rows.set(entry.id, entry.row);
      if (entry.kind === "note") indexName(cache.overlayNames, entry.id, was, entry.row);
      markKind(entry.kind);
    }
    for (const { id, body } of publication.liveBodies ?? []) {
      if (body) cache.liveBodyIds.add(id);
      else cache.liveBodyIds.delete(id);
      marked.add("notes");
    }
    if ((publication.ackedBodies?.length ?? 0) > 0) marked.add("notes");
    const pending = publication.pending;
    if (pending !== undefined && ((pending.put?.length ?? 0) > 0 || (pending.delete?.length ?? 0) > 0)) {
      const gone = new Set(pending.delete ?? []);
      const put = new Map((pending.put ?? []).map((record) => [record.id, record]));
      const next = cache.pending.filter((record) => !gone.has(record.id) && !put.has(record.id));
      next.push(...put.values());
      next.sort((a, b) => a.order - b.order);
      cache.pending = Object.freeze(next) as PendingRecord[];
      cache.ranks = undefined;
      marked.add("meta");
    }
    if (publication.meta !== undefined) {
      cache.meta = Object.freeze({ ...cache.meta, ...publication.meta, shelfId });
      marked.add("meta");
    }
    if (marked.size > 0) this.tell(shelfId, marked);
  }

  /// Replaces a shelf's rows whole, as hydration read them from its device. The cache takes the
  /// maps as they are (the caller made them for it and keeps no hold on them).
  fill(
    shelfId: string,
    filled: {
      acked: ReadonlyMap<string, Map<string, CacheRow>>;
      overlay: ReadonlyMap<string, Map<string, CacheRow | null>>;
      pending: readonly PendingRecord[];
      meta: Partial<Omit<CacheMeta, "shelfId">>;
      liveBodyIds: Iterable<string>;
    },
  ): void {
    const cache = this.made(shelfId);
    cache.acked.clear();
    cache.overlay.clear();
    cache.ackedNames.clear();
    cache.overlayNames.clear();
    cache.liveLists.clear();
    cache.notesById = undefined;
    cache.forksByNote = undefined;
    for (const [kind, rows] of filled.acked) cache.acked.set(kind, rows);
    for (const [kind, rows] of filled.overlay) cache.overlay.set(kind, rows);
    for (const [id, row] of cache.acked.get("note") ?? []) indexName(cache.ackedNames, id, undefined, row);
    for (const [id, row] of cache.overlay.get("note") ?? []) indexName(cache.overlayNames, id, undefined, row);
    cache.pending = Object.freeze([...filled.pending].sort((a, b) => a.order - b.order)) as PendingRecord[];
    cache.ranks = undefined;
    cache.meta = Object.freeze({ ...emptyMeta(shelfId), ...filled.meta, shelfId });
    cache.liveBodyIds.clear();
    for (const id of filled.liveBodyIds) cache.liveBodyIds.add(id);
    cache.hydrated = true;
    this.tell(shelfId, new Set(FAMILIES));
  }

  // ---- subscriptions and holds -------------------------------------------------------------

  /// Hears any change of one shelf's cache; answers how to stop.
  subscribe(shelfId: string, listener: () => void): () => void {
    let set = this.shelfListeners.get(shelfId);
    if (set === undefined) this.shelfListeners.set(shelfId, (set = new Set()));
    set.add(listener);
    // A shelf someone listens to keeps a cache, so its publications are taken.
    this.made(shelfId);
    return () => {
      set.delete(listener);
      if (set.size === 0 && this.shelfListeners.get(shelfId) === set) this.shelfListeners.delete(shelfId);
    };
  }

  subscriberCount(shelfId: string): number {
    return this.shelfListeners.get(shelfId)?.size ?? 0;
  }

  /// Hears changes of one family (for the current shelf or a shelf with subscribers), with the
  /// shelf that changed; answers how to stop.
  subscribeFamily(family: Family, listener: (shelfId: string) => void): () => void {
    let set = this.familyListeners.get(family);
    if (set === undefined) this.familyListeners.set(family, (set = new Set()));
    set.add(listener);
    return () => set.delete(listener);
  }

  /// A number that moves whenever the family changes: screens memoise on it.
  counter(family: Family): number {
    return this.counters.get(family) ?? 0;
  }

  /// Opens a notification hold: until the last hold closes, listeners are told nothing; then
  /// each shelf and family that changed is told once. Answers the close (idempotent).
  hold(): () => void {
    this.holds++;
    let open = true;
    return () => {
      if (!open) return;
      open = false;
      this.holds--;
      if (this.holds === 0) this.flushHeld();
    };
  }

  /// A number that moves whenever the shelf's cache changes (or the caches are reset).
  version(shelfId: string): number {
    return this.versions.get(shelfId) ?? 0;
  }

  private tell(shelfId: string, families: ReadonlySet<Family>): void {
    this.versions.set(shelfId, this.version(shelfId) + 1);
    const tellFamilies = shelfId === this.current || this.subscriberCount(shelfId) > 0;
    for (const family of families) this.counters.set(family, (this.counters.get(family) ?? 0) + 1);
    if (this.holds > 0) {
      this.heldShelves.add(shelfId);
      if (tellFamilies)
        for (const family of families) {
          let shelves = this.heldFamilies.get(family);
          if (shelves === undefined) this.heldFamilies.set(family, (shelves = new Set()));
          shelves.add(shelfId);
        }
      return;
    }
    this.tellShelf(shelfId);
    if (tellFamilies) for (const family of families) this.tellFamily(family, shelfId);
  }

  private flushHeld(): void {
    const shelves = [...this.heldShelves];
    const families = [...this.heldFamilies];
    this.heldShelves.clear();
    this.heldFamilies.clear();
    for (const shelfId of shelves) this.tellShelf(shelfId);
    for (const [family, ids] of families) for (const shelfId of ids) this.tellFamily(family, shelfId);
  }

  private tellShelf(shelfId: string): void {
    for (const listener of [...(this.shelfListeners.get(shelfId) ?? [])]) quietly(listener);
  }

  private tellFamily(family: Family, shelfId: string): void {
    for (const listener of [...(this.familyListeners.get(family) ?? [])]) quietly(() => listener(shelfId));
  }

  /// Drops one shelf's cache (its copy was taken off this device) and tells its subscribers and
  /// families; a shelf still listened to, or the current one, reads empty from here on.
  forget(shelfId: string): void {
    if (!this.caches.delete(shelfId)) return;
    if (this.shelfListeners.has(shelfId)) this.made(shelfId);
    this.tell(shelfId, new Set(FAMILIES));
  }

  /// Drops every cache (sign-out, a new session) and tells every subscriber and family.
  reset(): void {
    const shelves = new Set([...this.caches.keys(), ...this.shelfListeners.keys()]);
    this.caches.clear();
    this.generation++;
    for (const shelfId of this.shelfListeners.keys()) this.made(shelfId);
    for (const shelfId of shelves) this.tell(shelfId, new Set(FAMILIES));
  }
}

function quietly(fn: () => void): void {
  try {
    fn();
  } catch {
    // A listener's fault is its own; the change it heard of stands.
  }
}

const EMPTY: readonly CacheRow[] = Object.freeze([]);
const EMPTY_PENDING: readonly PendingRecord[] = Object.freeze([]);
const EMPTY_MAP: ReadonlyMap<string, CacheRow> = new Map();
const EMPTY_RANKS: ReadonlyMap<string, PendingRank> = new Map();
