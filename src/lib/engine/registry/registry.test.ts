// The device registry in Node: several tabs of one profile over one fake-indexeddb, Node's
// BroadcastChannel and the Web Locks double, with the loopback service double as the service.
import "fake-indexeddb/auto";
import { deviceFullKind, isDeviceFull } from "../../deviceFull";
import { IDBFactory } from "fake-indexeddb";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { DiskClosed, type Pend } from "../../../../shared/src/engine/disk/contract";
import { noTransport } from "../../../../shared/src/engine/device/engine.test-support";
import { testApp } from "../../../../shared/src/engine/testApp.test-support";
import { startServiceDouble, type ServiceDouble } from "../../../../tests/service/serviceDouble";
import { forgetPageAddresses, pointPageAt } from "../../../../tests/service/pageSession.test-support";
import { platformChannel } from "../idb/channel";
import { IdbDisks } from "../idb/idbDisks";
import { FakeClock } from "../leader/fakeClock.test-support";
import type { Presence } from "../leader";
import { ShelfDevice } from "../shelfDevice";
import { accountTransport } from "../transport/accountTransport";
import { LocksProfile, type LocksTab } from "./locks.test-support";
import { nameOf, WireSessionRefused } from "./names";
import { DeviceRegistry, readDevicesMessage, replicaRoom, type RegistryOptions } from "./registry";

const SHELF = "0ABCDEFGHJKMN";
let double: ServiceDouble;
// No socket in Node: a hidden page reads the log over HTTP and sends at once.
const hidden: Presence = { shown: () => false, online: () => true, listen: () => () => undefined };

beforeAll(async () => {
  double = await startServiceDouble({ port: 0, filesPort: 0, app: testApp, sessions: { T1: "u1" }, shelves: [{ id: SHELF, members: { u1: "owner" } }] });
});
afterAll(async () => {
  await double.close();
  forgetPageAddresses();
});
beforeEach(() => {
  pointPageAt(double);
  double.ctl.clearFaults();
});

let accounts = 0;
const tabs: { registry: DeviceRegistry; locks?: LocksTab }[] = [];
afterEach(async () => {
  for (const t of tabs.splice(0)) {
    await t.registry.dispose();
    t.locks?.end();
  }
});

/** A profile: one IndexedDB, one lock table; each `tab()` a window with its own registry. */
function profile(over: Partial<RegistryOptions> = {}, lease = false) {
  const factory = new IDBFactory();
  const locks = new LocksProfile();
  const account = `acct${++accounts}-${process.pid}-${Date.now().toString(36)}`;
  const tab = (extra: Partial<RegistryOptions> = {}) => {
    const lockTab = lease ? undefined : locks.tab();
    const registry = new DeviceRegistry({
      account,
      channel: platformChannel,
      ...(lockTab === undefined ? {} : { locks: lockTab }),
      disks: new IdbDisks({ factory, channel: platformChannel }),
      transport: (shelf, deviceId, gone) => accountTransport(shelf, deviceId, undefined, { gone: () => gone() }),
      app: testApp,
      presence: hidden,
      random: () => 0.5,
      ...over,
      ...extra,
    });
    tabs.push({ registry, ...(lockTab === undefined ? {} : { locks: lockTab }) });
    registry.start();
    return { registry, locks: lockTab };
  };
  return { factory, locks, account, tab };
}

const logged = (): string[] => double.ctl.log({ shelf: SHELF }).entries.map((e) => e.mutation.id);
const leaders = (...rs: DeviceRegistry[]): number => rs.filter((r) => r.driving().includes(SHELF)).length;

