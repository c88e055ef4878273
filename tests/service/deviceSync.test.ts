// Device engines syncing one shelf through the double over HTTP: each engine on its own memory
// disk sends its queue with `push`, reads the log with `pull`, and every device ends holding the
// double's rows byte for byte. Faults the double puts on its routes show that a change lands
// once whatever the network did, and a refused change keeps its words.

import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import type { DeviceEngine } from "../../shared/src/engine/device";
import { engineOn } from "../../shared/src/engine/device/engine.test-support";
import { MemorySource } from "../../shared/src/engine/memorySource.test-support";
import { textKey, type Row } from "../../shared/src/engine/model";
import { testApp, testKinds } from "../../shared/src/engine/testApp.test-support";
import { setSessionKeeper, STAMP_KEY, TOKEN_KEY, type Keeper } from "../../src/lib/sessionAuth";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

let double: ServiceDouble;
const kept = new Map<string, string>();
const keeper: Keeper = { get: (k) => kept.get(k) ?? null, set: (k, v) => void kept.set(k, v), clear: (k) => void kept.delete(k) };
let shelfNo = 0;

beforeAll(async () => {
  double = await startServiceDouble({ port: 0, app: testApp, sessions: { T1: "u1", T2: "u2" } });
  setSessionKeeper(keeper, true);
  (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__ = { VITE_API_URL: double.api, VITE_WS_URL: double.ws };
  kept.set(STAMP_KEY, "s0");
  kept.set(TOKEN_KEY, "T1");
});
afterAll(async () => {
  await double.close();
  delete (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__;
});

/** A fresh shelf id of the service's shape for each test. */
function freshShelf(): string {
  shelfNo++;
  const id = "4" + String(shelfNo).padStart(12, "0").replace(/[ILOU]/g, "0");
  double.ctl.addShelf({ id, members: { u1: "owner", u2: "reader" } });
  return id;
}

interface Dev {
  engine: DeviceEngine;
  device: MemoryDevice;
}

async function deviceOn(shelf: string, device = new MemoryDevice()): Promise<Dev> {
  const holder: { engine?: DeviceEngine } = {};
  const net = accountTransport(shelf, () => holder.engine?.device ?? "");
  const { engine } = await engineOn(device, "shelf", testApp, {});
  // The engine test helper boots without a transport; the sync steps read `net` from the frame.
  (engine as unknown as { net: unknown }).net = net;
  holder.engine = engine;
  return { engine, device };
}

/** A device's acked rows and words in the double's dump form. */
function dumpOf(engine: DeviceEngine): string {
  const source = new MemorySource(testKinds);
  for (const row of engine.rowsMap.values()) {
    source.putRow(row as Row);
    for (const field of Object.keys(row.texts)) {
      const words = engine.textsMap.get(textKey(row.kind, row.id, field));
      if (typeof words === "string") source.putText(row.kind, row.id, field, words);
    }
  }
  return source.plainCopy().dump();
}

async function settle(devs: readonly Dev[]): Promise<void> {
  for (let round = 0; round < 3; round++) {
    for (const d of devs) expect(await d.engine.push()).toBe("done");
    for (const d of devs) await d.engine.pull();
  }
}

describe("devices converge through the double", () => {
  let shelf: string;
  beforeEach(() => {
    double.ctl.clearFaults();
    shelf = freshShelf();
  });

  test("a note made on one device reaches the other once, and both dump the double's rows", async () => {
    const a = await deviceOn(shelf);
    const b = await deviceOn(shelf);
    await a.engine.pull();
    await b.engine.pull();
    expect((await a.engine.mutate("create", { id: "n1", texts: { body: "hello\n" } })).status).toBe("applied");
    expect(await a.engine.push()).toBe("done");
    await b.engine.pull();
    expect(await b.engine.text("note", "n1", "body")).toBe("hello\n");
    expect(a.engine.pending()).toEqual([]);
    const rows = double.ctl.log({ shelf }).rows;
    expect(dumpOf(a.engine)).toBe(rows);
    expect(dumpOf(b.engine)).toBe(rows);
  });

  test("offline edits of other lines of one note on two devices merge", async () => {
    const a = await deviceOn(shelf);
    const b = await deviceOn(shelf);
    await a.engine.pull();
    await a.engine.mutate("create", { id: "n1", texts: { body: "one\ntwo\nthree\n" } });
    await a.engine.push();
    await b.engine.pull();
    await a.engine.saveText("note", "n1", "body", "ONE\ntwo\nthree\n");
    await b.engine.saveText("note", "n1", "body", "one\ntwo\nTHREE\n");
    await a.engine.saveText("note", "n1", "body", "ONE\ntwo\nthree\nfour\n");
    await settle([a, b]);
    const rows = double.ctl.log({ shelf }).rows;
    expect(await a.engine.text("note", "n1", "body")).toBe("ONE\ntwo\nTHREE\nfour\n");
    expect(dumpOf(a.engine)).toBe(rows);
    expect(dumpOf(b.engine)).toBe(rows);
  });

  test("a change refused at the door is kept with its words; the rest lands", async () => {
    const a = await deviceOn(shelf);
    await a.engine.pull();
    double.ctl.fault({ kind: "refuseName", name: "set", word: "nope", route: "commit" });
    await a.engine.mutate("create", { id: "n1", texts: { body: "x\n" } });
    await a.engine.mutate("set", { id: "n1", values: { color: "red" } });
    expect(await a.engine.push()).toBe("done");
    expect(a.engine.refused().map((p) => [p.name, p.reason])).toEqual([["set", "nope"]]);
    await a.engine.pull();
    expect(dumpOf(a.engine)).toBe(double.ctl.log({ shelf }).rows);
  });

  test("a drop after the door ran, a 503 and a delivery twice land each change once", async () => {
    const a = await deviceOn(shelf);
    const b = await deviceOn(shelf);
    await a.engine.pull();
    await b.engine.pull();
    await a.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    double.ctl.fault({ kind: "dropAfter", route: "commit" });
    expect(await a.engine.push()).toBe("retry");
    double.ctl.fault({ kind: "status", status: 503, route: "commit" });
    expect(await a.engine.push()).toBe("retry");
    double.ctl.fault({ kind: "twice", route: "commit" });
    expect(await a.engine.push()).toBe("done");
    await b.engine.mutate("create", { id: "n2", texts: { body: "b\n" } });
    await settle([a, b]);
    const log = double.ctl.log({ shelf });
    const mids = log.entries.map((e) => e.mutation.id);
    expect(new Set(mids).size).toBe(mids.length);
    expect(dumpOf(a.engine)).toBe(log.rows);
    expect(dumpOf(b.engine)).toBe(log.rows);
  });

  test("needs_base after a trim: a stale row base moves on and lands", async () => {
    const a = await deviceOn(shelf);
    const b = await deviceOn(shelf);
    await a.engine.pull();
    await a.engine.mutate("create", { id: "n1", values: { n: 1 } });
    await a.engine.push();
    await b.engine.pull();
    await a.engine.mutate("set", { id: "n1", values: { n: 2 } });
    await a.engine.push();
    await b.engine.mutate("set", { id: "n1", values: { m: 3 } });
    await settle([a, b]);
    expect(b.engine.refused()).toEqual([]);
    const rows = double.ctl.log({ shelf }).rows;
    expect(dumpOf(a.engine)).toBe(rows);
    expect(dumpOf(b.engine)).toBe(rows);
  });

  test("a third device lists a shelf of many rows in ranges, then keeps up with the log", async () => {
    const a = await deviceOn(shelf);
    await a.engine.pull();
    for (let i = 0; i < 30; i++) {
      const steps = Array.from({ length: 20 }, (_, j) => ({ op: "create", id: `r${i}-${j}`, values: { i, j } }));
      await a.engine.mutate("do", { steps });
    }
    await a.engine.mutate("create", { id: "big", texts: { body: "w".repeat(10_000) + "\n" } });
    expect(await a.engine.push()).toBe("done");
    const c = await deviceOn(shelf);
    await c.engine.pull();
    expect(c.engine.listedWhole("note")).toBe(true);
    await c.engine.fetchTexts();
    expect(c.engine.textsOwed()).toBe(0);
    expect(dumpOf(c.engine)).toBe(double.ctl.log({ shelf }).rows);
  });
});
