// The page's engine disk: one shelf's database in the browser profile's IndexedDB, its stores in
// RAM as maps (texts as keys only until asked), writes under the fence generation with a journal
// of written keys, catching up on other tabs by the journal or by a whole read, and telling the
// other tabs of each write, kick and keystroke over the database's BroadcastChannel.
//
//   write:  settled? ─► one read-write transaction (strict durability):
//           fence closed ─► abort "closed" ─► shut, DiskClosed
//           fence gen ≠ ours ─► abort "stale" ─► catch up, DiskStale
//           else put ops, fence gen+1, journal gen+1, our mark, trim ─► commit ─► RAM, {gen}
//   heard {gen} / refresh ─► catch up: journal reaches back ─► read its keys; else read all
//
// Single-threaded: a disk belongs to the page's event loop; tabs are ordered by IndexedDB's
// read-write transactions and the fence generation.

import {
  DeviceFullError,
  DiskClosed,
  DiskStale,
  distinctKeys,
  isQuotaError,
  journalCost,
  owedOf,
  storesOf,
  type DiskKey,
  type DiskOp,
  type EngineDisk,
  type Owed,
} from "../../../../shared/src/engine/disk/contract";
import { CountedMap } from "../../../../shared/src/engine/disk/countedMap";
import { storedRow } from "../../../../shared/src/engine/disk/storedRow";
import { post, type ChannelFactory, type ChannelLike } from "./channel";
import { ended, isDeadTransaction, openForWriting, req, type IdbFactory } from "./idb";
import { catchUpIn, fenceIn, laidValue, readAllIn, type Caught } from "./idbRead";
import { FENCE, FENCE_KEY, fenceOf, JOURNAL, OWN_STORES, TABS, trimIn, writerName } from "./records";

/** Typing is told to the other tabs at most this often. */
export const EDITING_TOLD_MS = 500;
/** A writer's mark is rewritten at most this often. */
export const MARK_EVERY_MS = 5_000;
export const CATCH_UP_RETRY_MS = 1_000;
export const CATCH_UP_RETRY_MAX_MS = 30_000;

export interface IdbDiskOptions {
  factory: IdbFactory;
  /** The clock writers' marks and typing are dated by. */
  now: () => number;
  apps?: readonly string[];
  /** The factory of the database's channel ("tg-engine-disk:" and the name); none: no channel. */
  channel?: ChannelFactory;
  /** Where diagnostic lines go. */
  log?: (line: string) => void;
}

/** The channel a database's tabs talk over. */
export function diskChannelName(name: string): string {
  return "tg-engine-disk:" + name;
}

type Timer = ReturnType<typeof setTimeout>;

function later(ms: number, run: () => void): Timer {
  const timer = setTimeout(run, Math.max(0, ms));
  (timer as { unref?: () => void }).unref?.();
  return timer;
}

function tell<T extends unknown[]>(hook: ((...args: T) => void) | undefined, ...args: T): void {
  try {
    hook?.(...args);
  } catch {
    // Listener hooks never break the operation that calls them.
  }
}

type Store = Map<DiskKey, unknown>;

export class IdbDisk implements EngineDisk {
  readonly mem: Record<string, Store> = {};
  readonly stores: readonly string[];
  /** This writer's name in the marks. */
  readonly writer: string;
  onExternal?: (rowKeys: ReadonlySet<string>, pendMoved: boolean, outMoved: boolean) => void;
  onClosed?: () => void;
  onRoom?: (room: boolean) => void;
  onKick?: (urgent: boolean) => void;
  onEditing?: (at: number) => void;

  private db: IDBDatabase | undefined;
  private dropped = false;
  private reopening: Promise<IDBDatabase> | undefined;
  private channel: ChannelLike | undefined;
  private gen = 0;
  private epochN = 0;
  private basis = 0;
  private shut = false;
  private catching: Promise<void> | undefined;
  private catchAgain = false;
  private retryMs = 0;
  private retryTimer: Timer | undefined;
  private markAt = -Infinity;
  private markTimer: Timer | undefined;
  private trimTimer: Timer | undefined;
  private editingAt = -Infinity;

  private constructor(
    readonly name: string,
    private readonly options: IdbDiskOptions,
  ) {
    this.stores = storesOf(options.apps ?? []);
    for (const s of this.stores) this.mem[s] = s.startsWith("app:") ? new CountedMap() : new Map();
    this.writer = writerName(options.now());
  }

