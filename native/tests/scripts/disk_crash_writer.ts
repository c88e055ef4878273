// A writer for the crash test: opens the SQLite disk on TEST_FILE (unfencing it first when a
// killed run left it fenced) and writes without end, telling each write once it resolved through
// an operation that writes straight to the pipe ("w <key>"). Every value is 16 KiB, so the log is
// checkpointed now and then; every 13th write fences the file and unfences it again. Each write
// also deletes the key written 50 writes before, so the file stays small.
// Bundled by esbuild into native/tests' disk_writer; TEST_FILE comes from the executable.
import type { DiskOp } from "../../../shared/src/engine/disk/contract";
import { onFile, unfenceFile } from "../../../src/lib/engine/sqlite/closedFiles";
import { helperSqlite } from "../../../src/lib/engine/sqlite/helperSqlite";
import { SqliteDisk } from "../../../src/lib/engine/sqlite/sqliteDisk";

declare const TEST_FILE: string;
const tell = (line: string): void =>
  (globalThis as unknown as { __tgHelper: { core: { ops: { op_test_tell(l: string): void } } } }).__tgHelper.core.ops.op_test_tell(line);

const KEPT = 50;
const host = helperSqlite();
const value = "x".repeat(16_384);

if (host.exists(TEST_FILE)) await onFile(host, TEST_FILE, unfenceFile);
let disk = SqliteDisk.open(host, TEST_FILE);
let next = 1;
for (const k of disk.mem.inbox?.keys() ?? []) if (typeof k === "number" && k >= next) next = k + 1;
tell("open " + next);
for (;;) {
  const k = next++;
  const ops: DiskOp[] = [{ s: "inbox", k, v: `${k}:${value}` }];
  if (k > KEPT) ops.push({ s: "inbox", k: k - KEPT, del: true });
  await disk.write(ops);
  tell("w " + k);
  if (k % 13 === 0) {
    await disk.fence(() => true);
    await onFile(host, TEST_FILE, unfenceFile);
    disk = SqliteDisk.open(host, TEST_FILE);
  }
}
