// An open SQLite engine disk: one shelf in one SQLite file, its stores in RAM as maps, writes
// under the fence generation with a journal of written keys, catching up on other writers by
// the journal or by a whole read, and fencing. SQLite is reached only through a port of the
// `helperSqlite` shape.
//
// Single-threaded: a disk belongs to the thread that owns its engine; other processes are
// ordered by SQLite's write lock and the fence generation.

import {
  DeviceFullError,
  DiskClosed,
  DiskStale,
  distinctKeys,
  isQuotaError,
  JOURNAL_MAX_BYTES,
  journalCost,
  owedOf,
  rowKeyOfText,
  storesOf,
  TAB_QUIET_MS,
  type DiskKey,
  type DiskOp,
  type EngineDisk,
  type Owed,
} from "../../../../shared/src/engine/disk/contract";
import { CountedMap } from "../../../../shared/src/engine/disk/countedMap";
import { rowOfStored } from "../../../../shared/src/engine/disk/storedRow";
import { ON_DISK } from "../../../../shared/src/engine/words";
import { holdFile } from "./fileHolds";
import type { SqliteHost, SqlitePort, SqlRow } from "./helperSqlite";
import {
  BUSY_TIMEOUT_MS,
  checkDurability,
  checkKey,
  dataVersion,
  decodeRow,
  encodeValue,
  inTransaction,
  KEY_COLUMNS,
  keyOf,
  makeSchema,
  readFence,
  rollBack,
  setPragmas,
  SQLITE_BUSY,
  SQLITE_FULL,
  sqliteCode,
  tableOf,
  writeFence,
  type Durability,
} from "./sqlTables";

export const IN_CHUNK = 500;
export const CATCH_UP_RETRY_MS = 100;
export const CATCH_UP_RETRY_MAX_MS = 5_000;
const BUSY_WAIT_MAX_MS = 50;

export interface SqliteDiskOptions {
  apps?: readonly string[];
  wordsInRam?: boolean;
  durability?: Durability;
  busyTimeoutMs?: number;
  poll?: number;
  /** The clock writers' marks are dated by (ms since 1970). */
  now?: () => number;
}

type Timer = ReturnType<typeof setTimeout>;

function unrefd(timer: Timer): Timer {
  (timer as { unref?: () => void }).unref?.();
  return timer;
}

const sleep = (ms: number): Promise<void> => new Promise((done) => setTimeout(done, ms));

/** Tries `attempt`, waiting out a busy database with random doubling sleeps until `owner` closes. */
export async function untilFree<T>(owner: { readonly closed: boolean }, attempt: () => T): Promise<T> {
  let wait = 1;
  for (;;) {
    try {
      return attempt();
    } catch (e) {
      if (sqliteCode(e) !== SQLITE_BUSY || owner.closed) throw e;
    }
    await sleep(Math.random() * wait);
    wait = Math.min(wait * 2, BUSY_WAIT_MAX_MS);
  }
}

/** A full device (code 13, or the system's quota words) as DeviceFullError; others as they are. */
export function roomError(e: unknown): unknown {
  return sqliteCode(e) === SQLITE_FULL || isQuotaError(e) ? new DeviceFullError(e) : e;
}

function writerName(now: number): string {
  return now.toString(36) + "-" + Math.random().toString(36).slice(2, 10);
}

type Store = Map<DiskKey, unknown>;

export class OpenSqliteDisk implements EngineDisk {
  readonly mem: Record<string, Store> = {};
  readonly stores: readonly string[];
  onExternal?: (rowKeys: ReadonlySet<string>, pendMoved: boolean, outMoved: boolean) => void;
  onClosed?: () => void;
  onRoom?: (room: boolean) => void;
  onKick?: (urgent: boolean) => void;
  onEditing?: (at: number) => void;
  /** The file hold's release, set by whoever opened the disk over a host. */
  release: (() => void) | undefined;
  private gen = 0;
  private epochN = 0;
  private basis = 0;
  private dataVersionN = -1;
  private closedHere = false;
  private readonly tab: string;
  private readonly wordsInRam: boolean;
  private readonly now: () => number;
  private pollTimer: ReturnType<typeof setInterval> | undefined;
  private retryTimer: Timer | undefined;
  private retryWait = CATCH_UP_RETRY_MS;