  /** Opens the database (adding missing stores) and reads every store whole; DiskClosed when fenced. */
  static async open(name: string, options: IdbDiskOptions): Promise<IdbDisk> {
    const disk = new IdbDisk(name, options);
    try {
      const db = await disk.connection();
      const tx = db.transaction([...disk.stores, FENCE], "readonly");
      const read = await readAllIn(tx, disk.stores);
      if (read.fence.closed === true) throw new DiskClosed();
      for (const [s, map] of read.maps) {
        const into = disk.mem[s] as Store;
        for (const [k, v] of map) into.set(k, v);
      }
      disk.gen = read.fence.gen;
    } catch (e) {
      disk.close();
      throw e;
    }
    disk.channel = options.channel?.(diskChannelName(name));
    if (disk.channel !== undefined) disk.channel.onmessage = (event) => disk.heard(event.data);
    await disk.markHeld(true);
    return disk;
  }

  get epoch(): number {
    return this.epochN;
  }
  get settled(): boolean {
    return this.basis === this.epochN;
  }
  settle(epoch: number): void {
    if (epoch > this.basis) this.basis = epoch;
  }
  get closed(): boolean {
    return this.shut;
  }

  // ---- the connection ----------------------------------------------------------------------

  /** The open connection, reopened when the browser closed it under us (one reopening at a time). */
  private connection(): Promise<IDBDatabase> {
    if (this.shut) return Promise.reject(new DiskClosed());
    if (this.db !== undefined && !this.dropped) return Promise.resolve(this.db);
    this.reopening ??= (async () => {
      try {
        const db = await openForWriting(this.options.factory, this.name, [...this.stores, ...OWN_STORES]);
        if (this.shut) {
          db.close();
          throw new DiskClosed();
        }
        this.attach(db);
        return db;
      } finally {
        this.reopening = undefined;
      }
    })();
    return this.reopening;
  }

  private attach(db: IDBDatabase): void {
    this.db = db;
    this.dropped = false;
    db.onclose = () => {
      if (this.db === db) this.dropped = true;
    };
    db.onversionchange = () => {
      // Another context deletes or upgrades the database: let it, and shut.
      db.close();
      if (this.db === db) this.shutDown(true);
    };
  }

  /** Whether the connection was closed under us (a transaction on it is refused). */
  private lost(db: IDBDatabase): boolean {
    if (this.dropped || this.db !== db) return true;
    try {
      db.transaction([FENCE], "readonly");
      return false;
    } catch {
      this.dropped = true;
      return true;
    }
  }

  /** A transaction on the connection; one refused as closed reopens once and tries again. */
  private async transaction(stores: readonly string[], mode: IDBTransactionMode): Promise<IDBTransaction> {
    let db = await this.connection();
    try {
      return db.transaction([...stores], mode, { durability: "strict" });
    } catch (e) {
      if ((e as { name?: unknown }).name !== "InvalidStateError") throw e;
      if (this.db === db) this.dropped = true;
      db = await this.connection();
      return db.transaction([...stores], mode, { durability: "strict" });
    }
  }

  // ---- writing -----------------------------------------------------------------------------