describe("the device registry across tabs", () => {
  it("leads in one tab only, which sends a change made in the other; when it ends, the other sends the rest, each once", async () => {
    const p = profile();
    const a = p.tab().registry;
    const b = p.tab().registry;
    const da = await a.show(SHELF);
    const db = await b.show(SHELF);
    await vi.waitFor(() => expect(leaders(a, b)).toBe(1), { timeout: 20_000 });
    const [leader, other, otherDevice] = a.driving().includes(SHELF) ? [a, b, db] : [b, a, da];
    const first = await otherDevice!.gesture(() => otherDevice!.engine.mutate("create", { id: "one" }), (o) => o.status === "applied");
    const mid = first.status === "applied" ? first.mid : "";
    await vi.waitFor(() => expect(logged()).toContain(mid), { timeout: 20_000 });
    expect(leaders(a, b)).toBe(1);

    // More changes in the tab that does not lead, and the leading tab closes at once.
    const mids: string[] = [];
    for (const id of ["two", "three", "four"]) {
      const o = await otherDevice!.gesture(() => otherDevice!.engine.mutate("create", { id }), (x) => x.status === "applied");
      if (o.status === "applied") mids.push(o.mid);
    }
    await leader.dispose();
    await vi.waitFor(() => expect(other.driving()).toContain(SHELF), { timeout: 20_000 });
    await vi.waitFor(() => expect(logged()).toEqual(expect.arrayContaining(mids)), { timeout: 20_000 });
    const log = logged();
    for (const m of [mid, ...mids]) expect(log.filter((x) => x === m)).toHaveLength(1);
    await vi.waitFor(() => expect(other.status(SHELF)?.owed).toBe(0), { timeout: 20_000 });
  });

  it("drives a shelf left owing by a closed tab, then lets it go", async () => {
    const p = profile();
    // A tab wrote a change and closed before any tab sent it.
    const disks = new IdbDisks({ factory: p.factory, channel: undefined });
    const left = await ShelfDevice.open(SHELF, nameOf(p.account, SHELF), { app: testApp, net: noTransport, disks });
    const made = await left.engine.mutate("create", { id: "left-behind" });
    left.close();
    const c = p.tab().registry;
    await vi.waitFor(() => expect(made.status === "applied" && logged()).toContain(made.status === "applied" ? made.mid : "?"), { timeout: 20_000 });
    await vi.waitFor(() => expect([c.driving(), c.has(SHELF)]).toEqual([[], false]), { timeout: 20_000 });
    expect((await disks.owing(nameOf(p.account, SHELF)))?.pending).toEqual([]);
  });

  it("a tab taking over reads the disk first: a change whose word never came from the tab that wrote it is sent", async () => {
    const p = profile();
    const a = p.tab().registry;
    const b = p.tab().registry;
    await a.show(SHELF);
    await vi.waitFor(() => expect(a.driving()).toContain(SHELF), { timeout: 20_000 });
    await b.show(SHELF);
    // A writer that ended between its commit and its word to the other tabs: it has no channel.
    const disks = new IdbDisks({ factory: p.factory, channel: undefined });
    const silent = await ShelfDevice.open(SHELF, nameOf(p.account, SHELF), { app: testApp, net: noTransport, disks });
    const made = await silent.engine.mutate("create", { id: "unheard" });
    silent.close();
    const mid = made.status === "applied" ? made.mid : "?";
    await a.dispose();
    await vi.waitFor(() => expect(b.driving()).toContain(SHELF), { timeout: 20_000 });
    await vi.waitFor(() => expect(logged()).toContain(mid), { timeout: 20_000 });
  });

  it("drained from a tab that does not lead waits until the leading tab sent its changes", async () => {
    const p = profile();
    const a = p.tab().registry;
    const b = p.tab().registry;
    await a.show(SHELF);
    await vi.waitFor(() => expect(a.driving()).toContain(SHELF), { timeout: 20_000 });
    const device = await b.keep(SHELF);
    const made = await device.gesture(() => device.engine.mutate("create", { id: "drained" }), (o) => o.status === "applied");
    const owed = await b.drained(SHELF);
    expect(owed.pending).toEqual([]);
    expect(logged()).toContain(made.status === "applied" ? made.mid : "?");
  });

  it("drained ends with the abort when its signal is aborted while changes are still owed", async () => {
    const busy = () => Promise.resolve({ status: 503, body: {} });
    const p = profile({ transport: () => ({ commit: busy, log: busy, rows: busy }) });
    const a = p.tab().registry;
    const device = await a.keep(SHELF);
    await device.gesture(() => device.engine.mutate("create", { id: "stuck" }), (o) => o.status === "applied");
    const stop = new AbortController();
    const waiting = a.drained(SHELF, stop.signal);
    stop.abort(new Error("waited long enough"));
    await expect(waiting).rejects.toThrow("waited long enough");
  });

  it("syncs now from a tab that does not lead; a 401 becomes WireSessionRefused", async () => {
    const p = profile();
    const a = p.tab().registry;
    const b = p.tab().registry;
    await a.show(SHELF);
    await vi.waitFor(() => expect(a.driving()).toContain(SHELF), { timeout: 20_000 });
    await b.show(SHELF);
    expect(b.driving()).toEqual([]);
    await b.syncNow(SHELF);
    double.ctl.fault({ route: "entries", kind: "status", status: 401, body: { code: "session" }, times: 50 });
    const refused = await b.syncNow(SHELF).catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(WireSessionRefused);
    expect((refused as WireSessionRefused).status).toBe(401);
    expect((refused as Error).message).toBe("the service refused the session (401)");
  });

  it("fails sync now after 15 s when no tab leads the shelf", async () => {
    const clock = new FakeClock();
    const p = profile({ clock });
    const a = p.tab().registry;
    let failed: unknown;
    const asked = a.syncNow(SHELF).catch((e: unknown) => (failed = e));
    await clock.advance(14_999, () => new Promise((r) => setImmediate(r)));
    expect(failed).toBeUndefined();
    await clock.advance(1, () => new Promise((r) => setImmediate(r)));
    await asked;
    expect((failed as Error).message).toBe(`device registry: no tab holds ${SHELF}'s wire`);
  });

  it("tells gone and back across tabs", async () => {
    const p = profile();
    const a = p.tab().registry;
    const b = p.tab().registry;
    const gone: string[] = [];
    b.onGone = (shelf) => gone.push(shelf);
    a.markGone(SHELF);
    await vi.waitFor(() => expect(b.isGone(SHELF)).toBe(true));
    expect(gone).toEqual([SHELF]);
    await expect(b.syncNow(SHELF)).rejects.toThrow(`device registry: ${SHELF} is gone`);
    b.back(SHELF);
    await vi.waitFor(() => expect(a.isGone(SHELF)).toBe(false));
  });

  it("gives one leader with the lease alone", async () => {
    const p = profile({}, true);
    const a = p.tab().registry;
    const b = p.tab().registry;
    await Promise.all([a.show(SHELF), b.show(SHELF)]);
    await vi.waitFor(() => expect(leaders(a, b)).toBe(1), { timeout: 20_000 });
    // Still one a while later (renewals and probes answered).
    await new Promise((r) => setTimeout(r, 1_200));
    expect(leaders(a, b)).toBe(1);
  });
});

