import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, describe, expect, it } from "vitest";

import { noTransport } from "../../../../shared/src/engine/device/engine.test-support";
import { testApp, testKinds } from "../../../../shared/src/engine/testApp.test-support";
import { IdbDisks } from "../idb/idbDisks";
import type { Presence } from "../leader";
import type { DeviceRegistry } from "../registry/registry";
import { LocksProfile } from "../registry/locks.test-support";
import { nameOf } from "../registry/names";
import { ShelfDevice } from "../shelfDevice";
import { HandedStores } from "./handedStores";
import { deleteOfflineShelf, offlineAccount, offlineRegistry } from "./offlineRegistry";
import { ShelfStore, ShelfStoreAbsent, shelfDbName } from "./shelfStore";

const SHELF = "0OFFLINESHELF";
const hidden: Presence = { shown: () => false, online: () => true, listen: () => () => undefined };
const open: DeviceRegistry[] = [];
afterEach(async () => {
  for (const r of open.splice(0)) await r.dispose();
});

function registryOn(factory: IDBFactory, listed?: Set<string>): DeviceRegistry {
  const registry = offlineRegistry({
    person: "u1",
    app: testApp,
    stores: factory,
    locks: new LocksProfile().tab(),
    disks: new IdbDisks({ factory, channel: undefined }),
    channel: undefined,
    presence: hidden,
    random: () => 0.5,
    ...(listed === undefined ? {} : { listed: (shelf: string) => listed.has(shelf) }),
  });
  open.push(registry);
  registry.start();
  return registry;
}

describe("the person's offline registry", () => {
  it("lands a change in the shelf's own store through the local transport", async () => {
    const factory = new IDBFactory();
    const registry = registryOn(factory);
    const device = await registry.keep(SHELF);
    await device.gesture(() => device.engine.mutate("create", { id: "here", texts: { body: "kept on this device" } }), (o) => o.status === "applied");
    await registry.syncNow(SHELF);
    const store = await ShelfStore.open(factory, SHELF, testKinds, false);
    await store.head();
    expect(store.source.text("note", "here", "body")).toBe("kept on this device");
    store.close();
  });

  it("with a listing, serves only listed shelves whose store exists, and never makes one", async () => {
    const factory = new IDBFactory();
    const listed = new Set([SHELF]);
    const registry = registryOn(factory, listed);
    await expect(registry.keep(SHELF)).rejects.toThrow();
    await expect(ShelfStore.open(factory, SHELF, testKinds, false)).rejects.toBeInstanceOf(ShelfStoreAbsent);
    (await ShelfStore.open(factory, SHELF, testKinds, true)).close();
    const other = registryOn(factory, listed);
    const device = await other.keep(SHELF);
    expect(device).toBeDefined();
    listed.delete(SHELF);
    await expect(registryOn(factory, listed).keep(SHELF)).rejects.toThrow();
  });

  it("with a listing, the store opened to look is the one the transport goes on with; a shelf opened again lets the last one go", async () => {
    const factory = new IDBFactory();
    (await ShelfStore.open(factory, SHELF, testKinds, true)).close();
    // Every connection to the shelf's store made from here on, and whether it was closed.
    const connections: { closed: boolean }[] = [];
    const open = factory.open.bind(factory);
    factory.open = (name: string, version?: number) => {
      const request = open(name, version);
      if (name === shelfDbName(SHELF))
        request.addEventListener("success", () => {
          const seen = { closed: false };
          connections.push(seen);
          const db = request.result;
          const close = db.close.bind(db);
          db.close = () => {
            seen.closed = true;
            close();
          };
        });
      return request;
    };
    const registry = registryOn(factory, new Set([SHELF]));
    const device = await registry.keep(SHELF);
    await device.gesture(() => device.engine.mutate("create", { id: "once", texts: { body: "one open" } }), (o) => o.status === "applied");
    await registry.drained(SHELF);
    expect(connections).toEqual([{ closed: false }]);

    // The registry lets the device go; the shelf's next open makes a new transport.
    registry.forget(SHELF);
    expect(device.closed).toBe(true);
    const again = await registry.keep(SHELF);
    await again.gesture(() => again.engine.mutate("create", { id: "twice", texts: { body: "the new transport" } }), (o) => o.status === "applied");
    await registry.drained(SHELF);
    expect(connections).toEqual([{ closed: true }, { closed: false }]);
    const store = await ShelfStore.open(factory, SHELF, testKinds, false);
    await store.head();
    expect([store.source.text("note", "once", "body"), store.source.text("note", "twice", "body")]).toEqual(["one open", "the new transport"]);
    store.close();
  });

  it("a store held for the transport whose shelf another window removes meanwhile is let go, and the shelf is not served", async () => {
    const factory = new IDBFactory();
    const handed = new HandedStores();
    const listed = new Set([SHELF]);
    handed.hand(await ShelfStore.open(factory, SHELF, testKinds, true));
    expect(handed.holds(SHELF)).toBe(true);
    // Another window deletes the database: the held connection gives way to it.
    await ShelfStore.remove(factory, SHELF, "deleted");
    expect(handed.holds(SHELF)).toBe(false);
    expect(handed.take(SHELF)).toBeUndefined();
    const registry = offlineRegistry({ person: "u1", app: testApp, stores: factory, locks: new LocksProfile().tab(), disks: new IdbDisks({ factory, channel: undefined }), channel: undefined, presence: hidden, handed, listed: (s) => listed.has(s) });
    open.push(registry);
    handed.hand(await ShelfStore.open(factory, SHELF, testKinds, true));
    await ShelfStore.remove(factory, SHELF, "deleted");
    await expect(registry.keep(SHELF)).rejects.toThrow();
    await expect(ShelfStore.open(factory, SHELF, testKinds, false)).rejects.toBeInstanceOf(ShelfStoreAbsent);
  });

  it("deleting: \"converted\" keeps a shelf that still owes changes; \"deleted\" lets them go; another reason is refused", async () => {
    const factory = new IDBFactory();
    (await ShelfStore.open(factory, SHELF, testKinds, true)).close();
    const disks = new IdbDisks({ factory, channel: undefined });
    const d = await ShelfDevice.open(SHELF, nameOf(offlineAccount("u1"), SHELF), { app: testApp, net: noTransport, disks });
    await d.engine.mutate("create", { id: "unsent" });
    d.close();
    const registry = registryOn(factory);
    const unlisted: string[] = [];
    const unlist = (shelf: string) => void unlisted.push(shelf);
    await expect(deleteOfflineShelf(registry, SHELF, "tidy", factory, unlist)).rejects.toThrow("offline shelf: tidy is not a reason to delete a shelf");
    expect(await deleteOfflineShelf(registry, SHELF, "converted", factory, unlist)).toBe(false);
    (await ShelfStore.open(factory, SHELF, testKinds, false)).close();
    expect(await deleteOfflineShelf(registry, SHELF, "deleted", factory, unlist)).toBe(true);
    expect(unlisted).toEqual([SHELF]);
    await expect(ShelfStore.open(factory, SHELF, testKinds, false)).rejects.toBeInstanceOf(ShelfStoreAbsent);
  });
});
