// One of two writers on one file at once: writes TEST_COUNT keys of its own tag, taking in the
// other's writes whenever its write is stale, then reads the other's last writes and tells what
// it holds ("holds <n>") and the generations it saw rise ("rising" or the first fall).
// Bundled by esbuild into native/tests' disk_writer; TEST_FILE, TEST_TAG and TEST_COUNT come
// from the executable.
import { DiskStale } from "../../../shared/src/engine/disk/contract";
import { helperSqlite } from "../../../src/lib/engine/sqlite/helperSqlite";
import { SqliteDisk } from "../../../src/lib/engine/sqlite/sqliteDisk";

declare const TEST_FILE: string;
declare const TEST_TAG: string;
declare const TEST_COUNT: number;
const tell = (line: string): void =>
  (globalThis as unknown as { __tgHelper: { core: { ops: { op_test_tell(l: string): void } } } }).__tgHelper.core.ops.op_test_tell(line);

const host = helperSqlite();
const disk = SqliteDisk.open(host, TEST_FILE);
const fenceGen = (): number => {
  const port = host.open(TEST_FILE);
  try {
    const row = port.all("SELECT v FROM _disk WHERE k = 'fence'")[0];
    return row === undefined ? 0 : (JSON.parse(String(row.v)) as { gen: number }).gen;
  } finally {
    port.close();
  }
};
let last = -1;
let rising = "rising";
for (let i = 0; i < TEST_COUNT; i++) {
  for (;;) {
    try {
      await disk.write([{ s: "inbox", k: `${TEST_TAG}-${i}`, v: i }]);
      break;
    } catch (e) {
      if (!(e instanceof DiskStale)) throw e;
      await disk.refresh();
      disk.settle(disk.epoch);
    }
  }
  const gen = fenceGen();
  if (gen <= last && rising === "rising") rising = `fell from ${last} to ${gen}`;
  last = gen;
}
tell("done");
// Wait for the other writer to finish, hearing it by polling.
for (let round = 0; round < 3000 && (disk.mem.inbox?.size ?? 0) < 2 * TEST_COUNT; round++) {
  await new Promise((done) => setTimeout(done, 10));
  await disk.refresh();
}
tell(`holds ${disk.mem.inbox?.size ?? 0}`);
tell(rising);
disk.close();
