// The engine disk contract over the SQLite disk inside the helper host: every case on a fresh
// folder of its own, with words kept in RAM and on disk, one line a case and the count of
// passed and failed cases at the end. Faults are made by a host whose ports fail on cue
// (the same testbed the contract's run under Node uses).
// Bundled by esbuild into native/tests' helper_disk_test; TEST_FOLDER comes from the test.
import { diskContract } from "../../../shared/src/engine/disk/contract.test-support";
import { sqliteTestbed } from "../../../src/lib/engine/sqlite/sqliteTestbed.test-support";
import { helperSqlite } from "../../../src/lib/engine/sqlite/helperSqlite";

declare const TEST_FOLDER: string;
const tell = (line: string): void =>
  (globalThis as unknown as { __tgHelper: { core: { ops: { op_test_record(l: string): void } } } }).__tgHelper.core.ops.op_test_record(line);

async function main(): Promise<void> {
  const sql = helperSqlite();
  let passed = 0;
  let failed = 0;
  let folders = 0;
  for (const wordsInRam of [true, false]) {
    const cases = diskContract(async () => sqliteTestbed(sql, `${TEST_FOLDER}/case-${++folders}`, wordsInRam));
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
