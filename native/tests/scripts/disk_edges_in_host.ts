// The SQLite disk's own edges inside the helper host, beside the engine disk contract: its
// tables, the journal's trimming, store and key spellings, refusals, settings, the closed-file
// operations and waiting out a busy file. One line a case; the count of passed and failed cases
// at the end. Bundled by esbuild into native/tests' helper_disk_test; TEST_FOLDER comes from the test.
import { DiskClosed, TAB_QUIET_MS } from "../../../shared/src/engine/disk/contract";
import { rowKey } from "../../../shared/src/engine/model";
import { helperSqlite, type SqlitePort } from "../../../src/lib/engine/sqlite/helperSqlite";
import { SqliteDisk } from "../../../src/lib/engine/sqlite/sqliteDisk";

declare const TEST_FOLDER: string;
const tell = (line: string): void =>
  (globalThis as unknown as { __tgHelper: { core: { ops: { op_test_record(l: string): void } } } }).__tgHelper.core.ops.op_test_record(line);

const host = helperSqlite();
let files = 0;
const fresh = (): string => `${TEST_FOLDER}/edge-${++files}.db`;

function check(ok: boolean, what: string): void {
  if (!ok) throw new Error(what);
}
function same(got: unknown, want: unknown, what: string): void {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}
function raw<T>(path: string, body: (port: SqlitePort) => T): T {
  const port = host.open(path);
  try {
    return body(port);
  } finally {
    port.close();
  }
}
const tables = (path: string): string[] =>
  raw(path, (p) => p.all("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name").map((r) => String(r.name)));
const journal = (path: string): number[] => raw(path, (p) => p.all("SELECT gen FROM _journal ORDER BY gen").map((r) => Number(r.gen)));
const fence = (path: string): unknown => raw(path, (p) => p.all("SELECT v FROM _disk WHERE k = 'fence'").map((r) => JSON.parse(String(r.v)))[0]);
const sleep = (ms: number): Promise<void> => new Promise((done) => setTimeout(done, ms));

