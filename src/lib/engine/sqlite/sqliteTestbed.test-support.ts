// The engine disk contract's testbed over the SQLite disk on any host: a SQLite host whose ports
// fail the next write on cue (full at the write's first store row, or the connection lost at
// its commit, before the commit landed or after) and a clock that can be moved. Shared by the
// contract's runs inside the helper host and under Node.
import type { DiskTestbed } from "../../../../shared/src/engine/disk/contract.test-support";
import type { SqliteHost, SqlitePort } from "./helperSqlite";
import { SqliteDisk } from "./sqliteDisk";

export type Fault = "full" | "lost before" | "lost after";

export function faultyHost(host: SqliteHost): { host: SqliteHost; arm(fault: Fault): void } {
  let armed: Fault | undefined;
  const wrap = (port: SqlitePort): SqlitePort => ({
    exec(sql) {
      if (sql === "COMMIT" && (armed === "lost before" || armed === "lost after")) {
        const after = armed === "lost after";
        armed = undefined;
        if (after) port.exec(sql);
        throw new Error("connection lost");
      }
      port.exec(sql);
    },
    run(sql, params) {
      if (armed === "full" && sql.startsWith('INSERT OR REPLACE INTO "')) {
        armed = undefined;
        throw Object.assign(new Error("database or disk is full"), { errcode: 13 });
      }
      return port.run(sql, params);
    },
    all: (sql, params) => port.all(sql, params),
    inTransaction: () => port.inTransaction(),
    close: () => port.close(),
  });
  return {
    host: { ...host, open: (path) => wrap(host.open(path)) },
    arm: (fault) => {
      armed = fault;
    },
  };
}

/** A testbed of the SQLite disk's replica set over `folder` (made here), faults and clock included. */
export function sqliteTestbed(sql: SqliteHost, folder: string, wordsInRam: boolean): DiskTestbed {
  sql.list(folder); // makes the folder
  const { host, arm } = faultyHost(sql);
  let offset = 0;
  return {
    disks: SqliteDisk.replica(host, folder, { wordsInRam, now: () => Date.now() + offset }),
    faults: {
      full: () => arm("full"),
      lost: (after) => arm(after ? "lost after" : "lost before"),
      advance: (ms) => {
        offset += ms;
      },
    },
  };
}
