// The SQL the SQLite engine disk speaks: store table names, the key columns, the schema, the
// settings, the fence record and the small helpers every transaction uses. Only fixed texts,
// encoded table names and checked whole numbers ever reach SQL text; every value is bound.
//
// Single-threaded: a port belongs to the thread that opened it.

import { storedRow } from "../../../../shared/src/engine/disk/storedRow";
import { decode, encode } from "./codec";
import type { SqlitePort, SqlRow } from "./helperSqlite";

export const SQLITE_BUSY = 5;
export const SQLITE_FULL = 13;
export const BUSY_TIMEOUT_MS = 5_000;

/** The primary SQLite code of an error (its `errcode` AND 255), when it has one. */
export function sqliteCode(error: unknown): number | undefined {
  if (typeof error !== "object" || error === null) return undefined;
  const code = (error as { errcode?: unknown }).errcode;
  return typeof code === "number" && Number.isInteger(code) ? code & 255 : undefined;
}

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
const PLAIN_NAME = /^[a-z0-9_:-]*$/;

/** The table of a store, quoted for SQL: "s:" + a plain name, else "x:" + the hex of its UTF-8. */
export function tableOf(store: string): string {
  if (LONE_SURROGATE.test(store)) {
    throw new Error("engine disk: a store name SQLite cannot hold exactly: " + JSON.stringify(store));
  }
  if (PLAIN_NAME.test(store)) return `"s:${store}"`;
  let hex = "";
  for (const byte of new TextEncoder().encode(store)) hex += byte.toString(16).padStart(2, "0");
  return `"x:${hex}"`;
}

/** Whether a key can be stored and read back exactly. */
export function checkKey(store: string, key: unknown): void {
  const ok = (typeof key === "number" && Number.isFinite(key)) || (typeof key === "string" && !LONE_SURROGATE.test(key));
  if (!ok) throw new Error(`engine disk: a key SQLite cannot hold exactly: ${store} ${JSON.stringify(key) ?? String(key)}`);
}

/** The key column and, beside it, the key's bytes when it is a text holding NUL. */
export const KEY_COLUMNS = "k, CASE WHEN typeof(k) = 'text' AND instr(CAST(k AS BLOB), x'00') > 0 THEN CAST(k AS BLOB) END AS kb";

const STRICT_UTF8 = new TextDecoder("utf-8", { fatal: true });

/** A key as read through KEY_COLUMNS. */
export function keyOf(row: SqlRow): string | number {
  if (row.kb instanceof Uint8Array) {
    try {
      return STRICT_UTF8.decode(row.kb);
    } catch (e) {
      throw new Error("engine disk: a stored key that is not UTF-8", { cause: e });
    }
  }
  const k = row.k;
  if (typeof k === "string" || typeof k === "number") return k;
  throw new Error("engine disk: a stored key that is neither a number nor a text");
}

export function decodeRow(row: SqlRow): unknown {
  return decode(Number(row.t), row.v);
}

/** The value in its stored form, encoded (rows through their stored form). */
export function encodeValue(store: string, key: string | number, value: unknown): { t: number; d: string | null } {
  const stored = store === "rows" && typeof key === "string" ? storedRow(key, value) : value;
  return encode(stored);
}

export function storeTable(store: string): string {
  return `CREATE TABLE IF NOT EXISTS ${tableOf(store)} (k PRIMARY KEY NOT NULL, t INTEGER NOT NULL, v) WITHOUT ROWID`;
}

const OWN_TABLES = [
  "CREATE TABLE IF NOT EXISTS _disk (k TEXT PRIMARY KEY, v TEXT NOT NULL) WITHOUT ROWID",
  "CREATE TABLE IF NOT EXISTS _journal (gen INTEGER PRIMARY KEY, keys TEXT NOT NULL, b INTEGER NOT NULL)",
  "CREATE TABLE IF NOT EXISTS _tabs (tab TEXT PRIMARY KEY, gen INTEGER NOT NULL, at INTEGER NOT NULL) WITHOUT ROWID",
];

/** Rolls back when a transaction is open; a failing rollback is ignored. */
export function rollBack(port: SqlitePort): void {
  try {
    if (port.inTransaction()) port.exec("ROLLBACK");
  } catch {
    // The first failure is the one worth telling.
  }
}

/** Runs `body` inside BEGIN (or BEGIN IMMEDIATE) ... COMMIT; a failure rolls back and is thrown. */
export function inTransaction<T>(port: SqlitePort, begin: "BEGIN" | "BEGIN IMMEDIATE", body: () => T): T {
  try {
    port.exec(begin);
    const out = body();
    port.exec("COMMIT");
    return out;
  } catch (e) {
    rollBack(port);
    throw e;
  }
}

