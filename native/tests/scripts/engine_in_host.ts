// The device engine over the SQLite disk inside the helper host. With TEST_TOLD (the lines the
// kill test's writers told, every round so far): a new engine boots on TEST_FILE and every
// answered change is queued or kept refused exactly once, each note shows its last answered save
// (or a later one that landed before its answer was told), and the view equals a fresh replay of
// the disk. Without it: the disk's port fails a write as SQLite's full and as a quota error, and
// the engine answers DeviceFullError, shows nothing that is not on disk, and lands the next write.
// One line a case; the count of passed and failed cases at the end. Bundled by esbuild into
// native/tests' helper_disk_test; the constants come from the test.
import { canonicalJson } from "../../../shared/src/canonicalJson";
import { DeviceFullError, type Pend } from "../../../shared/src/engine/disk/contract";
import { DeviceEngine } from "../../../shared/src/engine/device";
import { stepFor } from "../../../shared/src/engine/device/engine";
import { Live } from "../../../shared/src/engine/live";
import type { Row } from "../../../shared/src/engine/model";
import { testApp } from "../../../shared/src/engine/testApp.test-support";
import { helperSqlite, type SqliteHost } from "../../../src/lib/engine/sqlite/helperSqlite";
import { SqliteDisk } from "../../../src/lib/engine/sqlite/sqliteDisk";

declare const TEST_FILE: string;
declare const TEST_TOLD: string[] | null;
const say = (line: string): void =>
  (globalThis as unknown as { __tgHelper: { core: { ops: { op_test_record(l: string): void } } } }).__tgHelper.core.ops.op_test_record(line);

let passed = 0;
let failed = 0;
function check(ok: boolean, what: string): void {
  if (ok) passed++;
  else {
    failed++;
    say("FAILED " + what);
  }
}

const none = (): Promise<never> => Promise.reject(new Error("engine in host: no service"));
const transport = { commit: none, log: none, rows: none };

/** What a fresh open of the file shows: its acked rows with its queue replayed over them. */
async function replayOf(host: SqliteHost): Promise<{ rows: Row[]; texts: Map<string, string | undefined> }> {
  const disk = SqliteDisk.open(host, TEST_FILE);
  try {
    const pend = [...(disk.mem.pend as Map<number, Pend>).values()].sort((a, b) => a.k - b.k);
    const device = (disk.mem.meta?.get("meta") as { device: string }).device;
    const live = await Live.replay(testApp, { rows: disk.mem.rows as Map<string, Row>, texts: disk.mem.texts as Map<string, string> }, pend.map(stepFor), device, { uid: "", role: "owner" });
    const texts = new Map<string, string | undefined>();
    for (const row of live.rows("note")) {
      // The words shown: the field's last pending save, unless a later change moved the text.
      const own = [...pend].reverse().find((p) => p.text?.id === row.id);
      const moved = own === undefined || live.textMovedAfter(`note\0${row.id}\0body`, own.k);
      texts.set(row.id, moved ? await live.textAsync("note", row.id, "body") : own.text?.mine);
    }
    return { rows: live.rows("note"), texts };
  } finally {
    disk.close();
  }
}

