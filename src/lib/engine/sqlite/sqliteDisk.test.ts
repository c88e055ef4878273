// The engine disk contract over the SQLite disk under Node, on better-sqlite3: the same cases
// the helper host runs (native/tests' helper_disk_test), each on a fresh folder of its own.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";

import { diskContract } from "../../../../shared/src/engine/disk/contract.test-support";
import { nodeSqlite } from "./nodeSqlite.test-support";
import { SqliteDisk } from "./sqliteDisk";
import { sqliteTestbed } from "./sqliteTestbed.test-support";

const root = mkdtempSync(join(tmpdir(), "tg-sqlite-disk-"));
afterAll(() => rmSync(root, { recursive: true, force: true }));
const host = nodeSqlite();
let folders = 0;

for (const wordsInRam of [true, false]) {
  describe(`the disk contract on the SQLite disk under Node, words ${wordsInRam ? "in RAM" : "on disk"}`, () => {
    const cases = diskContract(async () => sqliteTestbed(host, join(root, `case-${++folders}`), wordsInRam));
    it.each(cases.map((c) => [c.name, c] as const))("%s", async (_, c) => {
      await c.run();
    });
  });
}

describe("the SQLite disk's journal of a write", () => {
  it("names each key once in the order first met, a number key apart from its digits", async () => {
    const path = join(root, "journal.db");
    const disk = SqliteDisk.open(host, path);
    const other = SqliteDisk.open(host, path); // its mark keeps the journal entry
    await disk.write([
      { s: "inbox", k: 7, v: 1 },
      { s: "inbox", k: "7", v: 2 },
      { s: "meta", k: 7, v: 3 },
      { s: "inbox", k: 7, v: 4 },
      { s: "inbox", k: "7", del: true },
    ]);
    const port = host.open(path);
    const [entry] = port.all("SELECT keys FROM _journal");
    port.close();
    expect(JSON.parse(String(entry?.keys))).toStrictEqual([["inbox", 7], ["inbox", "7"], ["meta", 7]]);
    await other.refresh();
    expect([...(other.mem.inbox as Map<unknown, unknown>)]).toStrictEqual([[7, 4]]);
    disk.close();
    other.close();
  });
});
