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
import { forgetPageAddresses, pointPageAt } from "./pageSession.test-support";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

let double: ServiceDouble;
let shelfNo = 0;

beforeAll(async () => {
  double = await startServiceDouble({ port: 0, app: testApp, sessions: { T1: "u1", T2: "u2" } });
  pointPageAt(double);
});
afterAll(async () => {
  await double.close();
  forgetPageAddresses();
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
    // Lines of words: one 10 KB line would be the note's title, past a value's cap, and refused.
    const big = "words of a long note\n".repeat(500);
    expect((await a.engine.mutate("create", { id: "big", texts: { body: big } })).status).toBe("applied");
    expect(await a.engine.push()).toBe("done");
    const c = await deviceOn(shelf);
    await c.engine.pull();
    expect(c.engine.listedWhole("note")).toBe(true);
    // The listing left the large words out; the pull read the row whole before it resolved.
    expect(c.engine.hasTexts("note", "big")).toBe(true);
    expect(await c.engine.text("note", "big", "body")).toBe(big);
    await c.engine.fetchTexts();
    expect(c.engine.textsOwed()).toBe(0);
    expect(dumpOf(c.engine)).toBe(double.ctl.log({ shelf }).rows);
  });

  test("storage full with two of five landed: those two are done, the other three go later", async () => {
    const a = await deviceOn(shelf);
    await a.engine.pull();
    for (let i = 1; i <= 5; i++) await a.engine.mutate("create", { id: "n" + i, values: { i } });
    double.ctl.fault({ kind: "landPartial", n: 2, status: 409, code: "storage_full", route: "commit" });
    expect(await a.engine.push()).toBe("full");
    expect(a.engine.full).toMatchObject({ landed: 2 });
    // The landed two were read back from the log at once and left the queue.
    expect(a.engine.pending().map((p) => [p.args.id, p.state])).toEqual([["n3", "unsent"], ["n4", "unsent"], ["n5", "unsent"]]);
    await settle([a]);
    const log = double.ctl.log({ shelf });
    expect(log.entries.map((e) => e.mutation.id)).toHaveLength(5);
    expect(dumpOf(a.engine)).toBe(log.rows);
  });

  test("413 on one change keeps it refused too_large; among six the next requests are halved", async () => {
    const a = await deviceOn(shelf);
    await a.engine.pull();
    await a.engine.mutate("create", { id: "solo", values: {} });
    double.ctl.fault({ kind: "status", status: 413, body: { code: "too_large" }, route: "commit" });
    expect(await a.engine.push()).toBe("done");
    expect(a.engine.refused().map((p) => p.reason)).toEqual(["too_large"]);
    for (let i = 1; i <= 6; i++) await a.engine.mutate("create", { id: "m" + i, values: { i } });
    double.ctl.fault({ kind: "status", status: 413, body: { code: "too_large" }, route: "commit" });
    const sizes: number[] = [];
    const net = a.engine.net;
    const commit = net.commit.bind(net);
    (net as { commit: typeof commit }).commit = (body) => {
      sizes.push((JSON.parse(body) as { mutations: unknown[] }).mutations.length);
      return commit(body);
    };
    expect(await a.engine.push()).toBe("done");
    expect(sizes[0]).toBe(6);
    expect(sizes[1]).toBe(3);
    await a.engine.pull();
    expect(dumpOf(a.engine)).toBe(double.ctl.log({ shelf }).rows);
  });

  test("an answer that keeps naming no fate for a change: the third reads the log and the change leaves as seen", async () => {
    const a = await deviceOn(shelf);
    await a.engine.pull();
    await a.engine.mutate("create", { id: "n1", values: {} });
    await a.engine.mutate("create", { id: "n2", values: {} });
    double.ctl.fault({ kind: "dropFate", index: 0, route: "commit", times: 3 });
    await expect(a.engine.push()).rejects.toThrow("has no entry for");
    expect(a.engine.answerFault()?.n).toBe(1);
    await expect(a.engine.push()).rejects.toThrow("has no entry for");
    expect(await a.engine.push()).toBe("done");
    expect(a.engine.answerFault()).toBeUndefined();
    await a.engine.pull();
    expect(a.engine.pending()).toEqual([]);
    expect(a.engine.refused()).toEqual([]);
    expect(dumpOf(a.engine)).toBe(double.ctl.log({ shelf }).rows);
  });

  test("a log page with a field of the wrong type writes nothing; the next pull reads on", async () => {
    const a = await deviceOn(shelf);
    const b = await deviceOn(shelf);
    await a.engine.pull();
    await b.engine.pull();
    await a.engine.mutate("create", { id: "n1", values: {} });
    await a.engine.push();
    const cursor = b.engine.meta.cursor;
    double.ctl.fault({ kind: "mangle", seed: 2, route: "entries" });
    await expect(b.engine.pull()).rejects.toThrow("log: the service answered a page that cannot be read");
    expect(b.engine.meta.cursor).toBe(cursor);
    await b.engine.pull();
    expect(dumpOf(b.engine)).toBe(double.ctl.log({ shelf }).rows);
  });

  test("a role turned reader while changes wait: the door refuses them and their words are kept", async () => {
    const a = await deviceOn(shelf);
    await a.engine.pull();
    await a.engine.mutate("create", { id: "n1", texts: { body: "mine\n" } });
    double.ctl.setMember({ shelf, uid: "u1", role: "reader" });
    expect(await a.engine.push()).toBe("done");
    expect(a.engine.refused().map((p) => [p.reason, p.args.texts])).toEqual([["denied", { body: "mine\n" }]]);
    double.ctl.setMember({ shelf, uid: "u1", role: "owner" });
  });

  test("a log trimmed below the cursor relists; listCheaper relists only when nothing is owed", async () => {
    const a = await deviceOn(shelf);
    const b = await deviceOn(shelf);
    await a.engine.pull();
    await b.engine.pull();
    await a.engine.mutate("create", { id: "n1", values: {} });
    await a.engine.mutate("create", { id: "n2", values: {} });
    await a.engine.push();
    double.ctl.trim({ shelf, floor: double.ctl.log({ shelf }).seq });
    const journalBefore = double.ctl.journal().length;
    await b.engine.pull();
    expect(double.ctl.journal().slice(journalBefore).some((l) => l.route === "list")).toBe(true);
    expect(dumpOf(b.engine)).toBe(double.ctl.log({ shelf }).rows);
    double.ctl.trim({ shelf, floor: 0 });

    double.ctl.setListCheaper({ shelf, on: true });
    await b.engine.mutate("create", { id: "n3", values: {} });
    let mark = double.ctl.journal().length;
    await b.engine.pull();
    expect(double.ctl.journal().slice(mark).some((l) => l.route === "list")).toBe(false);
    await b.engine.push();
    mark = double.ctl.journal().length;
    await b.engine.pull();
    expect(double.ctl.journal().slice(mark).some((l) => l.route === "list")).toBe(true);
    double.ctl.setListCheaper({ shelf, on: false });
    expect(dumpOf(b.engine)).toBe(double.ctl.log({ shelf }).rows);
  });

  test("a listing cut short resumes from its cursors; a cursor no longer taken starts it again", async () => {
    const a = await deviceOn(shelf);
    await a.engine.pull();
    for (let i = 0; i < 10; i++) await a.engine.mutate("do", { steps: Array.from({ length: 100 }, (_, j) => ({ op: "create", id: `r${i}-${j}`, values: { i, j } })) });
    expect(await a.engine.push()).toBe("done");
    const device = new MemoryDevice();
    const c = await deviceOn(shelf, device);
    // The second page of the listing fails: the listing stays on disk with its ranges.
    let pages = 0;
    const rows = c.engine.net.rows.bind(c.engine.net);
    (c.engine.net as { rows: typeof rows }).rows = (cursor, split) => (++pages === 2 ? Promise.resolve({ status: 503, body: {} }) : rows(cursor, split));
    await expect(c.engine.pull()).rejects.toThrow("rows 503");
    const listing = c.engine.disk.mem.meta?.get("listing") as { ranges: { next: string }[] } | undefined;
    expect(listing?.ranges.length).toBeGreaterThan(0);
    expect(c.engine.meta.booted).toBe(false);
    c.engine.disk.close();
    // A reload: the first range's cursor has expired, so the listing begins again and ends whole.
    double.ctl.expireCursors({ cursors: [listing?.ranges[0]?.next as string] });
    const again = await deviceOn(shelf, device);
    await again.engine.pull();
    expect(again.engine.meta.booted).toBe(true);
    expect(dumpOf(again.engine)).toBe(double.ctl.log({ shelf }).rows);
  });
});
