// A writer that opens the SQLite disk on TEST_FILE, waiting out a busy file for up to two
// minutes, writes one key and tells "wrote". For the test of a disk opened while
// another connection holds the file's write lock.
// Bundled by esbuild into native/tests' disk_writer; TEST_FILE comes from the executable.
import { helperSqlite } from "../../../src/lib/engine/sqlite/helperSqlite";
import { SqliteDisk } from "../../../src/lib/engine/sqlite/sqliteDisk";

declare const TEST_FILE: string;
const tell = (line: string): void =>
  (globalThis as unknown as { __tgHelper: { core: { ops: { op_test_tell(l: string): void } } } }).__tgHelper.core.ops.op_test_tell(line);

const disk = SqliteDisk.open(helperSqlite(), TEST_FILE, { busyTimeoutMs: 120_000 });
await disk.write([{ s: "inbox", k: "opened", v: 1 }]);
tell("wrote");
disk.close();
