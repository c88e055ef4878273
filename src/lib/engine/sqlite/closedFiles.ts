// Operations on a SQLite disk file without an engine on it: what it owes, whether it booted,
// its file rows, fencing and unfencing, its standing, adopting a handed-over copy and removal.
// Each opens a connection of its own and closes it at the end.
//
// Single-threaded: everything runs on the runtime's one thread; other processes are ordered by
// SQLite's write lock and the fence generation.

import {
  distinctKeys,
  journalCost,
  owedOf,
  storesOf,
  type AdoptAnswer,
  type Carried,
  type DiskKey,
  type Meta,
  type Owed,
  type Pend,
} from "../../../../shared/src/engine/disk/contract";
import type { JsonMap } from "../../../../shared/src/engine/model";
import { joinQueue } from "../../../../shared/src/engine/disk/joinQueue";
import { rowOfStored } from "../../../../shared/src/engine/disk/storedRow";
import { holdFile, isHeld, letGoOf } from "./fileHolds";
import type { SqliteHost, SqlitePort } from "./helperSqlite";
import { roomError, untilFree } from "./openDisk";
import {
  bareTable,
  BUSY_TIMEOUT_MS,
  decodeRow,
  encodeValue,
  inTransaction,
  KEY_COLUMNS,
  keyOf,
  makeDiskTable,
  makeSchema,
  readFence,
  rollBack,
  setPragmas,
  tableOf,
  tablesOf,
  writeFence,
} from "./sqlTables";

/** Runs `read` over a connection of its own in one read transaction; closes it at the end. */
function reading<T>(host: SqliteHost, path: string, read: (port: SqlitePort, tables: Set<string>) => T): T {
  const port = host.open(path);
  try {
    port.exec(`PRAGMA busy_timeout=${BUSY_TIMEOUT_MS}`);
    return inTransaction(port, "BEGIN", () => read(port, tablesOf(port)));
  } finally {
    port.close();
  }
}

function values(port: SqlitePort, tables: Set<string>, store: string): unknown[] {
  if (!tables.has(bareTable(store))) return [];
  return port.all(`SELECT t, v FROM ${tableOf(store)}`).map((row) => decodeRow(row));
}

function fenced(port: SqlitePort, tables: Set<string>): boolean {
  return tables.has("_disk") && readFence(port).closed === true;
}

/** The owed changes of a file; nothing when there is no file or it is fenced. */
export function owingFile(host: SqliteHost, path: string): Owed | undefined {
  if (!host.exists(path)) return undefined;
  return reading(host, path, (port, tables) => {
    if (fenced(port, tables)) return undefined;
    return owedOf(values(port, tables, "pend"), values(port, tables, "refused"));
  });
}

/** Whether the file's meta record says the engine booted. */
export function bootedFile(host: SqliteHost, path: string): boolean {
  if (!host.exists(path)) return false;
  return reading(host, path, (port, tables) => {
    if (!tables.has(bareTable("meta")) || fenced(port, tables)) return false;
    const row = port.all(`SELECT t, v FROM ${tableOf("meta")} WHERE k = 'meta'`)[0];
    const meta = row === undefined ? undefined : (decodeRow(row) as Partial<Meta> | undefined);
    return meta?.booted === true;
  });
}

export interface FileRows {
  rows: unknown[];
  owed: unknown[];
  held: unknown[];
}

/** The file rows, the arguments of every owed change and of the changes holding files. */
export function filesOf(host: SqliteHost, path: string): FileRows {
  if (!host.exists(path)) return { rows: [], owed: [], held: [] };
  return reading(host, path, (port, tables) => {
    const rows: unknown[] = [];
    if (tables.has(bareTable("rows"))) {
      const sql = `SELECT ${KEY_COLUMNS}, t, v FROM ${tableOf("rows")} WHERE k >= ? AND k < ? ORDER BY k`;
      for (const row of port.all(sql, ["file\u0000", "file\u0001"])) {
        const key = keyOf(row);
        rows.push(typeof key === "string" ? rowOfStored(key, decodeRow(row)) : decodeRow(row));
      }
    }
    const pend = values(port, tables, "pend") as Pend[];
    const refused = values(port, tables, "refused") as Pend[];
    const owed = [...pend, ...refused].map((p) => p.args);
    const held = pend.filter((p) => Array.isArray(p.held) && p.held.length > 0).map((p) => p.args);
    return { rows, owed, held };
  });
}

/** One operation on a file, marked closed when the file is let go under it. */
export interface Errand {
  closed: boolean;
}

/** Runs `run` over a connection of its own, held in this process, waiting while busy. */
export async function onFile<T>(host: SqliteHost, path: string, run: (port: SqlitePort) => T): Promise<T> {
  const port = host.open(path);
  const errand: Errand = { closed: false };
  let portOpen = true;
  const closePort = (): void => {
    if (!portOpen) return;
    portOpen = false;
    rollBack(port);
    port.close();
  };
  const release = holdFile(host, path, () => {
    errand.closed = true;
    closePort();
  });
  try {
    port.exec(`PRAGMA busy_timeout=${BUSY_TIMEOUT_MS}`);
    return await untilFree(errand, () => run(port));
  } finally {
    release();
    closePort();
  }
}

