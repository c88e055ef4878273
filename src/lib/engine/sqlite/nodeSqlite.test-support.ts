// The SQL host object under Node, over better-sqlite3: the same shape and value rules as the
// helper host's operations (a whole number within 2^53 - 1 binds as INTEGER, undefined as
// NULL, a Uint8Array as a BLOB; SQLite's refusals carry a numeric `errcode`), so that the
// engine disk's contract runs here too. For tests only: the program's disk runs in the helper.
import Database from "better-sqlite3";
import { existsSync, mkdirSync, readdirSync, statSync, unlinkSync } from "node:fs";
import { resolve } from "node:path";

import type { SqliteHost, SqlitePort, SqlRow, SqlValue } from "./helperSqlite";

/** SQLite's primary result codes by name, as better-sqlite3 names a refusal ("SQLITE_BUSY_SNAPSHOT"). */
const PRIMARY_CODES: Readonly<Record<string, number>> = {
  SQLITE_ERROR: 1,
  SQLITE_INTERNAL: 2,
  SQLITE_PERM: 3,
  SQLITE_ABORT: 4,
  SQLITE_BUSY: 5,
  SQLITE_LOCKED: 6,
  SQLITE_NOMEM: 7,
  SQLITE_READONLY: 8,
  SQLITE_INTERRUPT: 9,
  SQLITE_IOERR: 10,
  SQLITE_CORRUPT: 11,
  SQLITE_NOTFOUND: 12,
  SQLITE_FULL: 13,
  SQLITE_CANTOPEN: 14,
  SQLITE_PROTOCOL: 15,
  SQLITE_SCHEMA: 17,
  SQLITE_TOOBIG: 18,
  SQLITE_CONSTRAINT: 19,
  SQLITE_MISMATCH: 20,
  SQLITE_MISUSE: 21,
  SQLITE_AUTH: 23,
  SQLITE_RANGE: 25,
  SQLITE_NOTADB: 26,
};

/** Runs `call`; a SQLite refusal is thrown again with its primary code as `errcode`. */
function coded<T>(call: () => T): T {
  try {
    return call();
  } catch (e) {
    const name = e instanceof Database.SqliteError ? e.code.split("_").slice(0, 2).join("_") : undefined;
    const code = name === undefined ? undefined : PRIMARY_CODES[name];
    if (code !== undefined) Object.assign(e as object, { errcode: code });
    throw e;
  }
}

const LARGEST_EXACT = 9007199254740991;

function bound(value: SqlValue): null | number | bigint | string | Buffer {
  if (value === null || value === undefined) return null;
  if (typeof value === "number") {
    const whole = Number.isInteger(value) && Math.abs(value) <= LARGEST_EXACT && !Object.is(value, -0);
    return whole ? BigInt(value) : value;
  }
  if (typeof value === "string") return value;
  return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
}

const KEPT_STATEMENTS = 512;

/** A host over better-sqlite3; it refuses to remove a file one of its ports holds open. */
export function nodeSqlite(): SqliteHost {
  const open = new Map<string, number>();
  const hold = (path: string, by: number): void => {
    const count = (open.get(path) ?? 0) + by;
    if (count > 0) open.set(path, count);
    else open.delete(path);
  };
  return {
    open(path: string): SqlitePort {
      const key = resolve(path);
      const db = coded(() => new Database(path));
      hold(key, 1);
      const statements = new Map<string, Database.Statement>();
      const statement = (sql: string): Database.Statement => {
        let kept = statements.get(sql);
        if (kept === undefined) {
          kept = coded(() => db.prepare(sql));
          if (statements.size >= KEPT_STATEMENTS) statements.clear();
          statements.set(sql, kept);
        }
        return kept;
      };
      let closed = false;
      return {
        exec: (sql) => void coded(() => db.exec(sql)),
        run: (sql, params = []) => ({ changes: coded(() => statement(sql).run(...params.map(bound)).changes) }),
        all: (sql, params = []) => coded(() => statement(sql).all(...params.map(bound)) as SqlRow[]),
        inTransaction: () => !closed && db.inTransaction,
        close: () => {
          if (closed) return;
          closed = true;
          statements.clear();
          hold(key, -1);
          coded(() => db.close());
        },
      };
    },
    exists: (path) => existsSync(path),
    remove(path) {
      if (open.has(resolve(path))) throw new Error(`node sqlite: ${path} is still open here; it is not removed`);
      for (const file of [`${path}-wal`, `${path}-shm`, path]) {
        try {
          unlinkSync(file);
        } catch (e) {
          if ((e as { code?: unknown }).code !== "ENOENT") throw e;
        }
      }
    },
    list(folder) {
      mkdirSync(folder, { recursive: true });
      return readdirSync(folder, { withFileTypes: true })
        .filter((entry) => entry.isFile())
        .map((entry) => entry.name)
        .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    },
    size(path) {
      try {
        return statSync(path).size;
      } catch (e) {
        if ((e as { code?: unknown }).code === "ENOENT") return 0;
        throw e;
      }
    },
  };
}
