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
import { deleteOfflineShelf, offlineAccount, offlineRegistry } from "./offlineRegistry";
import { ShelfStore, ShelfStoreAbsent } from "./shelfStore";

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
