// The device in Node beside the helper's sync end to end: a device engine over a SQLite file
// (better-sqlite3) reaching the loopback service double through the engine's account transport,
// and the double's own view of the shelf. Each phase is one process; the file carries the device
// from one to the next.
//
// usage: node node_device.mjs PHASE DOUBLE_LINE FOLDER SHELF SESSION
//   seed  the device lists the shelf, lands a note of three lines, then edits its second line
//         offline (kept unsent)
//   sync  the device boots again from its file, pushes the edit over the two lines the helper's
//         devices changed meanwhile, pulls, and must hold the double's rows byte for byte
//   rows  prints the digest of the double's rows after checking its log: no mutation id twice,
//         and the change only the door refuses landed refused
// Fails with a message on standard error and exit status 1.
import { createHash } from "node:crypto";
import { DeviceEngine } from "../../../shared/src/engine/device";
import { dumpOf } from "../../../shared/src/engine/device/sync.test-support";
import type { Entry } from "../../../shared/src/engine/model";
import { testApp } from "../../../shared/src/engine/testApp.test-support";
import { nodeSqlite } from "../../../src/lib/engine/sqlite/nodeSqlite.test-support";
import { SqliteDisk } from "../../../src/lib/engine/sqlite/sqliteDisk";
import { accountTransport } from "../../../src/lib/engine/transport/accountTransport";
import { setSessionKeeper, STAMP_KEY, TOKEN_KEY, type Keeper } from "../../../src/lib/sessionAuth";

interface DoubleLine {
  api: string;
  ws: string;
  control: string;
  token: string;
}

const [phase, line, folder, shelf, session] = process.argv.slice(2);
if (phase === undefined || line === undefined || folder === undefined || shelf === undefined || session === undefined) {
  process.stderr.write("usage: node_device PHASE DOUBLE_LINE FOLDER SHELF SESSION\n");
  process.exit(2);
}
const double = JSON.parse(line) as DoubleLine;

function check(ok: boolean, what: string): void {
  if (!ok) throw new Error("node device: " + what);
}

async function control<T>(name: string, body: unknown): Promise<T> {
  const answer = await fetch(`${double.control}/${name}`, { method: "POST", headers: { authorization: "Bearer " + double.token, "content-type": "application/json" }, body: JSON.stringify(body) });
  check(answer.ok, `the double's control ${name} answered ${answer.status}`);
  return (await answer.json()) as T;
}

async function boot(): Promise<DeviceEngine> {
  const kept = new Map<string, string>([
    [STAMP_KEY, "s0"],
    [TOKEN_KEY, session as string],
  ]);
  const keeper: Keeper = { get: (k) => kept.get(k) ?? null, set: (k, v) => void kept.set(k, v), clear: (k) => void kept.delete(k) };
  setSessionKeeper(keeper, true);
  (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__ = { VITE_API_URL: double.api, VITE_WS_URL: double.ws };
  const holder: { engine?: DeviceEngine } = {};
  const net = accountTransport(shelf as string, () => holder.engine?.device ?? "");
  const engine = await DeviceEngine.boot(await SqliteDisk.replica(nodeSqlite(), folder as string).open("N"), testApp, net);
  holder.engine = engine;
  return engine;
}


async function seed(): Promise<void> {
  const engine = await boot();
  await engine.pull();
  check((await engine.mutate("create", { id: "n1", texts: { body: "one\ntwo\nthree\n" } })).status === "applied", "the note was not made");
  check((await engine.push()) === "done", "the note did not land");
  check((await engine.saveText("note", "n1", "body", "one\nTWO\nthree\n"))?.status === "applied", "the offline edit was not applied");
  engine.disk.close();
}

async function sync(): Promise<void> {
  const engine = await boot();
  check(engine.pending().length === 1, "the offline edit did not outlive the process");
  for (let round = 0; round < 3; round++) {
    check((await engine.push()) === "done", "the offline edit did not go");
    await engine.pull();
  }
  check(engine.pending().length === 0 && engine.refused().length === 0, "the device still owes changes");
  check((await engine.text("note", "n1", "body")) === "ONE\nTWO\nTHREE\n", "the three devices' edits of one note did not merge: " + JSON.stringify(await engine.text("note", "n1", "body")));
  const { rows } = await control<{ rows: string }>("log", { shelf });
  check(dumpOf(engine) === rows, "the device's rows differ from the double's");
  engine.disk.close();
}

async function rows(): Promise<void> {
  const log = await control<{ rows: string; entries: Entry[] }>("log", { shelf });
  const mids = log.entries.map((e) => e.mutation.id);
  check(new Set(mids).size === mids.length, "a mutation id stands twice in the log: " + mids.filter((m, i) => mids.indexOf(m) !== i).join(", "));
  const refused = log.entries.filter((e) => e.refused !== undefined).map((e) => e.refused);
  check(refused.length === 1 && refused[0] === "denied", "the log's refusals are not the door's one: " + JSON.stringify(refused));
  process.stdout.write(createHash("sha256").update(log.rows, "utf8").digest("hex") + "\n");
}

const phases: Record<string, () => Promise<void>> = { seed, sync, rows };
const run = Object.prototype.hasOwnProperty.call(phases, phase) ? phases[phase] : undefined;
if (run === undefined) {
  process.stderr.write(`node device: no phase ${phase}\n`);
  process.exit(2);
}
try {
  await run();
} catch (e) {
  process.stderr.write(`${e instanceof Error ? e.message : String(e)}\n`);
  process.exit(1);
}
// The double keeps idle connections a minute and fetch's pooled one would hold the process open
// as long: the phase is done, so the process ends now.
process.exit(0);
