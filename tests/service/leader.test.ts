// Leaders against the double over HTTP and real sockets: three devices of one shelf, each led by
// a `Leader` whose page is always shown. Another device's words arrive by the socket alone while
// someone watches; with nobody watching the queue waits for a pause; closed sockets fall back on
// the log and reconnect; past the account's storage limit deletes land and edits wait.

import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { ServiceDouble } from "./serviceDouble";
import { freshShelf, ledDevice, leaderDouble, until, type LedDevice } from "./leader.support";

let double: ServiceDouble;
const running: LedDevice[] = [];

beforeAll(async () => {
  double = await leaderDouble();
});
afterAll(async () => {
  for (const d of running) await d.leader.stop();
  await double.close();
  delete (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__;
});

async function devices(shelf: string, n: number): Promise<LedDevice[]> {
  const out: LedDevice[] = [];
  for (let i = 0; i < n; i++) out.push(await ledDevice(double, shelf));
  running.push(...out);
  await until(() => double.ctl.sockets().filter((s) => s.shelf === shelf).length === n, "every socket open");
  // Each opened, pulled, and pulled again after its opening: from here only news moves them.
  await until(() => out.every((d) => d.opened > 0 && d.counts.log >= 2 && d.leader.watched() === n > 1 && !d.leader.status().catchingUp), "every device settled");
  return out;
}

const settled = (d: LedDevice): boolean => d.leader.status().owed === 0 && d.leader.status().catchingUp !== true;

describe("leaders against the double", () => {
  test("with B watching, A's change reaches B by the socket alone", async () => {
    const shelf = freshShelf(double);
    const [a, b, c] = (await devices(shelf, 3)) as [LedDevice, LedDevice, LedDevice];
    const before = { ...b.counts };
    await a.engine.mutate("create", { id: "n1", texts: { body: "From A.\n" } });
    await until(async () => (await b.engine.text("note", "n1", "body")) === "From A.\n", "A's note on B");
    await a.engine.saveText("note", "n1", "body", "From A, typed on.\n");
    await until(async () => (await b.engine.text("note", "n1", "body")) === "From A, typed on.\n", "A's words on B");
    await until(async () => (await c.engine.text("note", "n1", "body")) === "From A, typed on.\n", "A's words on C");
    expect({ log: b.counts.log, rows: b.counts.rows, rowsWhole: b.counts.rowsWhole }).toEqual({ log: before.log, rows: before.rows, rowsWhole: before.rowsWhole });
    await until(() => settled(a), "A owes nothing");
    expect(a.leader.status().syncedAt).not.toBeNull();
  });

  test("with nobody watching, a change waits for 2.5 s of quiet", async () => {
    const shelf = freshShelf(double);
    const [a] = (await devices(shelf, 1)) as [LedDevice];
    const made = Date.now();
    await a.engine.mutate("create", { id: "n1", texts: { body: "alone\n" } });
    await until(() => a.counts.commit === 1 && settled(a), "A sent");
    const landed = double.ctl.log({ shelf }).entries.at(-1);
    expect(landed?.mutation.name).toBe("create");
    expect(Date.now() - made).toBeGreaterThanOrEqual(2_500);
  });

  test("closed sockets: each leader pulls, then reconnects", async () => {
    const shelf = freshShelf(double);
    const devs = await devices(shelf, 3);
    const logs = devs.map((d) => d.counts.log);
    const tickets = devs.map((d) => d.counts.ticket);
    double.ctl.closeSockets({ shelf, code: 1012, reason: "restart" });
    await until(() => devs.every((d, i) => d.counts.log > (logs[i] as number)), "every leader pulled");
    await until(() => devs.every((d, i) => d.counts.ticket > (tickets[i] as number)) && double.ctl.sockets().filter((s) => s.shelf === shelf).length === 3, "every leader reconnected");
    // And the sockets carry news again.
    await devs[0]?.engine.mutate("create", { id: "n2", texts: { body: "after\n" } });
    await until(async () => (await devs[2]?.engine.text("note", "n2", "body")) === "after\n", "news after the reconnect");
  });

  test("under the storage limit, the deletes land and the edits wait", async () => {
    const shelf = freshShelf(double);
    const [a, b] = (await devices(shelf, 2)) as [LedDevice, LedDevice];
    await a.engine.mutate("create", { id: "n1", texts: { body: "one\n" } });
    await a.engine.mutate("create", { id: "n2", texts: { body: "two\n" } });
    await until(() => settled(a), "A's notes sent");
    double.ctl.storageLimit({ limit: 1_000, used: 990 });
    try {
      await a.engine.mutate("set", { id: "n2", values: { color: "red" } });
      await a.engine.mutate("bulk.delete", { id: "n1" });
      await until(() => a.leader.status().storageFull !== null && a.leader.status().owed === 1 && !a.leader.status().retrying, "A held");
      const names = double.ctl.log({ shelf }).entries.map((e) => e.mutation.name);
      expect(names).toContain("bulk.delete");
      expect(names).not.toContain("set");
      expect(a.leader.status().storageFull).toEqual({ used: 990, limit: 1_000 });
      await until(async () => (await b.engine.row("note", "n1")) === undefined, "the delete on B");
    } finally {
      double.ctl.storageLimit({ limit: null });
    }
  });
});
