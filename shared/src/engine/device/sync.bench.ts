// The device's sync beside the core it stands on, taking turns in one run:
// (a) `receive` of 1,000 entries (100 of them versions of a 100 KB note) on a fresh engine, beside
//     landing the same entries as one Run on a plain store;
// (c) `push` of 1,000 small changes through an in-process door, beside the door's commit of the
//     same five request bodies.
// Paired turns of each (see `pairedTurns`) are printed before tinybench's rows.

import { bench, describe } from "vitest";
import { pairedTurnCount, pairedTurns } from "../../bench/paired.test-support";
import { noteText } from "../../bench/texts.test-support";
import { hashText } from "../../hash";
import { newId } from "../../ids";
import { applyEntry, newRun, settleRun } from "../apply";
import { commit, type CommitRequest } from "../commit";
import { MemoryDoor } from "../memoryDoor.test-support";
import { PlainStore } from "../memorySource.test-support";
import type { Entry } from "../model";
import { testApp, testKinds } from "../testApp.test-support";
import type { DeviceEngine } from "./device";
import { DOOR_NOW, LocalDoor, syncEngine } from "./sync.test-support";

// ---- (a) a log of 1,000 entries made once by a writer engine ----

// The test app's notes stop at 20 KB: the bench's kind takes a 100 KB note.
const kinds = { ...testKinds, note: { ...testKinds.note, textMaxBytes: 1_000_000 } };
const app = { ...testApp, kinds };
const big = noteText(100_000, 7);
const logDoor = new LocalDoor(app);
const entries: Entry[] = await (async () => {
  const { engine } = await syncEngine(logDoor.transport(), undefined, "shelf", app, newId);
  await engine.pull();
  await engine.mutate("create", { id: "big", texts: { body: big } });
  let words = big;
  for (let i = 0; i < 999; i++) {
    if (i % 10 === 0) {
      const at = (i * 997) % words.length;
      words = words.slice(0, at) + " v" + i + words.slice(at);
      await engine.saveText("note", "big", "body", words, { sitting: i });
      // Sent at once, so each version is an entry of its own.
      await engine.push();
    } else await engine.mutate("create", { id: "n" + i, values: { i }, texts: { body: "small " + i } });
    if (i % 150 === 149) await engine.push();
  }
  await engine.push();
  return logDoor.door.log.slice();
})();

// Each turn takes a fresh engine from a pool made before the turns begin, so neither side times
// the making of its subject.
const TURNS = { warmupIterations: 1, warmupTime: 0, iterations: 8, time: 0 };
const PAIRED = pairedTurnCount(10);
const POOL = 9 + PAIRED + 1;

async function pool(make: () => Promise<DeviceEngine>): Promise<DeviceEngine[]> {
  const out: DeviceEngine[] = [];
  for (let i = 0; i < POOL; i++) out.push(await make());
  return out;
}

const receivers = await pool(async () => (await syncEngine(logDoor.transport(), undefined, "shelf", app, newId)).engine);

async function engineReceive(): Promise<void> {
  await (receivers.pop() as DeviceEngine).receive(entries);
}

function coreRun(): void {
  const store = new PlainStore();
  const run = newRun();
  for (const e of entries) applyEntry(store, e, kinds, run.later, run.checks);
  settleRun(store, run, kinds, true);
}

const receiveName = `receive of ${entries.length} entries (100 versions of a 100 KB note)`;
await pairedTurns(receiveName + ", engine beside one Run on a plain store", engineReceive, coreRun, PAIRED);

describe(receiveName, () => {
  bench("engine receive", engineReceive, TURNS);
  bench("core: one Run on a plain store", coreRun, TURNS);
});

// ---- (c) push of 1,000 small changes ----

const bodies: string[] = [];
const pushers = await pool(async () => {
  // The bodies a push sends are kept for the door's own turn beside it.
  const net = new LocalDoor().transport();
  const under = net.commit;
  net.commit = (body) => {
    bodies.push(body);
    return under(body);
  };
  const engine = (await syncEngine(net, undefined, "shelf", undefined, newId)).engine;
  await engine.pull();
  for (let i = 0; i < 1_000; i++) await engine.mutate("create", { id: "p" + i, values: { i } });
  return engine;
});

async function enginePush(): Promise<void> {
  await (pushers.pop() as DeviceEngine).push();
}

// The bodies are those of the first push made: the engine's side goes first.
async function doorCommit(): Promise<void> {
  if (bodies.length < 5) throw new Error("bench: the door's side ran before a push sent its bodies");
  const door = new MemoryDoor(testKinds);
  for (const body of bodies.slice(0, 5)) await commit(door, testApp, JSON.parse(body) as CommitRequest, { uid: "u1", role: "owner" }, hashText(body), () => DOOR_NOW, {});
}

await pairedTurns("push of 1,000 small changes, engine beside the door's commit of the same five bodies", enginePush, doorCommit, PAIRED);

describe("push of 1,000 small changes", () => {
  bench("engine push", enginePush, TURNS);
  bench("door: commit of the same five bodies", doorCommit, TURNS);
});