  /** A disk over `host.open(path)`, holding the file in this process until it closes. */
  static open(host: SqliteHost, path: string, options: SqliteDiskOptions = {}): OpenSqliteDisk {
    checkDurability(options.durability ?? "full"); // before the file is made
    const port = host.open(path);
    const disk = new OpenSqliteDisk(port, options);
    disk.release = holdFile(host, path, () => disk.shut());
    return disk;
  }

  constructor(
    private readonly port: SqlitePort,
    options: SqliteDiskOptions = {},
  ) {
    this.stores = storesOf(options.apps ?? []);
    for (const s of this.stores) this.mem[s] = s.startsWith("app:") ? new CountedMap() : new Map();
    this.wordsInRam = options.wordsInRam ?? true;
    this.now = options.now ?? Date.now;
    this.tab = writerName(this.now());
    try {
      setPragmas(port, options.durability ?? "full", options.busyTimeoutMs ?? BUSY_TIMEOUT_MS);
      makeSchema(port, this.stores);
      this.readAll(true);
      this.mark();
    } catch (e) {
      this.closedHere = true;
      try {
        port.close();
      } catch {
        // The open's own failure is the one worth telling.
      }
      throw e;
    }
    const poll = options.poll;
    if (poll !== undefined && poll > 0) {
      this.pollTimer = setInterval(() => this.refreshNow(), poll);
      (this.pollTimer as { unref?: () => void }).unref?.();
    }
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
    return this.closedHere;
  }

  /** The durable settings as SQLite reports them. */
  durableSettings(): { journal_mode: unknown; synchronous: unknown; fullfsync: unknown; checkpoint_fullfsync: unknown } {
    const first = (name: string): unknown => {
      const row = this.port.all(`PRAGMA ${name}`)[0];
      return row === undefined ? undefined : Object.values(row)[0];
    };
    return {
      journal_mode: first("journal_mode"),
      synchronous: first("synchronous"),
      fullfsync: first("fullfsync"),
      checkpoint_fullfsync: first("checkpoint_fullfsync"),
    };
  }

  async write(ops: readonly DiskOp[]): Promise<void> {
    await untilFree(this, () => this.writeNow(ops));
  }

  /** The write, one try. */
  writeNow(ops: readonly DiskOp[]): void {
    if (ops.length === 0) return;
    if (this.closedHere) throw new DiskClosed();
    if (!this.settled) throw new DiskStale();
    for (const op of ops) {
      if (!this.stores.includes(op.s)) throw new Error("engine disk: no store " + op.s);
      checkKey(op.s, op.k);
    }
    // Every value encoded before the file is touched: a refusal writes nothing.
    const encoded = ops.map((op) => (op.del === true ? undefined : encodeValue(op.s, op.k, op.v)));
    const port = this.port;
    let gen = 0;
    let version = -1;
    try {
      port.exec("BEGIN IMMEDIATE");
      const fence = readFence(port);
      if (fence.closed === true) {
        rollBack(port);
        this.shut();
        throw new DiskClosed();
      }
      if (fence.gen !== this.gen) {
        rollBack(port);
        if (fence.gen > this.gen) this.catchUpOrRetry();
        throw new DiskStale();
      }
      ops.forEach((op, i) => {
        const table = tableOf(op.s);
        const value = encoded[i];
        if (value === undefined) port.run(`DELETE FROM ${table} WHERE k = ?`, [op.k]);
        else port.run(`INSERT OR REPLACE INTO ${table}(k, t, v) VALUES(?, ?, ?)`, [op.k, value.t, value.d]);
      });
      const keys = distinctKeys(ops.map((op) => [op.s, op.k] as const));
      gen = this.gen + 1;
      const jb = (fence.jb ?? 0) + journalCost(keys);
      const now = this.now();
      writeFence(port, { gen, jb });
      port.run("INSERT OR REPLACE INTO _journal(gen, keys, b) VALUES(?, ?, ?)", [gen, JSON.stringify(keys), jb]);
      port.run("INSERT OR REPLACE INTO _tabs(tab, gen, at) VALUES(?, ?, ?)", [this.tab, gen, now]);
      this.trim(gen, jb, now);
      version = dataVersion(port);
      port.exec("COMMIT");
    } catch (e) {
      if (e instanceof DiskClosed || e instanceof DiskStale) throw e;
      rollBack(port);
      // Whether the commit landed is not known here: the next refresh reads the fence again.
      this.dataVersionN = -1;
      const error = roomError(e);
      if (error instanceof DeviceFullError) this.tellRoom(false);
      throw error;
    }
    this.gen = gen;
    ops.forEach((op, i) => this.take(op.s, op.k, encoded[i]));
    this.dataVersionN = version;
    this.tellRoom(true);
  }

