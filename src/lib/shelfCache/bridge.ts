// The bridge from open devices to the shelf caches: it binds a shelf to its device, refreshes
// the rows a device says changed (one refresh at a time per shelf), fills a cache whole from its
// device, holds refreshes while a local commit runs, offers kept refusals to the keeper, and
// waits for everything to settle.
//
// Refresh chain of one shelf:
//
//   idle --request--> waiting --(previous ends, device not held)--> running --> idle
//                       ^  requests while waiting join it  |
//                       +------ a request while running ---+
//
// Page thread only.

import type { Meta, Pend } from "../../../shared/src/engine/disk/contract";
import { kindOf, splitRowKey, type Kinds, type Row } from "../../../shared/src/engine/model";
import { recordOf } from "../../../shared/src/records";
import type { ShelfCaches } from "./cache";
import { applicationRefusalsOf, pendingRecordsOf, sameJsonValue } from "./pending";
import { CACHED_KINDS, type CacheMeta, type CacheRow, type PendingRecord, type Publication } from "./types";

/// What the cache reads of a shelf's device engine (the device engine answers all of it).
export interface CacheEngine {
  readonly app: { readonly kinds: Kinds };
  readonly meta: Meta;
  ackedRow(kind: string, id: string): Row | undefined;
  ackedRows(kind?: string): Row[];
  row(kind: string, id: string): Promise<Row | undefined>;
  rows(kind: string): Promise<Row[]>;
  pending(): Pend[];
  refused(): Pend[];
  showingOwnWords(kind: string, field: string, ids: readonly string[]): string[];
  /// Every id of the kind whose text the device shows from its own unacknowledged words.
  idsShowingOwnWords(kind: string, field: string): string[];
  /// The rows of a kind the device's pending changes wrote, as it shows them (undefined: none).
  rowsWritten(kind: string): Promise<{ id: string; row: Row | undefined }[]>;
}

/// A shelf's open device as the cache binds to it.
export interface CacheDevice {
  readonly engine: CacheEngine;
  onChange?: ((keys: readonly string[]) => void) | undefined;
  watchQueue(listener: () => void): () => void;
}

/// Where kept refusals go to be kept with their words; answers the mutation ids it kept. A
/// refusal not kept is offered again at the next refresh.
export type RefusalKeeper = (shelfId: string, refused: readonly Pend[]) => Promise<readonly string[]>;

/// Keeps nothing, so every refusal is offered again until a keeper is bound.
export const keepNothing: RefusalKeeper = () => Promise.resolve([]);

export interface BridgeOptions {
  /// Runs a task in the local commit's serial queue; by default at once.
  queue?: <T>(task: () => Promise<T>) => Promise<T>;
  keeper?: RefusalKeeper;
  /// The service's newest seq, when the page knows it (the leader's status); else the cursor.
  serverSeq?: (shelfId: string) => number | undefined;
  now?: () => number;
}

interface Slot {
  shelfId: string;
  device: CacheDevice;
  dirty: Set<string>;
  waiting: Promise<void> | undefined;
  running: Promise<void> | undefined;
  keeping: Promise<void>;
  /** The pending records last published, by id: a record the engine made again with the same content is not published again. */
  published: Map<string, PendingRecord>;
  stopQueue: () => void;
}

interface DeviceBinding {
  shelves: Set<string>;
  before: ((keys: readonly string[]) => void) | undefined;
  holds: number;
  released: Promise<void>;
  release: () => void;
}

/** Settling gives up after this many rounds of fresh changes arriving while it waits. */
const SETTLE_ROUNDS = 200;

// The engine replaces a row object whenever the row changes and never changes one in place, so
// the record made of a row object holds while the object lives: each is made once.
const recordsOfRows = new WeakMap<Row, CacheRow>();

/// The cache's row of a device row: its record, frozen.
export function cacheRowOf(row: Row, kinds: Kinds): CacheRow {
  let record = recordsOfRows.get(row);
  if (record === undefined) {
    record = Object.freeze(recordOf(row, kindOf(kinds, row.kind)));
    recordsOfRows.set(row, record);
  }
  return record;
}

