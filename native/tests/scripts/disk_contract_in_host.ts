// The engine disk contract over the SQLite disk inside the helper host: every case on a fresh
// folder of its own, with words kept in RAM and on disk, one line a case and the count of
// passed and failed cases at the end. Faults are made by a host whose ports fail on cue.
// Bundled by esbuild into native/tests' helper_disk_test; TEST_FOLDER comes from the test.
import { diskContract, type DiskTestbed } from "../../../shared/src/engine/disk/contract.test-support";
import type { SqliteHost, SqlitePort } from "../../../src/lib/engine/sqlite/helperSqlite";
import { helperSqlite } from "../../../src/lib/engine/sqlite/helperSqlite";
import { SqliteDisk } from "../../../src/lib/engine/sqlite/sqliteDisk";

declare const TEST_FOLDER: string;
const tell = (line: string): void =>
  (globalThis as unknown as { __tgHelper: { core: { ops: { op_test_record(l: string): void } } } }).__tgHelper.core.ops.op_test_record(line);

type Fault = "full" | "lost before" | "lost after";

/** A host whose ports fail the next write as asked: full at its first store write, lost at its commit. */
function faultyHost(host: SqliteHost): { host: SqliteHost; arm(f: Fault): void } {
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
    arm: (f) => {
      armed = f;
    },
  };
}

async function main(): Promise<void> {
  const sql = helperSqlite();
  let passed = 0;
  let failed = 0;
  let folders = 0;
  for (const wordsInRam of [true, false]) {
    const cases = diskContract(async (): Promise<DiskTestbed> => {
      const folder = `${TEST_FOLDER}/case-${++folders}`;
      sql.list(folder); // makes the folder
      const { host, arm } = faultyHost(sql);
      let offset = 0;
      const disks = SqliteDisk.replica(host, folder, { wordsInRam, now: () => Date.now() + offset });
      return {
        disks,
        faults: {
          full: () => arm("full"),
          lost: (after) => arm(after ? "lost after" : "lost before"),
          advance: (ms) => {
            offset += ms;
          },
        },
      };
    });
    for (const c of cases) {
      const name = `words ${wordsInRam ? "in RAM" : "on disk"}: ${c.name}`;
      try {
        await c.run();
        passed++;
        tell(`ok ${name}`);
      } catch (e) {
        failed++;
        tell(`FAILED ${name}: ${e instanceof Error ? (e.stack ?? e.message) : String(e)}`);
      }
    }
  }
  tell(`${passed} passed, ${failed} failed`);
}

await main();