/** Fences a file: the owed changes, and the closed flag when `allow` says so. */
export function fenceFile(port: SqlitePort, allow: (owed: Owed) => boolean): Owed & { closed: boolean } {
  makeDiskTable(port);
  return inTransaction(port, "BEGIN IMMEDIATE", () => {
    const fence = readFence(port);
    if (fence.closed === true) return { pending: [], refused: [], closed: true };
    const tables = tablesOf(port);
    const owed = owedOf(values(port, tables, "pend"), values(port, tables, "refused"));
    const closed = allow(owed) === true;
    if (closed) writeFence(port, { ...fence, gen: fence.gen + 1, closed: true });
    return { ...owed, closed };
  });
}

/** Opens a fenced file for writes again (generation plus one); answers whether it was fenced. */
export function unfenceFile(port: SqlitePort): boolean {
  if (!tablesOf(port).has("_disk")) return false;
  return inTransaction(port, "BEGIN IMMEDIATE", () => {
    const fence = readFence(port);
    if (fence.closed !== true) return false;
    writeFence(port, fence.jb === undefined ? { gen: fence.gen + 1 } : { gen: fence.gen + 1, jb: fence.jb });
    return true;
  });
}

export function standingOf(port: SqlitePort): { fenced: boolean } | null {
  if (!tablesOf(port).has("_disk")) return null;
  return { fenced: readFence(port).closed === true };
}

/** Takes a handed-over copy into the file: copied, joined onto its queue, or refused when fenced. */
export function adoptFile(
  host: SqliteHost,
  path: string,
  from: string,
  carried: Carried,
  relabel: (local: JsonMap | undefined, ids: ReadonlyMap<string, string>) => JsonMap | undefined,
): AdoptAnswer {
  if (carried.every(([, items]) => items.length === 0)) return "none";
  const stores = storesOf([]);
  for (const [s] of carried) if (!stores.includes(s)) stores.push(s);
  const port = host.open(path);
  try {
    setPragmas(port, "full", BUSY_TIMEOUT_MS);
    makeSchema(port, stores);
    port.exec("BEGIN IMMEDIATE");
    const mark = port.all("SELECT v FROM _disk WHERE k='copied'")[0];
    if (mark !== undefined && (JSON.parse(String(mark.v)) as { from?: unknown }).from === from) {
      port.exec("COMMIT");
      return "copied_before";
    }
    const fence = readFence(port);
    if (fence.closed === true) throw new Error(`sqlite disk: ${path} is fenced while a copy is handed to it`);
    const byStore = new Map(carried.map(([s, items]) => [s, items] as const));
    const tables = tablesOf(port);
    const metaRow = port.all(`SELECT t, v FROM ${tableOf("meta")} WHERE k = 'meta'`)[0];
    const rows: [string, DiskKey, unknown][] = [];
    let answer: AdoptAnswer;
    if (metaRow !== undefined) {
      const carriedValues = (s: string): Pend[] => (byStore.get(s) ?? []).map(([, v]) => v as Pend);
      const sourceMeta = (byStore.get("meta") ?? []).find(([k]) => k === "meta")?.[1] as Meta | undefined;
      const joined = joinQueue(
        { meta: decodeRow(metaRow) as Meta, pend: values(port, tables, "pend") as Pend[], refused: values(port, tables, "refused") as Pend[] },
        { ...(sourceMeta === undefined ? {} : { meta: sourceMeta }), pend: carriedValues("pend"), refused: carriedValues("refused") },
        relabel,
      );
      for (const p of joined.pend) rows.push(["pend", p.k, p]);
      for (const p of joined.refused) rows.push(["refused", p.k, p]);
      rows.push(["meta", "meta", joined.meta]);
      for (const [s, items] of byStore) if (s.startsWith("app:")) for (const [k, v] of items) rows.push([s, k, v]);
      answer = "joined";
    } else {
      for (const s of stores) port.exec(`DELETE FROM ${tableOf(s)}`);
      for (const [s, items] of byStore) for (const [k, v] of items) rows.push([s, k, v]);
      answer = "copied";
    }
    for (const [s, k, v] of rows) {
      const encoded = encodeValue(s, k, v);
      port.run(`INSERT OR REPLACE INTO ${tableOf(s)}(k, t, v) VALUES(?, ?, ?)`, [k, encoded.t, encoded.d]);
    }
    const keys = distinctKeys(rows.map(([s, k]) => [s, k] as const));
    const gen = fence.gen + 1;
    const jb = (fence.jb ?? 0) + journalCost(keys);
    writeFence(port, { gen, jb });
    port.run("INSERT OR REPLACE INTO _journal(gen, keys, b) VALUES(?, ?, ?)", [gen, JSON.stringify(keys), jb]);
    port.run("INSERT OR REPLACE INTO _disk(k, v) VALUES('copied', ?)", [JSON.stringify({ from })]);
    port.exec("COMMIT");
    return answer;
  } catch (e) {
    rollBack(port);
    throw roomError(e);
  } finally {
    port.close();
  }
}

/** Removes a file after everything this process holds on it let go. */
export function removeFile(host: SqliteHost, path: string): void {
  letGoOf(host, path);
  if (isHeld(host, path)) throw new Error(`sqlite: ${path} is still open in this process; it is not removed`);
  host.remove(path);
}
