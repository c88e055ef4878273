// The SQL host object: the script side of the helper host's SQL operations. The SQLite engine
// disk reaches SQLite only through the port `open` answers; any object of the same shape
// serves (a test binding under Node, for one).

/** A value SQLite takes: NULL, a number, a text or a blob. */
export type SqlValue = null | undefined | number | string | Uint8Array;
export type SqlRow = Record<string, null | number | string | Uint8Array>;

/** One open connection, as the disk uses it. */
export interface SqlitePort {
  exec(sql: string): void;
  run(sql: string, params?: readonly SqlValue[]): { changes: number };
  all(sql: string, params?: readonly SqlValue[]): SqlRow[];
  inTransaction(): boolean;
  close(): void;
}

/** Files and connections, as the disk and its replica set use them. */
export interface SqliteHost {
  open(path: string): SqlitePort;
  exists(path: string): boolean;
  remove(path: string): void;
  list(folder: string): string[];
  size(path: string): number;
}

/** The operations as the helper host's runtime registers them. */
export interface SqlOps {
  op_helper_sql_open(path: string): number;
  op_helper_sql_exists(path: string): boolean;
  op_helper_sql_remove(path: string): void;
  op_helper_sql_list(folder: string): string[];
  op_helper_sql_size(path: string): number;
  op_helper_sql_exec(handle: number, sql: string): void;
  op_helper_sql_run(handle: number, sql: string, params: readonly SqlValue[]): number;
  op_helper_sql_all(handle: number, sql: string, params: readonly SqlValue[]): SqlRow[];
  op_helper_sql_in_transaction(handle: number): boolean;
  op_helper_sql_close(handle: number): void;
}

const NO_PARAMS: readonly SqlValue[] = Object.freeze([]);

function closedPort(): never {
  throw new Error("helperSqlite: the connection is closed");
}

/** The host over the operations of a core object (the runtime's own by default). */
export function helperSqlite(ops?: Partial<SqlOps>): SqliteHost {
  const found =
    ops ?? (globalThis as unknown as { __tgHelper?: { core?: { ops?: Partial<SqlOps> } } }).__tgHelper?.core?.ops;
  if (!found || typeof found.op_helper_sql_open !== "function") {
    throw new Error("helperSqlite: only the desktop helper's runtime has the SQL ops");
  }
  const sql = found as SqlOps;
  return {
    open(path: string): SqlitePort {
      const handle = sql.op_helper_sql_open(path);
      let open = true;
      return {
        exec: (text) => (open ? sql.op_helper_sql_exec(handle, text) : closedPort()),
        run: (text, params = NO_PARAMS) =>
          open ? { changes: sql.op_helper_sql_run(handle, text, params) } : closedPort(),
        all: (text, params = NO_PARAMS) => (open ? sql.op_helper_sql_all(handle, text, params) : closedPort()),
        inTransaction: () => open && sql.op_helper_sql_in_transaction(handle),
        close: () => {
          if (!open) return;
          open = false;
          sql.op_helper_sql_close(handle);
        },
      };
    },
    exists: (path) => sql.op_helper_sql_exists(path),
    remove: (path) => sql.op_helper_sql_remove(path),
    list: (folder) => sql.op_helper_sql_list(folder),
    size: (path) => sql.op_helper_sql_size(path),
  };
}