/** Whether two records hold the same: field by field, a nested value by identity or else by JSON. */
function sameRow(a: CacheRow | null | undefined, b: CacheRow | null | undefined): boolean {
  if (a === b) return true;
  if (a === null || a === undefined || b === null || b === undefined) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    if (!Object.prototype.hasOwnProperty.call(b, key)) return false;
    const x = a[key];
    const y = b[key];
    if (x === y) continue;
    if (typeof x !== "object" || typeof y !== "object" || x === null || y === null || JSON.stringify(x) !== JSON.stringify(y)) return false;
  }
  return true;
}

export class CacheBridge {
  private readonly slots = new Map<string, Slot>();
  private readonly devices = new Map<CacheDevice, DeviceBinding>();
  /** Per device, the refusals already offered to the keeper and kept. */
  private readonly offered = new WeakMap<CacheDevice, Set<string>>();
  private readonly queue: <T>(task: () => Promise<T>) => Promise<T>;
  private keeper: RefusalKeeper;
  private readonly now: () => number;

  constructor(
    private readonly caches: ShelfCaches,
    private readonly options: BridgeOptions = {},
  ) {
    this.queue = options.queue ?? ((task) => task());
    this.keeper = options.keeper ?? keepNothing;
    this.now = options.now ?? Date.now;
  }

  /// Binds the keeper of refusals (the refused-changes store, once it is up).
  setKeeper(keeper: RefusalKeeper): void {
    this.keeper = keeper;
  }

  // ---- attaching ---------------------------------------------------------------------------

  /// Binds a shelf to its device (the registry does this when it opens the shelf): the device's
  /// changes refresh the shelf's rows, its queue moves refresh the shelf.
  attach(shelfId: string, device: CacheDevice): void {
    this.detach(shelfId);
    let binding = this.devices.get(device);
    if (binding === undefined) {
      binding = { shelves: new Set(), before: device.onChange, holds: 0, released: Promise.resolve(), release: () => undefined };
      this.devices.set(device, binding);
      const bound = binding;
      device.onChange = (keys) => {
        bound.before?.(keys);
        for (const shelf of bound.shelves) {
          const slot = this.slots.get(shelf);
          if (slot === undefined) continue;
          for (const key of keys) slot.dirty.add(key);
          void this.refresh(shelf);
        }
      };
    }
    binding.shelves.add(shelfId);
    const slot: Slot = {
      shelfId,
      device,
      dirty: new Set(),
      waiting: undefined,
      running: undefined,
      keeping: Promise.resolve(),
      published: new Map(),
      stopQueue: () => undefined,
    };
    this.slots.set(shelfId, slot);
    // The device tells the rows a landing acknowledged through its change callback; a moved
    // queue only changes the pending list and the meta.
    slot.stopQueue = device.watchQueue(() => void this.refresh(shelfId));
  }

  /// Unbinds a shelf; a device left with no shelf keeps a change callback that does nothing.
  detach(shelfId: string): void {
    const slot = this.slots.get(shelfId);
    if (slot === undefined) return;
    this.slots.delete(shelfId);
    slot.stopQueue();
    const binding = this.devices.get(slot.device);
    if (binding === undefined) return;
    binding.shelves.delete(shelfId);
    if (binding.shelves.size === 0) {
      this.devices.delete(slot.device);
      slot.device.onChange = () => undefined;
      binding.release();
    }
  }

  /// The shelves bound to a device, in the order they were bound.
  attached(): string[] {
    return [...this.slots.keys()];
  }

  /// The device a shelf is bound to (the local commit runs its changes on it).
  deviceOf(shelfId: string): CacheDevice | undefined {
    return this.slots.get(shelfId)?.device;
  }

  // ---- hydration -----------------------------------------------------------------------------

