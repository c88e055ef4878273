// The signed-in account's shelves in a page, against the service double: one registry per
// account over a fake IndexedDB (a device each), the shown shelf bound to the shelf cache, a
// shelf the service stops serving marked gone, closing a shelf here, and logging out with
// removal (a shelf owing changes the person was not shown stays).

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { notesApp } from "../../shared/src/notesApp/app";
import { addSyncSource, allStatuses, registrySource, sourceHolding } from "../../src/app/shelf/sync/sources";
import { RegistryListeners, type RegistryShelf } from "../../src/app/shelves/registryListeners";
import { AccountEngines } from "../../src/app/shelves/accountEngines";
import { databaseNames } from "../../src/lib/engine/idb/idb";
import { IdbDisks } from "../../src/lib/engine/idb/idbDisks";
import type { Presence } from "../../src/lib/engine/leader";
import { LocksProfile } from "../../src/lib/engine/registry/locks.test-support";
import { nameOf } from "../../src/lib/engine/registry/names";
import { DeviceRegistry } from "../../src/lib/engine/registry/registry";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { CacheBridge, ShelfCaches } from "../../src/lib/shelfCache";
import { forgetPageAddresses, pointPageAt } from "./pageSession.test-support";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

const UID = "u1";
const TRIP = "0TRPSHE1F0000";
const WORK = "1WRKSHE1F0000";
const hidden: Presence = { shown: () => false, online: () => true, listen: () => () => undefined };

let double: ServiceDouble;
beforeAll(async () => {
  double = await startServiceDouble({
    port: 0,
    app: notesApp,
    sessions: { T1: UID },
    shelves: [
      { id: TRIP, members: { [UID]: "owner" } },
      { id: WORK, members: { [UID]: "owner" } },
    ],
  });
  pointPageAt(double);
});
afterAll(async () => {
  await double.close();
  forgetPageAddresses();
});

interface Device {
  idb: IDBFactory;
  caches: ShelfCaches;
  engines: AccountEngines;
}
const devices: Device[] = [];
afterEach(() => {
  for (const d of devices.splice(0)) d.engines.end();
  double.ctl.clearFaults();
});

function device(options: { statuses?: boolean; listeners?: RegistryListeners } = {}): Device {
  const idb = new IDBFactory();
  const caches = new ShelfCaches();
  const engines = new AccountEngines({
    bridge: new CacheBridge(caches),
    closeDrainMs: 2_000,
    onRegistry: (registry) => {
      options.listeners?.watch(registry.account, registry);
      return options.statuses === true ? addSyncSource(registrySource(registry)) : undefined;
    },
    make: (account) =>
      new DeviceRegistry({
        account,
        transport: (shelf, deviceId, gone) => accountTransport(shelf, deviceId, double.ws, { gone: () => gone() }),
        app: notesApp,
        disks: new IdbDisks({ factory: idb, channel: undefined }),
        channel: undefined,
        locks: new LocksProfile().tab(),
        presence: hidden,
        random: () => 0.5,
      }),
  });
  const d = { idb, caches, engines };
  devices.push(d);
  return d;
}