  private tellRoom(room: boolean): void {
    try {
      this.onRoom?.(room);
    } catch {
      // Listener hooks never break the operation that calls them.
    }
  }

  /** Lays a written value into RAM as a read of the file would give it. */
  private take(store: string, key: DiskKey, value: { t: number; d: string | null } | undefined): void {
    const map = this.mem[store];
    if (map === undefined) return;
    if (value === undefined) map.delete(key);
    else if (store === "texts" && !this.wordsInRam) map.set(key, ON_DISK);
    else map.set(key, this.stored(store, key, { t: value.t, v: value.d }));
  }

  private trim(gen: number, jb: number, now: number): void {
    const port = this.port;
    let floor = gen;
    for (const row of port.all("SELECT tab, gen, at FROM _tabs WHERE tab <> ?", [this.tab])) {
      if (now - Number(row.at) >= TAB_QUIET_MS) port.run("DELETE FROM _tabs WHERE tab = ?", [row.tab as string]);
      else floor = Math.min(floor, Number(row.gen));
    }
    port.run("DELETE FROM _journal WHERE gen <= ?", [floor]);
    if (jb > JOURNAL_MAX_BYTES) port.run("DELETE FROM _journal WHERE b <= ? AND gen < ?", [jb - JOURNAL_MAX_BYTES, gen]);
  }

  private mark(): void {
    try {
      this.port.run("INSERT OR REPLACE INTO _tabs(tab, gen, at) VALUES(?, ?, ?)", [this.tab, this.gen, this.now()]);
    } catch {
      // A mark is a courtesy to other writers; without it they keep more journal.
    }
  }

  async readTexts(keys: readonly string[]): Promise<Map<string, string>> {
    return this.readTextsNow(keys);
  }

  readTextsNow(keys: readonly string[]): Map<string, string> {
    const out = new Map<string, string>();
    if (keys.length === 0 || this.closedHere) return out;
    const table = tableOf("texts");
    inTransaction(this.port, "BEGIN", () => {
      for (let at = 0; at < keys.length; at += IN_CHUNK) {
        const chunk = keys.slice(at, at + IN_CHUNK);
        const marks = chunk.map(() => "?").join(",");
        for (const row of this.port.all(`SELECT ${KEY_COLUMNS}, t, v FROM ${table} WHERE k IN (${marks})`, chunk)) {
          const key = keyOf(row);
          const value = decodeRow(row);
          if (typeof key === "string" && typeof value === "string") out.set(key, value);
        }
      }
    });
    return out;
  }

  owes(): Owed {
    return owedOf((this.mem.pend as Store).values(), (this.mem.refused as Store).values());
  }

  async refresh(): Promise<void> {
    this.refreshNow();
  }

  /** Hears other writers: one pragma when nothing changed, else the journal or a whole read. */
  refreshNow(): void {
    if (this.closedHere) return;
    let version: number;
    let fence;
    try {
      version = dataVersion(this.port);
      if (version === this.dataVersionN) return;
      fence = inTransaction(this.port, "BEGIN", () => readFence(this.port));
    } catch (e) {
      this.retryLater(e);
      return;
    }
    if (fence.closed === true) {
      this.shut();
      return;
    }
    if (fence.gen !== this.gen && !this.catchUpOrRetry()) return;
    this.dataVersionN = version;
    this.retryWait = CATCH_UP_RETRY_MS;
  }