  /// Fills the shelf's cache whole from its device, in the local commit's queue. A reset while
  /// it reads (a new session) leaves the cache as it is.
  hydrate(shelfId: string): Promise<void> {
    return this.queue(async () => {
      const slot = this.slots.get(shelfId);
      if (slot === undefined) throw new Error("shelf " + shelfId + " is not on this device: its rows cannot be read");
      const generation = this.caches.sessionGeneration;
      const engine = slot.device.engine;
      const kinds = engine.app.kinds;
      const acked = new Map<string, Map<string, CacheRow>>();
      const overlay = new Map<string, Map<string, CacheRow | null>>();
      const liveBodyIds: string[] = [];
      slot.dirty.clear();
      for (const kind of CACHED_KINDS) {
        if (kindOf(kinds, kind) === undefined) continue;
        // The device shows every acknowledged row as it is but those its pending changes wrote:
        // only those are read, so a settled shelf's view is never made again row by row. (Read
        // first: it waits for the engine's writes, and the acknowledged rows are read after them.)
        const written = await engine.rowsWritten(kind);
        const ackedRows = new Map<string, CacheRow>();
        for (const row of engine.ackedRows(kind)) ackedRows.set(row.id, cacheRowOf(row, kinds));
        const differs = new Map<string, CacheRow | null>();
        for (const { id, row } of written) {
          const ackedRecord = ackedRows.get(id);
          if (row === undefined) {
            if (ackedRecord !== undefined) differs.set(id, null);
            continue;
          }
          const entry = this.overlayOf(ackedRecord, cacheRowOf(row, kinds));
          if (entry !== undefined) differs.set(id, entry);
        }
        acked.set(kind, ackedRows);
        overlay.set(kind, differs);
      }
      liveBodyIds.push(...engine.idsShowingOwnWords("note", "body"));
      const pending = pendingRecordsOf(engine.pending());
      if (generation !== this.caches.sessionGeneration) return;
      slot.published = new Map(pending.map((record) => [record.id, record]));
      this.caches.fill(shelfId, { acked, overlay, pending, meta: this.metaOf(slot), liveBodyIds });
      this.offerRefusals(slot);
    });
  }

  /** The overlay entry of a row: undefined when the device shows what the service holds. */
  private overlayOf(acked: CacheRow | undefined, live: CacheRow): CacheRow | null | undefined {
    // A row the device deleted and the service still holds live reads as absent.
    if (live.deleted === true && acked !== undefined && acked.deleted !== true) return null;
    // Records are made once per row object: the same record is the acknowledged row itself.
    if (sameRow(acked, live)) return undefined;
    return live;
  }

  private metaOf(slot: Slot): Partial<Omit<CacheMeta, "shelfId">> {
    const meta = slot.device.engine.meta;
    const refused = slot.device.engine.refused();
    return {
      cursor: meta.cursor,
      serverSeq: Math.max(meta.cursor, this.options.serverSeq?.(slot.shelfId) ?? 0),
      oldestSeq: 1,
      order: meta.nextK,
      bootstrapped: meta.booted === true,
      firstHeldSeq: meta.cursor + 1,
      updatedAt: this.now(),
      applicationRefusals: Object.freeze(applicationRefusalsOf(refused)),
    };
  }

  // ---- refreshing ----------------------------------------------------------------------------

  /// Brings the shelf's cache up to its device: one refresh at a time; a request while one waits
  /// joins it.
  refresh(shelfId: string): Promise<void> {
    const slot = this.slots.get(shelfId);
    if (slot === undefined) return Promise.resolve();
    if (slot.waiting !== undefined) return slot.waiting;
    const before = slot.running ?? Promise.resolve();
    const next: Promise<void> = before
      .then(async () => {
        slot.waiting = undefined;
        slot.running = next;
        await this.unheld(slot.device);
        await this.refreshNow(slot);
      })
      .catch((error: unknown) => {
        console.error("[replica] a shelf's rows could not be refreshed", error);
      })
      .finally(() => {
        if (slot.running === next) slot.running = undefined;
      });
    slot.waiting = next;
    return next;
  }

