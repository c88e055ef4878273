import { describe, expect, it } from "vitest";

import { helperSqlite, type SqlOps } from "./helperSqlite";

// Operations that record their calls, standing in for the runtime's.
function recordingOps(): { ops: SqlOps; calls: string[] } {
  const calls: string[] = [];
  const ops: SqlOps = {
    op_helper_sql_open: (path) => (calls.push(`open ${path}`), 7),
    op_helper_sql_exists: () => true,
    op_helper_sql_remove: (path) => void calls.push(`remove ${path}`),
    op_helper_sql_list: () => ["a"],
    op_helper_sql_size: () => 5,
    op_helper_sql_exec: (h, sql) => void calls.push(`exec ${h} ${sql}`),
    op_helper_sql_run: (h, sql, params) => (calls.push(`run ${h} ${sql} ${params.length}`), 2),
    op_helper_sql_all: (h, sql) => (calls.push(`all ${h} ${sql}`), [{ k: 1 }]),
    op_helper_sql_in_transaction: () => true,
    op_helper_sql_close: (h) => void calls.push(`close ${h}`),
  };
  return { ops, calls };
}

describe("helperSqlite", () => {
  it("needs the runtime's SQL operations", () => {
    expect(() => helperSqlite()).toThrow("helperSqlite: only the desktop helper's runtime has the SQL ops");
    expect(() => helperSqlite({})).toThrow("helperSqlite: only the desktop helper's runtime has the SQL ops");
  });

  it("answers a port over one handle; after close only inTransaction and close answer", () => {
    const { ops, calls } = recordingOps();
    const port = helperSqlite(ops).open("/x.db");
    port.exec("BEGIN");
    expect(port.run("INSERT", [1])).toStrictEqual({ changes: 2 });
    expect(port.run("DELETE")).toStrictEqual({ changes: 2 });
    expect(port.all("SELECT")).toStrictEqual([{ k: 1 }]);
    expect(port.inTransaction()).toBe(true);
    port.close();
    port.close();
    expect(port.inTransaction()).toBe(false);
    for (const use of [() => port.exec("x"), () => port.run("x"), () => port.all("x")]) {
      expect(use).toThrow("helperSqlite: the connection is closed");
    }
    expect(calls).toStrictEqual(["open /x.db", "exec 7 BEGIN", "run 7 INSERT 1", "run 7 DELETE 0", "all 7 SELECT", "close 7"]);
  });
});