  private retryLater(error: unknown): void {
    if (this.closedHere) return;
    this.dataVersionN = -1;
    console.error(`sqlite disk: could not read another writer's changes; reading again in ${this.retryWait} ms.`, error);
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.retryTimer = unrefd(
      setTimeout(() => {
        this.retryTimer = undefined;
        this.refreshNow();
      }, this.retryWait),
    );
    this.retryWait = Math.min(this.retryWait * 2, CATCH_UP_RETRY_MAX_MS);
  }

  private catchUp(): void {
    let done: boolean | "closed" = false;
    try {
      done = this.readSince();
    } catch {
      done = false;
    }
    if (done === "closed") return this.shut();
    if (done === false) this.readAll(false);
    this.mark();
  }

  /** Catches up; answers false when it could not (a retry is then scheduled). */
  private catchUpOrRetry(): boolean {
    try {
      this.catchUp();
      return true;
    } catch (e) {
      this.retryLater(e);
      return false;
    }
  }

  private readSince(): boolean | "closed" {
    if (this.closedHere) return true;
    const port = this.port;
    const read = inTransaction(port, "BEGIN", () => {
      const fence = readFence(port);
      if (fence.closed === true) return "closed" as const;
      if (fence.gen === this.gen) return "none" as const;
      if (fence.gen < this.gen) return false;
      const entries = port.all("SELECT gen, keys FROM _journal WHERE gen > ? AND gen <= ? ORDER BY gen", [this.gen, fence.gen]);
      if (entries.length < fence.gen - this.gen) return false;
      const byStore = new Map<string, Set<DiskKey>>();
      for (const entry of entries) {
        for (const [s, k] of JSON.parse(String(entry.keys)) as [string, DiskKey][]) {
          if (!this.stores.includes(s)) continue;
          let keys = byStore.get(s);
          if (keys === undefined) byStore.set(s, (keys = new Set()));
          keys.add(k);
        }
      }
      const found: [string, DiskKey, unknown][] = [];
      for (const [s, keys] of byStore) {
        const table = tableOf(s);
        for (const k of keys) {
          if (s === "texts" && !this.wordsInRam) {
            const there = port.all(`SELECT 1 AS x FROM ${table} WHERE k = ?`, [k]).length > 0;
            found.push([s, k, there ? ON_DISK : undefined]);
            continue;
          }
          const row = port.all(`SELECT t, v FROM ${table} WHERE k = ?`, [k])[0];
          found.push([s, k, row === undefined ? undefined : this.stored(s, k, row)]);
        }
      }
      return { gen: fence.gen, found };
    });
    if (read === "closed") return "closed";
    if (read === "none") return true;
    if (read === false) return false;
    const rowKeys = new Set<string>();
    let pendMoved = false;
    let outMoved = false;
    for (const [s, k, value] of read.found) {
      const map = this.mem[s] as Store;
      if (value === undefined) map.delete(k);
      else map.set(k, value);
      if (s === "rows") rowKeys.add(String(k));
      else if (s === "texts") rowKeys.add(rowKeyOfText(String(k)));
      else if (s === "pend") pendMoved = true;
      else if (s === "meta" && k === "out") outMoved = true;
    }
    this.gen = read.gen;
    this.epochN++;
    this.tellExternal(rowKeys, pendMoved, outMoved);
    return true;
  }

  private stored(store: string, key: DiskKey, row: SqlRow): unknown {
    const value = decodeRow(row);
    return store === "rows" && typeof key === "string" ? rowOfStored(key, value) : value;
  }