async function until(what: string, ready: () => boolean | Promise<boolean>): Promise<void> {
  for (let i = 0; i < 400; i++) {
    if (await ready()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(what + " did not come");
}

async function write(d: Device, shelf: string, id: string, title: string): Promise<void> {
  const registry = d.engines.registry(UID);
  const shown = await registry.keep(shelf);
  await shown.engine.setActor({ uid: UID, role: "owner" });
  const out = await shown.gesture(
    () => shown.engine.mutate("note.create", { id, title, folderId: null, content: title + "\n" }),
    (o) => o.status !== "unchanged",
  );
  expect(out.status).toBe("applied");
}

const titles = (d: Device, shelf: string) =>
  d.caches
    .live("note", shelf)
    .map((n) => n.title)
    .sort();

describe("the account's shelves on this device", () => {
  test("a shelf another device wrote opens here with its notes in the cache", async () => {
    const a = device();
    await write(a, TRIP, "N000000000001", "Packing");
    await a.engines.registry(UID).drained(TRIP);

    const b = device();
    await b.engines.show(UID, TRIP);
    await until("the note from the other device", () => titles(b, TRIP).includes("Packing"));
    expect(b.engines.shown.shown()).toBe(TRIP);
  });

  test("the account's registry tells its shelves' sync statuses to the page until it ends", async () => {
    const a = device({ statuses: true });
    await a.engines.show(UID, TRIP);
    await write(a, TRIP, "N000000000005", "Status");
    await until("the synced status of the shelf", () => {
      const status = allStatuses().get(TRIP);
      return status !== undefined && status.owed === 0 && typeof status.syncedAt === "number";
    });
    expect(sourceHolding(TRIP)).toBeDefined();
    a.engines.end();
    expect(allStatuses().has(TRIP)).toBe(false);
    expect(sourceHolding(TRIP)).toBeUndefined();
  });

  test("a shelf the service stops serving is marked gone and its listeners told", async () => {
    const listeners = new RegistryListeners();
    const heard: RegistryShelf[] = [];
    const inspected: RegistryShelf[] = [];
    listeners.listen({ gone: (shelf) => heard.push(shelf) });
    listeners.setVersionCacheHooks({ inspect: (shelf) => inspected.push(shelf), discard: () => undefined });
    const a = device({ listeners });
    await a.engines.show(UID, WORK);
    let told = 0;
    a.engines.subscribeGone(() => told++);
    double.ctl.addShelf({ id: "2GNESHE1F0000", members: { [UID]: "owner" } });
    await a.engines.show(UID, "2GNESHE1F0000");
    double.ctl.deleteShelf({ shelf: "2GNESHE1F0000" });
    await a.engines
      .registry(UID)
      .syncNow("2GNESHE1F0000")
      .catch(() => undefined);
    await until("the shelf marked gone", () => a.engines.isGone("2GNESHE1F0000"));
    expect(told).toBeGreaterThan(0);
    expect(a.engines.isGone(WORK)).toBe(false);
    // The page's listeners and the version-history cache hear it once.
    expect(heard).toEqual([{ person: UID, shelfId: "2GNESHE1F0000" }]);
    expect(inspected).toEqual(heard);
  });

  test("closing a shelf here removes its copy once what it owes has landed, and keeps one whose changes cannot land", async () => {
    const a = device();
    await a.engines.show(UID, TRIP);
    await write(a, TRIP, "N000000000002", "Landed");
    expect(await a.engines.discard(UID, TRIP)).toEqual({ closed: true });
    expect((await databaseNames(a.idb)) ?? []).not.toContain(nameOf(UID, TRIP));
    expect(a.engines.shown.shown()).toBeUndefined();

    double.ctl.fault({ route: "commit", kind: "status", status: 503, times: 1_000 });
    await write(a, WORK, "N000000000003", "Stuck");
    expect(await a.engines.discard(UID, WORK)).toEqual({ closed: false, changes: 1, files: 0 });
    expect((await databaseNames(a.idb)) ?? []).toContain(nameOf(UID, WORK));
  });

  test("logout with removal takes every shelf off but one owing a change the person was not shown", async () => {
    const a = device();
    await write(a, TRIP, "N000000000004", "Sent");
    await a.engines.registry(UID).drained(TRIP);
    double.ctl.fault({ route: "commit", kind: "status", status: 503, times: 1_000 });
    await write(a, WORK, "N000000000005", "Not shown");
    const owed = await a.engines.owedWriting(UID);
    expect(owed.map((o) => o.shelf)).toEqual([WORK]);
    expect(await a.engines.logout(UID, [])).toEqual([WORK]);
    const names = (await databaseNames(a.idb)) ?? [];
    expect(names).not.toContain(nameOf(UID, TRIP));
    expect(names).toContain(nameOf(UID, WORK));
  });

  test("logout with removal lets go of changes the person was shown", async () => {
    const a = device();
    double.ctl.fault({ route: "commit", kind: "status", status: 503, times: 1_000 });
    await write(a, WORK, "N000000000006", "Shown");
    const owed = await a.engines.owedWriting(UID);
    const ks = owed.flatMap((o) => [...o.owed.pending, ...o.owed.refused].map((p) => ({ shelf: o.shelf, ks: [p.k] })));
    expect(await a.engines.logout(UID, ks)).toEqual([]);
    expect(((await databaseNames(a.idb)) ?? []).filter((n) => n.startsWith("tg-engine:"))).toEqual([]);
  });
});