async function afterKills(told: unknown[][]): Promise<void> {
  const host = helperSqlite();
  const engine = await DeviceEngine.boot(SqliteDisk.open(host, TEST_FILE), testApp, transport);
  const kept = new Map<string, number>();
  for (const p of [...engine.pending(), ...engine.refused()]) kept.set(p.mid, (kept.get(p.mid) ?? 0) + 1);
  check([...kept.values()].every((n) => n === 1), "a change is kept twice: " + JSON.stringify([...kept].filter(([, n]) => n > 1)));
  const pending = new Set(engine.pending().map((p) => p.mid));
  const refused = new Set(engine.refused().map((p) => p.mid));
  const shows = new Map<string, Set<string>>();
  for (const line of told) {
    const [what] = line as [string];
    if (what === "g") check(pending.has(line[1] as string), "an answered gesture is not queued: " + String(line[1]));
    if (what === "r") check(refused.has(line[1] as string), "an answered refusal is not kept: " + String(line[1]));
    if (what === "s") check(pending.has(line[2] as string), "an answered save is not queued: " + String(line[2]));
    if (what === "G") for (const mid of line[1] as string[]) if (mid !== "") check(pending.has(mid), "an answered group member is not queued: " + mid);
    // The words a note may show: its last answered save's, or those of a save tried after it.
    if (what === "s") shows.set(line[1] as string, new Set([line[3] as string]));
    if (what === "G") shows.set(line[2] as string, new Set([line[3] as string]));
    if (what === "try") shows.get(line[1] as string)?.add(line[2] as string);
  }
  for (const [id, words] of shows) {
    const text = await engine.text("note", id, "body");
    check(text !== undefined && words.has(text), `note ${id} shows ${JSON.stringify(text?.slice(0, 40))}, not its last answered save`);
  }
  const oracle = await replayOf(host);
  check(canonicalJson(await engine.rows("note")) === canonicalJson(oracle.rows), "the rows differ from a fresh replay of the disk");
  for (const [id, words] of oracle.texts) check((await engine.text("note", id, "body")) === words, `note ${id}'s words differ from a fresh replay`);
  engine.disk.close();
}

/** The host with a port that fails the next store write with `fault` while one is set. */
function faulty(): { host: SqliteHost; fail(e: unknown): void } {
  const base = helperSqlite();
  let fault: unknown;
  const host: SqliteHost = {
    ...base,
    open(path) {
      const port = base.open(path);
      return {
        exec: (sql) => port.exec(sql),
        all: (sql, params) => port.all(sql, params),
        inTransaction: () => port.inTransaction(),
        close: () => port.close(),
        run: (sql, params) => {
          if (fault !== undefined && sql.startsWith("INSERT OR REPLACE INTO") && !sql.includes("_journal") && !sql.includes("_tabs")) {
            const e = fault;
            fault = undefined;
            throw e;
          }
          return port.run(sql, params);
        },
      };
    },
  };
  return { host, fail: (e) => (fault = e) };
}

async function fullDevice(): Promise<void> {
  const { host, fail } = faulty();
  const disk = SqliteDisk.open(host, TEST_FILE);
  const room: boolean[] = [];
  const engine = await DeviceEngine.boot(disk, testApp, transport);
  disk.onRoom = (r) => room.push(r);
  await engine.mutate("create", { id: "full", texts: { body: "kept" } });
  const faults: [string, unknown][] = [
    ["SQLite's full", Object.assign(new Error("helper sql: database or disk is full"), { errcode: 13 })],
    ["a quota error", Object.assign(new Error("helper sql: disk I/O error (Disk quota exceeded, os error 122)"), { errcode: 10 })],
  ];
  for (const [name, error] of faults) {
    fail(error);
    const thrown = await engine.mutate("set", { id: "full", values: { lost: name } }).catch((e: unknown) => e);
    check(thrown instanceof DeviceFullError, `${name}: answered ${String(thrown)}, not DeviceFullError`);
    check((await engine.row("note", "full"))?.values.lost === undefined, `${name}: the refused write shows`);
    check(room[room.length - 1] === false, `${name}: room not told false`);
    const fresh = await replayOf(helperSqlite());
    check(fresh.rows.find((r) => r.id === "full")?.values.lost === undefined, `${name}: the refused write is on disk`);
    const next = await engine.mutate("set", { id: "full", values: { after: name } });
    check(next.status === "applied" && (await engine.row("note", "full"))?.values.after === name, `${name}: the next write did not land`);
    check(room[room.length - 1] === true, `${name}: room not told true again`);
  }
  disk.close();
}

try {
  if (TEST_TOLD === null) await fullDevice();
  else await afterKills(TEST_TOLD.map((line) => JSON.parse(line) as unknown[]));
} catch (e) {
  failed++;
  say("FAILED " + String((e as Error)?.stack ?? e));
}
say(`${passed} passed, ${failed} failed`);