  async write(ops: readonly DiskOp[]): Promise<void> {
    if (ops.length === 0) return;
    if (this.shut) throw new DiskClosed();
    for (const op of ops) if (!this.stores.includes(op.s)) throw new Error("engine disk: no store " + op.s);
    if (!this.settled) throw new DiskStale();
    const keys = distinctKeys(ops.map((op) => [op.s, op.k] as const));
    const cost = journalCost(keys);
    const written = [...new Set(ops.map((op) => op.s))];
    let tx: IDBTransaction;
    try {
      tx = await this.transaction([...written, FENCE, JOURNAL, TABS], "readwrite");
    } catch (e) {
      if (this.shut) throw new DiskClosed();
      throw e;
    }
    if (this.shut) throw new DiskClosed();
    if (!this.settled) throw new DiskStale();
    const db = this.db as IDBDatabase;
    const end = ended(tx);
    const now = this.options.now();
    const from = this.gen;
    let outcome: "ok" | "closed" | "stale" = "ok";
    let seen = 0;
    let inside: unknown;
    let quietAt: number | undefined;
    try {
      const fence = fenceOf(await req(tx.objectStore(FENCE).get(FENCE_KEY)));
      if (fence.closed === true) {
        outcome = "closed";
        tx.abort();
      } else if (fence.gen !== from) {
        outcome = "stale";
        seen = fence.gen;
        tx.abort();
      } else {
        for (const op of ops) {
          const store = tx.objectStore(op.s);
          if (op.del === true) store.delete(op.k);
          else store.put(op.s === "rows" && typeof op.k === "string" ? storedRow(op.k, op.v) : op.v, op.k);
        }
        const gen = from + 1;
        const jb = (fence.jb ?? 0) + cost;
        tx.objectStore(FENCE).put({ gen, jb }, FENCE_KEY);
        tx.objectStore(JOURNAL).put({ keys, b: jb }, gen);
        tx.objectStore(TABS).put({ gen, at: now }, this.writer);
        quietAt = await trimIn(tx, this.writer, gen, now, jb, gen);
      }
    } catch (e) {
      inside = e;
      try {
        tx.abort();
      } catch {
        // Already finished.
      }
    }
    const result = await end;
    if (result.ok && outcome === "ok" && inside === undefined) {
      this.gen = from + 1;
      this.markAt = now;
      for (const op of ops) this.take(op.s, op.k, op.del === true ? undefined : op.v);
      post(this.channel, { gen: this.gen });
      if (quietAt !== undefined) this.trimAt(quietAt);
      tell(this.onRoom, true);
      return;
    }
    if (outcome === "closed") {
      this.shutDown(true);
      throw new DiskClosed();
    }
    if (outcome === "stale") {
      if (seen > this.gen) void this.catchUp();
      throw new DiskStale();
    }
    const error = inside !== undefined && !isDeadTransaction(inside) ? inside : (result.ok ? undefined : result.error) ?? inside;
    if (isQuotaError(error)) {
      tell(this.onRoom, false);
      throw new DeviceFullError(error);
    }
    if ((inside === undefined || isDeadTransaction(inside)) && this.lost(db)) {
      // The browser closed the connection under the write: say stale (try again) only when the
      // fence shows that nothing landed; a write that landed unheard is not written twice.
      if ((await this.fenceGen()) === from) throw new DiskStale();
    }
    throw error ?? new Error("engine disk: a transaction was aborted");
  }

  /** The fence's generation as the database holds it now (over a reopened connection if need be). */
  private async fenceGen(): Promise<number | undefined> {
    try {
      const tx = await this.transaction([FENCE], "readonly");
      return fenceOf(await req(tx.objectStore(FENCE).get(FENCE_KEY))).gen;
    } catch {
      return undefined;
    }
  }

  /** Lays a written value into RAM as a read of the database would give it. */
  private take(store: string, key: DiskKey, value: unknown): void {
    const map = this.mem[store];
    if (map === undefined) return;
    if (value === undefined) map.delete(key);
    else map.set(key, laidValue(store, key, value));
  }

  async readTexts(keys: readonly string[]): Promise<Map<string, string>> {
    const out = new Map<string, string>();
    if (keys.length === 0 || this.shut) return out;
    const tx = await this.transaction(["texts"], "readonly");
    const store = tx.objectStore("texts");
    const reads = keys.map((k) => req(store.get(k)));
    const values = await Promise.all(reads);
    values.forEach((v, i) => {
      if (typeof v === "string") out.set(keys[i] as string, v);
    });
    return out;
  }

  owes(): Owed {
    return owedOf((this.mem.pend as Store).values(), (this.mem.refused as Store).values());
  }

  // ---- hearing other tabs ------------------------------------------------------------------

  private heard(data: unknown): void {
    if (this.shut || typeof data !== "object" || data === null) return;
    const m = data as { gen?: unknown; kick?: unknown; urgent?: unknown; editing?: unknown };
    if (m.kick === true) tell(this.onKick, m.urgent === true);
    else if (typeof m.editing === "number") tell(this.onEditing, m.editing);
    else if (typeof m.gen === "number" && m.gen > this.gen) void this.catchUp();
  }

  kick(urgent: boolean): void {
    if (!this.shut) post(this.channel, { kick: true, urgent });
  }

  editing(at: number): void {
    if (this.shut) return;
    const now = this.options.now();
    if (now - this.editingAt < EDITING_TOLD_MS) return;
    this.editingAt = now;
    post(this.channel, { editing: at });
  }

  /** Looks whether another writer wrote, and takes it in. */
  refresh(): Promise<void> {
    return this.catchUp();
  }

