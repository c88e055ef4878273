// A service self-test bundle for the helper's sync end to end: two device engines, each on its own
// SQLite replica in the run's folder, reach the loopback service double through the engine's own
// account transport over the network script, while the double strikes seeded faults the script
// armed. Run once on a shelf a device in Node has seeded: both list it, edit other lines of one
// note offline, make a change only the door refuses, and the second engine is restarted with a
// request out whose answer never came. Both push and pull until nothing is owed. Run again on the
// shelf as it ends: two new devices list it. Each run passes with the digest of each device's
// acked rows and words in the double's dump form; the script checks them against the double.
import { DeviceEngine } from "../../../shared/src/engine/device";
import { dumpOf } from "../../../shared/src/engine/device/sync.test-support";
import type { Transport } from "../../../shared/src/engine/device/transport";
import { testApp } from "../../../shared/src/engine/testApp.test-support";
import { sha256HexUtf8 } from "../../../shared/src/hash";
import { helperSqlite } from "../../../src/lib/engine/sqlite/helperSqlite";
import { SqliteDisk } from "../../../src/lib/engine/sqlite/sqliteDisk";
import { accountTransport } from "../../../src/lib/engine/transport/accountTransport";

interface SyncArgs {
  dir: string;
  shelf: string;
}
interface CallerOps {
  op_helper_selftest_sync_args(): SyncArgs;
  op_helper_selftest_sync_passed(sentence: string): void;
}

const ops = (globalThis as unknown as { __tgHelper: { core: { ops: CallerOps } } }).__tgHelper.core.ops;
const args = ops.op_helper_selftest_sync_args();
const disks = SqliteDisk.replica(helperSqlite(), args.dir);
/** Rounds of push and pull while the double's faults are struck; each fault the script arms is counted. */
const ROUNDS_MAX = 40;

function check(ok: boolean, what: string): void {
  if (!ok) throw new Error("helper sync e2e: " + what);
}

interface Device {
  name: string;
  engine: DeviceEngine;
}

/** An engine booted on the replica `name`; `net` may wrap the account transport. */
async function boot(name: string, wrap: (t: Transport) => Transport = (t) => t): Promise<Device> {
  const holder: { engine?: DeviceEngine } = {};
  const net = wrap(accountTransport(args.shelf, () => holder.engine?.device ?? ""));
  const engine = await DeviceEngine.boot(await disks.open(name), testApp, net);
  holder.engine = engine;
  return { name, engine };
}


const faults: string[] = [];

/** Push and pull until the device owes nothing; a round a fault broke is tried again. */
async function settle(d: Device): Promise<void> {
  for (let round = 0; round < ROUNDS_MAX; round++) {
    try {
      const pushed = await d.engine.push();
      await d.engine.pull();
      if (pushed === "done" && d.engine.pending().length === 0 && d.engine.textsOwed() === 0) return;
      if (pushed !== "done") faults.push(`${d.name} push ${pushed}`);
    } catch (e) {
      faults.push(`${d.name} ${e instanceof Error ? e.message : String(e)}`);
    }
  }
  throw new Error(`helper sync e2e: ${d.name} still owes ${d.engine.pending().length} changes after ${ROUNDS_MAX} rounds (${faults.join("; ")})`);
}

/** The shelf listed; a listing a fault broke is tried again. */
async function listed(d: Device): Promise<void> {
  for (let round = 0; round < ROUNDS_MAX; round++) {
    try {
      await d.engine.pull();
      return;
    } catch (e) {
      faults.push(`${d.name} ${e instanceof Error ? e.message : String(e)}`);
    }
  }
  throw new Error(`helper sync e2e: ${d.name} could not list the shelf (${faults.join("; ")})`);
}

async function firstRun(a: Device, b: Device): Promise<string> {
  check((await a.engine.text("note", "n1", "body")) === "one\ntwo\nthree\n", "the note the Node device made did not arrive whole");
  // Offline edits of other lines of one note on both devices, and a note each.
  check((await a.engine.saveText("note", "n1", "body", "ONE\ntwo\nthree\n"))?.status === "applied", "a's save was not applied");
  check((await b.engine.saveText("note", "n1", "body", "one\ntwo\nTHREE\n"))?.status === "applied", "b's save was not applied");
  check((await a.engine.mutate("create", { id: "a1", texts: { body: "from a\n" } })).status === "applied", "a's note was not made");
  // The press runs with no actor here, so only the door refuses this one; its words are kept.
  check((await a.engine.mutate("create", { id: "denied", deny: true, texts: { body: "kept words\n" } })).status === "applied", "the press refused what only the door refuses");
  for (let i = 0; i < 3; i++) check((await b.engine.mutate("create", { id: "b" + i, values: { i }, texts: { body: `from b ${i}\n` } })).status === "applied", "b's note was not made");
  await settle(a);
  const refused = a.engine.refused();
  check(refused.length === 1 && refused[0]?.reason === "denied" && refused[0].args.id === "denied", "the door's refusal is not kept: " + JSON.stringify(refused.map((p) => [p.args.id, p.reason])));
  const kept = refused[0]?.args.texts as { body?: string } | undefined;
  check(kept?.body === "kept words\n", "the refused change lost its words");
  // The second engine sends a request whose answer is lost as it lands, and is restarted with it out.
  let lost = false;
  b.engine.disk.close();
  const crashing = await boot("B", (t) => ({
    ...t,
    commit: async (body) => {
      const answer = await t.commit(body);
      if (!lost) {
        lost = true;
        throw new Error("the answer was lost as the device stopped");
      }
      return answer;
    },
  }));
  // A fault the double strikes first leaves the request out too; it goes again until one lands.
  for (let round = 0; round < ROUNDS_MAX && !lost; round++) await crashing.engine.push();
  check(lost, "no request of the device that stops reached the door");
  check(crashing.engine.pending().length > 0, "the restarted device's queue is empty before its answer came");
  crashing.engine.disk.close();
  const restarted = await boot("B");
  await settle(restarted);
  await settle(a);
  check((await a.engine.text("note", "n1", "body")) === "ONE\ntwo\nTHREE\n", "the two devices' edits of one note did not merge: " + JSON.stringify(await a.engine.text("note", "n1", "body")));
  const sentence = `A ${sha256HexUtf8(dumpOf(a.engine))} B ${sha256HexUtf8(dumpOf(restarted.engine))}`;
  a.engine.disk.close();
  restarted.engine.disk.close();
  return sentence;
}

async function secondRun(a: Device, b: Device): Promise<string> {
  await settle(a);
  await settle(b);
  check((await a.engine.text("note", "n1", "body")) === "ONE\nTWO\nTHREE\n", "the Node device's edit did not reach a new device: " + JSON.stringify(await a.engine.text("note", "n1", "body")));
  const sentence = `A ${sha256HexUtf8(dumpOf(a.engine))} B ${sha256HexUtf8(dumpOf(b.engine))}`;
  a.engine.disk.close();
  b.engine.disk.close();
  return sentence;
}

const a = await boot("A");
const b = await boot("B");
await listed(a);
await listed(b);
// A shelf the first run already worked on holds the first device's note.
const again = a.engine.rowsMap.has("note\0a1");
const sentence = again ? await secondRun(a, b) : await firstRun(a, b);
ops.op_helper_selftest_sync_passed(`${again ? "second" : "first"} run: ${sentence}; faults met: ${faults.length}`);