/** The disk's own tables and every store's table, made when missing. */
export function makeSchema(port: SqlitePort, stores: readonly string[]): void {
  inTransaction(port, "BEGIN IMMEDIATE", () => {
    for (const sql of OWN_TABLES) port.exec(sql);
    for (const store of stores) port.exec(storeTable(store));
  });
}

export function makeDiskTable(port: SqlitePort): void {
  port.exec(OWN_TABLES[0] as string);
}

/** How hard each commit is pushed to the disk: "full" syncs every commit, "normal" at checkpoints. */
export type Durability = "full" | "normal";

/**
 * Switches the file to write-ahead logging; answers the journal mode SQLite reports. The switch
 * of a file still in rollback mode is a write that starts as a read, and SQLite answers "busy" at
 * once, without the busy timeout, when another connection holds the write lock meanwhile: above
 * all when another process opens the same new file at the same moment and switches it first.
 * That writer is waited out through BEGIN IMMEDIATE, which does wait, and the switch is tried
 * again (it then finds the file switched), for at most the busy timeout in all.
 */
function switchToWal(port: SqlitePort, busyTimeoutMs: number): unknown {
  const until = Date.now() + busyTimeoutMs;
  for (;;) {
    try {
      return port.all("PRAGMA journal_mode=WAL")[0]?.journal_mode;
    } catch (e) {
      if (sqliteCode(e) !== SQLITE_BUSY || Date.now() >= until) throw e;
    }
    inTransaction(port, "BEGIN IMMEDIATE", () => undefined);
  }
}

/** Refuses a durability other than "full" or "normal": any other word (even "FULL") would turn syncing off. */
export function checkDurability(durability: unknown): asserts durability is Durability {
  if (durability !== "full" && durability !== "normal") {
    throw new Error(`sqlite disk: the durability is "full" or "normal", not ${JSON.stringify(durability) ?? String(durability)}`);
  }
}

/** The busy timeout, write-ahead logging and the sync level. */
export function setPragmas(port: SqlitePort, durability: Durability, busyTimeoutMs: number): void {
  checkDurability(durability);
  if (!Number.isSafeInteger(busyTimeoutMs) || busyTimeoutMs < 0) {
    throw new Error(`sqlite disk: the busy timeout must be a whole number of milliseconds, not ${busyTimeoutMs}`);
  }
  port.exec(`PRAGMA busy_timeout=${busyTimeoutMs}`);
  const mode = switchToWal(port, busyTimeoutMs);
  if (mode !== "wal") throw new Error(`sqlite disk: journal_mode is ${String(mode)}, not wal`);
  port.exec(`PRAGMA synchronous=${durability === "full" ? "FULL" : "NORMAL"}`);
  const on = durability === "full" ? "ON" : "OFF";
  port.exec(`PRAGMA fullfsync=${on}; PRAGMA checkpoint_fullfsync=${on}`);
}

export interface FenceRecord {
  gen: number;
  jb?: number;
  closed?: boolean;
}

export function readFence(port: SqlitePort): FenceRecord {
  const row = port.all("SELECT v FROM _disk WHERE k = 'fence'")[0];
  if (row === undefined) return { gen: 0 };
  let parsed: FenceRecord;
  try {
    parsed = JSON.parse(String(row.v)) as FenceRecord;
  } catch {
    parsed = { gen: NaN };
  }
  if (typeof parsed !== "object" || parsed === null || !Number.isSafeInteger(parsed.gen)) {
    throw new Error("sqlite disk: the fence record is damaged: " + String(row.v));
  }
  return parsed;
}

export function writeFence(port: SqlitePort, fence: FenceRecord): void {
  port.run("INSERT OR REPLACE INTO _disk(k, v) VALUES('fence', ?)", [JSON.stringify(fence)]);
}

export function dataVersion(port: SqlitePort): number {
  const v = port.all("PRAGMA data_version")[0]?.data_version;
  return typeof v === "number" ? v : -1;
}

/** The tables the file holds. */
export function tablesOf(port: SqlitePort): Set<string> {
  return new Set(port.all("SELECT name FROM sqlite_master WHERE type='table'").map((r) => String(r.name)));
}

/** A table name as sqlite_master spells it (without the quotes). */
export function bareTable(store: string): string {
  return tableOf(store).slice(1, -1);
}