  private async refreshNow(slot: Slot): Promise<void> {
    if (this.slots.get(slot.shelfId) !== slot) return;
    const engine = slot.device.engine;
    const kinds = engine.app.kinds;
    const keys = [...slot.dirty];
    slot.dirty.clear();
    const acked: { kind: string; id: string; row: CacheRow | null }[] = [];
    const overlay: { kind: string; id: string; row?: CacheRow | null }[] = [];
    const notes: string[] = [];
    try {
      for (const key of keys) {
        const [kind, id] = splitRowKey(key);
        if (!CACHED_KINDS.includes(kind) || kindOf(kinds, kind) === undefined) continue;
        const ackedRow = engine.ackedRow(kind, id);
        const liveRow = await engine.row(kind, id);
        const ackedRecord = ackedRow === undefined ? null : cacheRowOf(ackedRow, kinds);
        acked.push({ kind, id, row: ackedRecord });
        if (liveRow === undefined) overlay.push(ackedRecord === null ? { kind, id } : { kind, id, row: null });
        else {
          const shown = this.overlayOf(ackedRecord ?? undefined, cacheRowOf(liveRow, kinds));
          overlay.push(shown === undefined ? { kind, id } : { kind, id, row: shown });
        }
        if (kind === "note") notes.push(id);
      }
    } catch (error) {
      // The keys stay for the next refresh.
      for (const key of keys) slot.dirty.add(key);
      throw error;
    }
    const own = new Set(notes.length === 0 ? [] : engine.showingOwnWords("note", "body", notes));
    const pending = pendingRecordsOf(engine.pending());
    const put: PendingRecord[] = [];
    const seen = new Set<string>();
    for (const record of pending) {
      seen.add(record.id);
      const was = slot.published.get(record.id);
      slot.published.set(record.id, record);
      if (was === undefined || !sameJsonValue(was, record)) put.push(record);
    }
    const gone = [...slot.published.keys()].filter((id) => !seen.has(id));
    for (const id of gone) slot.published.delete(id);
    const publication: Publication = {
      shelfId: slot.shelfId,
      ...(acked.length === 0 ? {} : { acked, overlay }),
      ...(notes.length === 0 ? {} : { liveBodies: notes.map((id) => ({ id, body: own.has(id) })), ackedBodies: notes.map((id) => ({ id })) }),
      ...(put.length === 0 && gone.length === 0 ? {} : { pending: { put, delete: gone } }),
      meta: this.metaOf(slot),
    };
    this.caches.publish(publication);
    this.offerRefusals(slot);
  }

  /** Refusals the device keeps and has not yet offered go to the keeper, one shelf's at a time. */
  private offerRefusals(slot: Slot): void {
    let offered = this.offered.get(slot.device);
    if (offered === undefined) this.offered.set(slot.device, (offered = new Set()));
    const fresh = slot.device.engine.refused().filter((p) => !offered.has(p.mid));
    if (fresh.length === 0) return;
    for (const p of fresh) offered.add(p.mid);
    const taken = offered;
    slot.keeping = slot.keeping.then(async () => {
      let kept: readonly string[] = [];
      try {
        kept = await this.keeper(slot.shelfId, fresh);
      } catch (error) {
        console.error("[replica] refused changes could not be kept; they are offered again", error);
      }
      const keptSet = new Set(kept);
      for (const p of fresh) if (!keptSet.has(p.mid)) taken.delete(p.mid);
    });
  }

  // ---- holding during a commit ------------------------------------------------------------------

  /// Holds the refreshes of every shelf on the device while a local commit runs; the answer ends
  /// the hold and refreshes those shelves once.
  holdRefreshes(device: CacheDevice): () => Promise<void> {
    const binding = this.devices.get(device);
    if (binding === undefined) return () => Promise.resolve();
    if (binding.holds++ === 0) binding.released = new Promise((resolve) => (binding.release = resolve));
    let open = true;
    return async () => {
      if (!open) return;
      open = false;
      if (--binding.holds > 0) return;
      binding.release();
      await Promise.all([...binding.shelves].map((shelf) => this.refresh(shelf)));
    };
  }

  private unheld(device: CacheDevice): Promise<void> {
    const binding = this.devices.get(device);
    return binding === undefined || binding.holds === 0 ? Promise.resolve() : binding.released;
  }

  // ---- settling --------------------------------------------------------------------------------

  /// Waits until the shelf's (or every shelf's) refresh and keeping chains are idle and no key is
  /// dirty, refreshing again while keys are dirty.
  async settle(shelfId?: string): Promise<void> {
    for (let round = 0; round < SETTLE_ROUNDS; round++) {
      const slots = shelfId === undefined ? [...this.slots.values()] : [this.slots.get(shelfId)].filter((s): s is Slot => s !== undefined);
      const busy = slots.filter((s) => s.waiting !== undefined || s.running !== undefined || s.dirty.size > 0);
      const keeping = slots.map((s) => s.keeping);
      if (busy.length === 0) {
        await Promise.all(keeping);
        if (slots.every((s) => s.waiting === undefined && s.running === undefined && s.dirty.size === 0)) return;
        continue;
      }
      await Promise.all(busy.map((s) => (s.dirty.size > 0 && s.waiting === undefined ? this.refresh(s.shelfId) : (s.waiting ?? s.running))));
      await Promise.all(keeping);
    }
  }
}