  private readAll(first: boolean): void {
    if (!first && this.closedHere) return;
    const port = this.port;
    const read = inTransaction(port, "BEGIN", () => {
      const fresh = new Map<string, Map<DiskKey, unknown>>();
      for (const s of this.stores) {
        const map = new Map<DiskKey, unknown>();
        const table = tableOf(s);
        if (s === "texts" && !this.wordsInRam) {
          for (const row of port.all(`SELECT ${KEY_COLUMNS} FROM ${table} ORDER BY k`)) map.set(keyOf(row), ON_DISK);
        } else {
          for (const row of port.all(`SELECT ${KEY_COLUMNS}, t, v FROM ${table} ORDER BY k`)) {
            const k = keyOf(row);
            map.set(k, this.stored(s, k, row));
          }
        }
        fresh.set(s, map);
      }
      return { fresh, fence: readFence(port), version: dataVersion(port) };
    });
    if (read.fence.closed === true) {
      if (first) throw new DiskClosed();
      return this.shut();
    }
    const rowKeys = new Set<string>();
    let pendMoved = false;
    let outMoved = false;
    for (const s of this.stores) {
      const map = this.mem[s] as Store;
      const fresh = read.fresh.get(s) as Map<DiskKey, unknown>;
      if (!first) {
        const moved = (k: DiskKey): void => {
          if (s === "rows") rowKeys.add(String(k));
          else if (s === "texts") rowKeys.add(rowKeyOfText(String(k)));
          else if (s === "pend") pendMoved = true;
          else if (s === "meta" && k === "out") outMoved = true;
        };
        for (const [k, v] of fresh) if (!map.has(k) || (s !== "texts" && !alike(map.get(k), v))) moved(k);
        for (const k of map.keys()) if (!fresh.has(k)) moved(k);
      }
      // The same map objects, refilled: the engine's live view holds them.
      map.clear();
      for (const [k, v] of fresh) map.set(k, v);
    }
    this.gen = read.fence.gen;
    this.dataVersionN = read.version;
    if (!first) {
      this.epochN++;
      this.tellExternal(rowKeys, pendMoved, outMoved);
    }
  }

  private tellExternal(rowKeys: Set<string>, pendMoved: boolean, outMoved: boolean): void {
    try {
      this.onExternal?.(rowKeys, pendMoved, outMoved);
    } catch {
      // Listener hooks never break the operation that calls them.
    }
  }

  async fence(allow: (owed: Owed) => boolean): Promise<Owed & { closed: boolean }> {
    return untilFree(this, () => this.fenceNow(allow));
  }

  fenceNow(allow: (owed: Owed) => boolean): Owed & { closed: boolean } {
    const none = { pending: [], refused: [], closed: true };
    if (this.closedHere) return none;
    const port = this.port;
    const answer = inTransaction(port, "BEGIN IMMEDIATE", () => {
      const fence = readFence(port);
      if (fence.closed === true) return none;
      const values = (s: string): unknown[] => port.all(`SELECT t, v FROM ${tableOf(s)}`).map((row) => decodeRow(row));
      const owed = owedOf(values("pend"), values("refused"));
      const closed = allow(owed) === true;
      if (closed) writeFence(port, { ...fence, gen: fence.gen + 1, closed: true });
      return { ...owed, closed };
    });
    if (answer.closed) this.shut();
    return answer;
  }

  close(): void {
    if (this.pollTimer !== undefined) clearInterval(this.pollTimer);
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.pollTimer = undefined;
    this.retryTimer = undefined;
    if (!this.closedHere) {
      try {
        this.port.run("DELETE FROM _tabs WHERE tab = ?", [this.tab]);
      } catch {
        // Another writer drops a quiet mark after ten minutes.
      }
      rollBack(this.port);
      this.port.close();
    }
    this.closedHere = true;
    const release = this.release;
    this.release = undefined;
    release?.();
  }

  /** Closes an open disk and tells `onClosed`; nothing on a closed one. */
  shut(): void {
    if (this.closedHere) return;
    this.close();
    try {
      this.onClosed?.();
    } catch {
      // Listener hooks never break the operation that calls them.
    }
  }

  kick(): void {}
  editing(): void {}
}

/** Two values alike when the same or when they encode alike; a failed encoding differs. */
function alike(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  try {
    const x = encodeValue("", "", a);
    const y = encodeValue("", "", b);
    return x.t === y.t && x.d === y.d;
  } catch {
    return false;
  }
}