  /** Catches up, one at a time; a request while one runs makes it run once more. */
  private catchUp(): Promise<void> {
    if (this.catching !== undefined) {
      this.catchAgain = true;
      return this.catching;
    }
    this.catching = (async () => {
      try {
        do {
          this.catchAgain = false;
          await this.catchUpOnce();
        } while (this.catchAgain && !this.shut);
      } finally {
        this.catching = undefined;
      }
    })();
    return this.catching;
  }

  private async catchUpOnce(): Promise<void> {
    if (this.shut) return;
    const from = this.gen;
    let caught: Caught;
    try {
      const tx = await this.transaction([...this.stores, FENCE, JOURNAL], "readonly");
      caught = await catchUpIn(tx, this.stores, from, this.mem);
    } catch (e) {
      if (this.shut || e instanceof DiskClosed) return;
      this.retryMs = this.retryMs === 0 ? CATCH_UP_RETRY_MS : Math.min(this.retryMs * 2, CATCH_UP_RETRY_MAX_MS);
      (this.options.log ?? console.warn)(`[engine] Could not read another tab's changes to ${this.name}; trying again in ${this.retryMs} ms`);
      clearTimeout(this.retryTimer);
      this.retryTimer = later(this.retryMs, () => {
        this.retryTimer = undefined;
        void this.catchUp();
      });
      return;
    }
    this.retryMs = 0;
    if (this.shut) return;
    if (caught.closed) {
      this.shutDown(true);
      return;
    }
    if (caught.gen === from) return;
    if (this.gen !== from) {
      // This tab wrote meanwhile: what was read may be older than RAM; read again.
      this.catchAgain = true;
      return;
    }
    caught.lay();
    this.gen = caught.gen;
    this.epochN++;
    tell(this.onExternal, caught.rowKeys, caught.pendMoved, caught.outMoved);
    void this.markHeld();
  }

  // ---- writers' marks and trimming ---------------------------------------------------------

  /** Notes what this writer heard (at most every 5 s) and trims the journal below the writers' floor. */
  private async markHeld(force = false): Promise<void> {
    if (this.shut) return;
    const now = this.options.now();
    const wait = this.markAt + MARK_EVERY_MS - now;
    if (!force && wait > 0) {
      this.markTimer ??= later(wait, () => {
        this.markTimer = undefined;
        void this.markHeld();
      });
      return;
    }
    this.markAt = now;
    try {
      const tx = await this.transaction([TABS, JOURNAL], "readwrite");
      const end = ended(tx);
      tx.objectStore(TABS).put({ gen: this.gen, at: now }, this.writer);
      const quietAt = await trimIn(tx, this.writer, this.gen, now);
      if ((await end).ok && quietAt !== undefined) this.trimAt(quietAt);
    } catch {
      // A mark is a courtesy to other writers; without it they keep more journal.
    }
  }

  /** Trims again when a writer behind this one turns quiet. */
  private trimAt(at: number): void {
    if (this.trimTimer !== undefined) return;
    this.trimTimer = later(at - this.options.now(), () => {
      this.trimTimer = undefined;
      void this.markHeld(true);
    });
  }

  // ---- fencing and closing -----------------------------------------------------------------

  async fence(allow: (owed: Owed) => boolean): Promise<Owed & { closed: boolean }> {
    if (this.shut) return { pending: [], refused: [], closed: true };
    const tx = await this.transaction(["pend", "refused", FENCE], "readwrite");
    const answer = await fenceIn(tx, allow);
    if (answer.closed) {
      post(this.channel, { gen: answer.gen });
      this.shutDown(true);
    }
    return { pending: answer.pending, refused: answer.refused, closed: answer.closed };
  }

  /** Shuts the disk; `fromOutside` when it closed under the host, which calls onClosed once. */
  private shutDown(fromOutside: boolean): void {
    if (this.shut) return;
    this.shut = true;
    for (const timer of [this.retryTimer, this.markTimer, this.trimTimer]) clearTimeout(timer);
    this.retryTimer = this.markTimer = this.trimTimer = undefined;
    const db = this.db;
    const channel = this.channel;
    this.channel = undefined;
    channel?.close();
    if (db !== undefined && !this.dropped) {
      try {
        // Best effort: a writer gone holds the journal back no more.
        const tx = db.transaction([TABS], "readwrite");
        tx.objectStore(TABS).delete(this.writer);
      } catch {
        // The connection is already going.
      }
      db.close();
    }
    this.db = undefined;
    if (fromOutside) tell(this.onClosed);
  }

  close(): void {
    this.shutDown(false);
  }
}
