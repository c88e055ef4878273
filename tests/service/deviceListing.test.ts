// A new device listing a shelf of 2,000 rows in ranges through the double over HTTP: the listing is
// cut by a failed page and resumed after a reload, and the 70 KB note the listing left out is read
// whole once, behind the listing, before the pull resolves.

import { afterAll, beforeAll, expect, test } from "vitest";
import { newId } from "../../shared/src/ids";
import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import type { DeviceEngine } from "../../shared/src/engine/device";
import { dumpOf, syncEngine } from "../../shared/src/engine/device/sync.test-support";
import type { Transport } from "../../shared/src/engine/device/transport";
import { testApp, testKinds } from "../../shared/src/engine/testApp.test-support";
import { forgetPageAddresses, pointPageAt } from "./pageSession.test-support";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

const SHELF = "7ABCDEFGHJKMN";
// The test app's notes stop at 20 KB; this shelf's take a 70 KB one.
const app = { ...testApp, kinds: { ...testKinds, note: { ...testKinds.note, textMaxBytes: 200_000 } } };
let double: ServiceDouble;

beforeAll(async () => {
  double = await startServiceDouble({ port: 0, app, sessions: { T1: "u1" }, shelves: [{ id: SHELF, members: { u1: "owner" } }] });
  pointPageAt(double);
});
afterAll(async () => {
  await double.close();
  forgetPageAddresses();
});

async function deviceOn(device: MemoryDevice, net: (t: Transport) => Transport = (t) => t): Promise<DeviceEngine> {
  const holder: { engine?: DeviceEngine } = {};
  const transport = net(accountTransport(SHELF, () => holder.engine?.device ?? ""));
  const { engine } = await syncEngine(transport, device, "shelf", app, newId);
  holder.engine = engine;
  return engine;
}

test("a third device lists 2,000 rows in ranges, cut and resumed, and reads its 70 KB note once behind the listing", async () => {
  const a = await deviceOn(new MemoryDevice());
  await a.pull();
  for (let i = 0; i < 10; i++) await a.mutate("do", { steps: Array.from({ length: 200 }, (_, j) => ({ op: "create", id: `r${i}-${j}`, values: { i, j } })) });
  const big = "a line of a long note, one of many\n".repeat(2_001);
  expect(big.length).toBeGreaterThan(70_000);
  expect((await a.mutate("create", { id: "big", texts: { body: big } })).status).toBe("applied");
  expect(await a.push()).toBe("done");

  // The third device's second listing page fails: the listing stays on disk with its ranges.
  const device = new MemoryDevice();
  let pages = 0;
  const cut = await deviceOn(device, (t) => ({ ...t, rows: (cursor, split) => (++pages === 2 ? Promise.resolve({ status: 503, body: {} }) : t.rows(cursor, split)) }));
  await expect(cut.pull()).rejects.toThrow("rows 503");
  expect(cut.meta.booted).toBe(false);
  cut.disk.close();

  // A reload resumes the ranges; the large words come in whole reads, the note asked once.
  const asked: string[] = [];
  const c = await deviceOn(device, (t) => ({
    ...t,
    rowsWhole: (kind, ids) => {
      asked.push(...ids);
      return (t.rowsWhole as NonNullable<Transport["rowsWhole"]>)(kind, ids);
    },
  }));
  await c.pull();
  expect(c.meta.booted).toBe(true);
  expect(c.rowsMap.size).toBe(2_001);
  expect(c.hasTexts("note", "big")).toBe(true);
  expect(await c.text("note", "big", "body")).toBe(big);
  expect(asked.filter((id) => id === "big")).toHaveLength(1);
  expect(dumpOf(c)).toBe(double.ctl.log({ shelf: SHELF }).rows);
});