const cases: [string, () => Promise<void>][] = [
  ["a new file has the three tables and one a store, and no fence", async () => {
    const path = fresh();
    SqliteDisk.open(host, path).close();
    same(tables(path), ["_disk", "_journal", "_tabs", "s:inbox", "s:meta", "s:pend", "s:refused", "s:rows", "s:texts"], "tables");
    same(fence(path), undefined, "the fence row");
  }],
  ["the only writer leaves no journal; another writer's mark keeps the entries above it", async () => {
    const path = fresh();
    const disk = SqliteDisk.open(host, path);
    await disk.write([{ s: "inbox", k: 1, v: 1 }]);
    same(journal(path), [], "journal of the only writer");
    same(fence(path), { gen: 1, jb: 16 + 8 + 5 + 8 }, "the fence");
    raw(path, (p) => p.run("INSERT INTO _tabs(tab, gen, at) VALUES('other', 3, ?)", [Date.now()]));
    for (let i = 2; i <= 5; i++) await disk.write([{ s: "inbox", k: i, v: i }]);
    same(journal(path), [4, 5], "entries above the other writer's gen");
    disk.close();
  }],
  ["a mark quiet for ten minutes is dropped at another writer's next write", async () => {
    const path = fresh();
    let offset = 0;
    const disk = SqliteDisk.open(host, path, { now: () => Date.now() + offset });
    raw(path, (p) => p.run("INSERT INTO _tabs(tab, gen, at) VALUES('quiet', 0, ?)", [Date.now()]));
    await disk.write([{ s: "inbox", k: 1, v: 1 }]);
    same(journal(path), [1], "kept for the quiet writer");
    offset = TAB_QUIET_MS;
    await disk.write([{ s: "inbox", k: 2, v: 2 }]);
    same(journal(path), [], "dropped with its mark");
    same(raw(path, (p) => p.all("SELECT tab FROM _tabs WHERE tab = 'quiet'")), [], "the quiet mark");
    disk.close();
  }],
  ["an app store named with a capital letter is an x: table; NUL and number keys read back exactly", async () => {
    const path = fresh();
    const disk = SqliteDisk.open(host, path, { apps: ["Marks"] });
    check(tables(path).includes("x:6170703a4d61726b73"), "the x: table");
    await disk.write([{ s: "inbox", k: "a\u0000b", v: "nul" }, { s: "inbox", k: 7, v: "number" }, { s: "inbox", k: "7", v: "text" }, { s: "app:Marks", k: "m", v: 1 }]);
    disk.close();
    const again = SqliteDisk.open(host, path, { apps: ["Marks"] });
    same([...(again.mem.inbox as Map<unknown, unknown>).entries()].map(([k, v]) => [typeof k, k, v]).sort(), [["number", 7, "number"], ["string", "7", "text"], ["string", "a\u0000b", "nul"]].sort(), "keys read back");
    same([...(again.mem["app:Marks"] as Map<unknown, unknown>)], [["m", 1]], "the app store");
    again.close();
  }],
  ["a value the codec refuses writes nothing and leaves the generation", async () => {
    const path = fresh();
    const disk = SqliteDisk.open(host, path);
    let refused = "";
    try {
      await disk.write([{ s: "inbox", k: 1, v: 1 }, { s: "inbox", k: 2, v: Symbol("no") }]);
    } catch (e) {
      refused = (e as Error).name;
    }
    same(refused, "DataCloneError", "the refusal");
    same(fence(path), undefined, "no fence written");
    same(raw(path, (p) => p.all('SELECT k FROM "s:inbox"')), [], "nothing stored");
    await disk.write([{ s: "inbox", k: 1, v: 1 }]);
    same(fence(path), { gen: 1, jb: 37 }, "the next write is the first");
    disk.close();
  }],
  ["durable settings read back wal, FULL and both fullfsync flags", async () => {
    const disk = SqliteDisk.open(host, fresh());
    same(disk.durableSettings(), { journal_mode: "wal", synchronous: 2, fullfsync: 1, checkpoint_fullfsync: 1 }, "settings");
    disk.close();
    const normal = SqliteDisk.open(host, fresh(), { durability: "normal" });
    same(normal.durableSettings(), { journal_mode: "wal", synchronous: 1, fullfsync: 0, checkpoint_fullfsync: 0 }, "normal");
    normal.close();
  }],
  ["a durability other than full or normal is refused at open, before the file is made", async () => {
    for (const durability of ["FULL", "off", ""]) {
      const path = fresh();
      let message = "";
      try {
        SqliteDisk.open(host, path, { durability: durability as "full" });
      } catch (e) {
        message = (e as Error).message;
      }
      same(message, `sqlite disk: the durability is "full" or "normal", not ${JSON.stringify(durability)}`, "the refusal");
      same(host.exists(path), false, "the file of the refused open");
    }
  }],
  ["a stored key or fence the disk cannot read is refused in the disk's own words", async () => {
    const badKey = fresh();
    SqliteDisk.open(host, badKey).close();
    raw(badKey, (p) => p.exec(`INSERT INTO "s:inbox"(k, t, v) VALUES(CAST(x'610080' AS TEXT), 3, NULL)`));
    const badFence = fresh();
    SqliteDisk.open(host, badFence).close();
    raw(badFence, (p) => p.exec(`INSERT INTO _disk(k, v) VALUES('fence', '{"gen":')`));
    const refusals: string[] = [];
    for (const path of [badKey, badFence]) {
      try {
        SqliteDisk.open(host, path).close();
        refusals.push("opened");
      } catch (e) {
        refusals.push(`${(e as Error).name}: ${(e as Error).message}`);
      }
    }
    // The host refuses the key column itself before the disk reads its bytes.
    same(refusals, ["Error: helper sql: a TEXT value that is not UTF-8", `Error: sqlite disk: the fence record is damaged: {"gen":`], "refusals");
  }],
  ["an open whose journal mode is not wal fails and closes its port", async () => {
    let closed = false;
    const port: SqlitePort = {
      exec: () => undefined,
      run: () => ({ changes: 0 }),
      all: (sql) => (sql.startsWith("PRAGMA journal_mode") ? [{ journal_mode: "delete" }] : []),
      inTransaction: () => false,
      close: () => {
        closed = true;
      },
    };
    let message = "";
    try {
      new SqliteDisk(port);
    } catch (e) {
      message = (e as Error).message;
    }
    same(message, "sqlite disk: journal_mode is delete, not wal", "the failure");
    check(closed, "the port closed");
  }],
  ["names lists database files only; owing of a fenced file is nothing; files are rows of kind file", async () => {
    const folder = `${TEST_FOLDER}/replica-folder`;
    host.list(`${folder}/sub.db`);
    raw(`${folder}/notes.txt`, (p) => p.exec("CREATE TABLE t(x)"));
    const disks = SqliteDisk.replica(host, folder);
    const disk = await disks.open("replica");
    const row = (kind: string, id: string) => ({ kind, id, values: {}, mrev: 1, texts: {} });
    const pend = { k: 1, mid: "d.1", name: "file.add", args: { id: "f" }, state: "unsent", at: 1, held: ["f"] };
    await disk.write([
      { s: "rows", k: rowKey("file", "f"), v: row("file", "f") },
      { s: "rows", k: rowKey("folder", "d"), v: row("folder", "d") },
      { s: "rows", k: rowKey("note", "n"), v: row("note", "n") },
      { s: "pend", k: 1, v: pend },
    ]);
    same(await disks.names(), ["replica"], "names");
    same(await SqliteDisk.files(host, `${folder}/replica.db`), { rows: [row("file", "f")], owed: [{ id: "f" }], held: [{ id: "f" }] }, "files");
    await disks.fence("replica", () => true);
    same(await SqliteDisk.owing(host, `${folder}/replica.db`), { pending: [], refused: [] }, "owing of a fenced file");
    same(await SqliteDisk.owing(host, `${folder}/missing.db`), { pending: [], refused: [] }, "owing of no file");
  }],
  ["remove shuts the open disk and deletes the file with its companions", async () => {
    const path = fresh();
    const disk = SqliteDisk.open(host, path);
    let shut = 0;
    disk.onClosed = () => shut++;
    await disk.write([{ s: "inbox", k: 1, v: 1 }]);
    check(host.exists(path + "-wal"), "a log while open");
    const disks = SqliteDisk.replica(host, TEST_FOLDER);
    const name = path.slice(TEST_FOLDER.length + 1, -3);
    await disks.remove(name);
    same([shut, host.exists(path), host.exists(path + "-wal"), host.exists(path + "-shm")], [1, false, false, false], "after the removal");
    let closed = false;
    await disk.write([{ s: "inbox", k: 2, v: 2 }]).catch((e) => (closed = e instanceof DiskClosed));
    check(closed, "the shut disk refuses writes");
  }],
  ["a poll hears another writer through the journal", async () => {
    const path = fresh();
    const a = SqliteDisk.open(host, path, { poll: 10 });
    const b = SqliteDisk.open(host, path);
    const heard: string[][] = [];
    a.onExternal = (keys) => heard.push([...keys]);
    await b.write([{ s: "rows", k: rowKey("note", "n"), v: { kind: "note", id: "n", values: {}, mrev: 1, texts: {} } }]);
    for (let i = 0; i < 100 && heard.length === 0; i++) await sleep(10);
    same(heard, [[rowKey("note", "n")]], "what the poll heard");
    a.close();
    b.close();
  }],
  ["a write waits while another connection holds the write lock", async () => {
    const path = fresh();
    const disk = SqliteDisk.open(host, path, { busyTimeoutMs: 0 });
    const other = host.open(path);
    other.exec("PRAGMA busy_timeout=0");
    other.exec("BEGIN IMMEDIATE");
    setTimeout(() => other.exec("COMMIT"), 50);
    await disk.write([{ s: "inbox", k: 1, v: 1 }]);
    other.close();
    same(fence(path), { gen: 1, jb: 37 }, "landed once the lock was let go");
    disk.close();
  }],
];

let passed = 0;
let failed = 0;
for (const [name, run] of cases) {
  try {
    await run();
    passed++;
    tell(`ok ${name}`);
  } catch (e) {
    failed++;
    tell(`FAILED ${name}: ${e instanceof Error ? (e.stack ?? e.message) : String(e)}`);
  }
}
tell(`${passed} passed, ${failed} failed`);
