// A full device under the SQLite disk inside the helper host: writes of SQLite's default VFS
// fail with the system error FAULT_ERRNO once 4 KiB more are written (the test's seam), and a
// write of FAULT_ROWS texts that meets it must be refused as device full, the page told there is
// no room, nothing of it kept, and the next write after room came back must land. A small write
// meets the fault at its commit, a large one while SQLite spills pages before the commit. One
// line a finding. Bundled by esbuild into native/tests' helper_disk_test; TEST_FOLDER,
// FAULT_ERRNO and FAULT_ROWS come from the test.
import { DeviceFullError } from "../../../shared/src/engine/disk/contract";
import { helperSqlite } from "../../../src/lib/engine/sqlite/helperSqlite";
import { SqliteDisk } from "../../../src/lib/engine/sqlite/sqliteDisk";

declare const TEST_FOLDER: string;
declare const FAULT_ERRNO: number;
declare const FAULT_ROWS: number;
interface TestOps {
  op_test_record(line: string): void;
  op_test_fail_writes(budget: number, error: number): void;
}
const testOps = (globalThis as unknown as { __tgHelper: { core: { ops: TestOps } } }).__tgHelper.core.ops;
const tell = (line: string): void => testOps.op_test_record(line);

const host = helperSqlite();
const path = `${TEST_FOLDER}/room.db`;
const disk = SqliteDisk.open(host, path);
const heard: boolean[] = [];
disk.onRoom = (room) => heard.push(room);
await disk.write([{ s: "inbox", k: "before", v: 1 }]);

const words = "w".repeat(1000);
const texts = Array.from({ length: FAULT_ROWS }, (_, i) => ({ s: "texts", k: `note\u0000n${i}\u0000body`, v: words }));
testOps.op_test_fail_writes(4096, FAULT_ERRNO);
try {
  await disk.write(texts);
  tell("the write landed");
} catch (e) {
  const cause = (e as { cause?: unknown }).cause;
  tell(`${e instanceof DeviceFullError ? "DeviceFullError" : "not device full"}: ${cause instanceof Error ? cause.message : String(e)}`);
} finally {
  testOps.op_test_fail_writes(-1, 0);
}
tell(`room heard: ${heard.join(" ")}`);

await disk.write([{ s: "inbox", k: "after", v: 2 }]);
tell(`room heard: ${heard.join(" ")}`);
disk.close();
const again = SqliteDisk.open(host, path);
tell(`kept: ${[...(again.mem.inbox as Map<unknown, unknown>).keys()].join(" ")}; words of the refused write: ${(again.mem.texts as Map<unknown, unknown>).size}`);
again.close();