describe("closing, logging out and fenced leftovers", () => {
  async function owes(p: ReturnType<typeof profile>, shelf: string, refused: boolean): Promise<void> {
    const disks = new IdbDisks({ factory: p.factory, channel: undefined });
    const d = await disks.open(nameOf(p.account, shelf));
    const pend: Pend = { k: 1, mid: "dev.1", name: "create", args: { id: "x" }, state: "unsent", at: 1 };
    await d.write(refused ? [{ s: "refused", k: 1, v: { ...pend, reason: "denied" } }] : [{ s: "meta", k: "meta", v: { device: "dev", nextN: 1, nextK: 1, cursor: 0 } }]);
    d.close();
  }

  it("logout keeps a shelf whose refusal was not acknowledged and removes the others", async () => {
    const p = profile({ transport: () => noTransport });
    await owes(p, "REFUSED", true);
    await owes(p, "CLEAN", false);
    await owes(p, "ACKED", true);
    const a = p.tab().registry;
    const answer = await a.logout([{ shelf: "ACKED", ks: [1] }]);
    expect(answer.removed.sort()).toEqual(["ACKED", "CLEAN"]);
    expect(answer.kept.map((k) => [k.shelf, k.owed.refused.map((r) => r.reason)])).toEqual([["REFUSED", ["denied"]]]);
    expect(await new IdbDisks({ factory: p.factory }).names()).toEqual([nameOf(p.account, "REFUSED")]);
    await expect(a.show(SHELF)).rejects.toThrow("device registry: ended");
  });

  it("close removes a shelf only when nothing owed is left behind", async () => {
    const p = profile({ transport: () => noTransport });
    await owes(p, "REFUSED", true);
    const a = p.tab().registry;
    const kept = await a.close("REFUSED");
    expect(kept.closed).toBe(false);
    expect(await a.discard("REFUSED", { kept: [1] })).toEqual({ closed: true });
    expect(await a.shelves()).toEqual([]);
  });

  async function fencedWithChange(p: ReturnType<typeof profile>): Promise<IdbDisks> {
    const disks = new IdbDisks({ factory: p.factory, channel: undefined });
    const d = await ShelfDevice.open(SHELF, nameOf(p.account, SHELF), { app: testApp, net: noTransport, disks });
    await d.engine.mutate("create", { id: "unsent" });
    d.close();
    // A copy that was aborted fenced it (a full device, say).
    await disks.fence(nameOf(p.account, SHELF), () => true);
    return disks;
  }

  it("with a handover, keeps a fenced database and its unsent changes until the handover is cut short", async () => {
    let cut = false;
    const p = profile({ transport: () => noTransport, handsOver: true, cutShort: () => cut });
    const disks = await fencedWithChange(p);
    const a = p.tab().registry;
    await expect(a.show(SHELF)).rejects.toBeInstanceOf(DiskClosed);
    expect((await disks.standing(nameOf(p.account, SHELF)))?.fenced).toBe(true);
    cut = true;
    const device = await a.show(SHELF);
    expect(device?.engine.owed().map((q) => q.args)).toEqual([{ id: "unsent" }]);
  });

  it("without a handover, removes a fenced leftover and opens afresh", async () => {
    const p = profile({ transport: () => noTransport });
    await fencedWithChange(p);
    const a = p.tab().registry;
    const device = await a.show(SHELF);
    expect(device?.engine.owed()).toEqual([]);
  });
});

describe("devices-channel messages", () => {
  it.each<[string, unknown, boolean]>([
    ["a status", { t: "status", shelf: "S", status: { owed: 1 } }, true],
    ["an ask", { t: "ask" }, true],
    ["an unknown t", { t: "nope", shelf: "S" }, false],
    ["an inherited t", { t: "constructor", shelf: "S" }, false],
    ["a shelf that is not text", { t: "kick", shelf: 3, urgent: true }, false],
    ["a status that is not an object", { t: "status", shelf: "S", status: "x" }, false],
    ["a null status", { t: "status", shelf: "S", status: null }, false],
    ["not an object", "status", false],
  ])("%s is %s", (_, data, ok) => {
    expect(readDevicesMessage(data) !== undefined).toBe(ok);
  });
});

describe("the default room signal", () => {
  it("marks the engine disks' place full when a write finds no room, and clears it when one lands", () => {
    replicaRoom(false);
    expect([isDeviceFull(), deviceFullKind()]).toEqual([true, "changes"]);
    replicaRoom(true);
    expect([isDeviceFull(), deviceFullKind()]).toEqual([false, null]);
  });
});
