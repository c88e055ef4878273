// Device shelves over their real engines: the device person's offline registry, the local
// transport and the shelves' offline stores, all in one fake IndexedDB that outlives a "restart"
// (every piece of the page built again over the same profile).

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, describe, expect, test } from "vitest";
import { notesApp } from "../../../shared/src/notesApp/app";
import { InProcessLocks } from "../../lib/device/deviceShelves/pages.test-support";
import { WELCOME_TEXT } from "../../lib/device/deviceShelves/welcome";
import { IdbDisks } from "../../lib/engine/idb/idbDisks";
import { databaseNames } from "../../lib/engine/idb/idb";
import type { Presence } from "../../lib/engine/leader";
import { offlineAccount, ShelfStore, shelfDbName } from "../../lib/engine/offline";
import { LocksProfile } from "../../lib/engine/registry/locks.test-support";
import { nameOf } from "../../lib/engine/registry/names";
import { CacheBridge, ShelfCaches } from "../../lib/shelfCache";
import { DEVICE_PERSON } from "../../lib/device/deviceShelves/types";
import { deviceSide, type DeviceSide } from "./deviceSide";
import { cacheForgetsRemoved, RegistryListeners, type RegistryShelf } from "./registryListeners";

const hidden: Presence = { shown: () => false, online: () => true, listen: () => () => undefined };

interface Page extends DeviceSide {
  caches: ShelfCaches;
  bridge: CacheBridge;
  logged: unknown[][];
}

let pages: Page[] = [];
afterEach(async () => {
  for (const page of pages) await close(page);
  pages = [];
});

async function close(page: Page): Promise<void> {
  page.list.close();
  await page.engines?.registry.dispose();
}

let counter = 0;

/** One start of the program over the profile's IndexedDB. */
function start(idb: IDBFactory, last: { id: string | null } = { id: null }): Page {
  const caches = new ShelfCaches();
  const bridge = new CacheBridge(caches);
  const logged: unknown[][] = [];
  const side = deviceSide({
    idb,
    locks: new InProcessLocks(),
    registry: { disks: new IdbDisks({ factory: idb, channel: undefined }), channel: undefined, locks: new LocksProfile().tab(), presence: hidden, random: () => 0.5 },
    bridge,
    newShelfId: () => "A" + String(++counter).padStart(12, "0"),
    lastShelfId: () => last.id,
    log: (...parts) => logged.push(parts),
  });
  const page = { ...side, caches, bridge, logged };
  pages.push(page);
  return page;
}

async function restart(page: Page, idb: IDBFactory, last?: { id: string | null }): Promise<Page> {
  await close(page);
  pages = pages.filter((p) => p !== page);
  const next = start(idb, last);
  await next.list.start();
  return next;
}

function titles(page: Page, shelfId: string): string[] {
  return page.caches
    .live("note", shelfId)
    .map((n) => n.title as string)
    .sort();
}

async function storeSeq(idb: IDBFactory, shelfId: string): Promise<number> {
  const store = await ShelfStore.open(idb, shelfId, notesApp.kinds, false);
  try {
    return (await store.head()).seq;
  } finally {
    store.close();
  }
}

describe("device shelves kept in their offline stores", () => {
  test("the first start makes My Shelf whose welcome note lands in its store and opens again after a restart", async () => {
    const idb = new IDBFactory();
    let page = start(idb);
    await page.list.start();
    const home = await page.list.deviceHome();
    expect(page.list.deviceShelves()).toEqual([{ shelfId: home, name: "My Shelf", syncing: false }]);
    // Drained before the device home answers: the note went through the offline door.
    expect(await storeSeq(idb, home)).toBeGreaterThan(0);
    expect(page.logged).toEqual([]);

    page = await restart(page, idb);
    expect(await page.list.deviceHome()).toBe(home);
    await page.engines?.show(home);
    expect(titles(page, home)).toEqual(["Start here"]);
    const note = page.caches.live("note", home)[0];
    expect(page.caches.pending(home)).toEqual([]);
    const store = await ShelfStore.open(idb, home, notesApp.kinds, false);
    await store.head();
    expect(store.source.text("note", String(note?.id), "body")).toBe(WELCOME_TEXT);
    store.close();
  });

  test("a shelf made here keeps what is written in it across a restart, and a deleted one leaves nothing behind", async () => {
    const idb = new IDBFactory();
    let page = start(idb);
    await page.list.start();
    const home = await page.list.deviceHome();
    const trip = (await page.list.createDeviceShelf("Trip")).entry.shelfId;
    expect(await page.engines?.write(trip, "note.create", { id: "N0000000000001", title: "Packing", folderId: null, content: "socks\n" })).toEqual({ status: "applied" });
    await page.engines?.drained(trip, 10_000);
    expect(await storeSeq(idb, trip)).toBe(1);

    page = await restart(page, idb);
    expect(page.list.deviceShelves().map((s) => s.name)).toEqual(["My Shelf", "Trip"]);
    await page.engines?.show(trip);
    expect(titles(page, trip)).toEqual(["Packing"]);
    await page.engines?.show(home);
    expect(titles(page, home)).toEqual(["Start here"]);

    expect(await page.list.deleteDeviceShelf(trip)).toBe("done");
    expect(page.list.deviceShelves().map((s) => s.name)).toEqual(["My Shelf"]);
    expect(page.list.entry(trip)?.state).toBe("deleted");
    const names = (await databaseNames(idb)) ?? [];
    expect(names).not.toContain(shelfDbName(trip));
    expect(names).not.toContain(nameOf(offlineAccount(DEVICE_PERSON), trip));
    expect(names).toContain(shelfDbName(home));

    page = await restart(page, idb);
    expect(page.list.isDeviceShelf(trip)).toBe(false);
    expect(page.list.shelfGoneWords(trip)).toBe("That shelf is no longer on this device.");
    // A retired shelf is never served again, nor its store made anew.
    await expect(page.engines?.show(trip)).rejects.toThrow();
    expect((await databaseNames(idb)) ?? []).not.toContain(shelfDbName(trip));
  });

  test("the open shelf is taken off the device with changes still unsent, and its cache lets it go", async () => {
    const idb = new IDBFactory();
    const page = start(idb);
    await page.list.start();
    const trip = (await page.list.createDeviceShelf("Trip")).entry.shelfId;
    await page.engines?.show(trip);
    await page.engines?.write(trip, "note.create", { id: "N0000000000002", title: "Draft", folderId: null, content: "x\n" });
    expect(await page.list.deleteDeviceShelf(trip)).toBe("done");
    expect(page.engines?.shown.shown()).toBeUndefined();
    expect((await databaseNames(idb)) ?? []).not.toContain(shelfDbName(trip));
    expect(page.logged).toEqual([]);
  });

  test("the page hears a shelf drain and a shelf leave the device, and the cache lets the removed one go", async () => {
    const idb = new IDBFactory();
    const page = start(idb);
    const registry = page.engines?.registry;
    if (registry === undefined) throw new Error("no device engines");
    const listeners = new RegistryListeners((...parts) => page.logged.push(parts));
    listeners.watch(DEVICE_PERSON, registry);
    listeners.watch(DEVICE_PERSON, registry);
    const heard: string[] = [];
    const note = (which: string) => (shelf: RegistryShelf) => heard.push(which + " " + shelf.person + " " + shelf.shelfId);
    listeners.listen({ drained: note("drained"), removed: note("removed"), gone: note("gone") });
    listeners.listen(cacheForgetsRemoved(page.bridge, page.caches));
    // A listener that throws is logged and stops no other.
    listeners.listen({ removed: () => { throw new Error("a broken listener"); } });
    const discarded: string[] = [];
    listeners.setVersionCacheHooks({ inspect: () => undefined, discard: (shelf) => discarded.push(shelf.shelfId) });
    await page.list.start();
    const trip = (await page.list.createDeviceShelf("Trip")).entry.shelfId;
    await page.engines?.show(trip);
    await page.engines?.write(trip, "note.create", { id: "N0000000000003", title: "Packing", folderId: null, content: "socks\n" });
    await page.engines?.drained(trip, 10_000);
    expect(heard).toEqual([`drained ${DEVICE_PERSON} ${trip}`]);
    expect(titles(page, trip)).toEqual(["Packing"]);

    expect(await page.list.deleteDeviceShelf(trip)).toBe("done");
    expect(heard).toEqual([`drained ${DEVICE_PERSON} ${trip}`, `removed ${DEVICE_PERSON} ${trip}`]);
    expect(discarded).toEqual([trip]);
    expect(page.caches.has(trip)).toBe(false);
    expect(page.caches.live("note", trip)).toEqual([]);
    expect(page.logged.map((parts) => parts[0])).toEqual(["[shelf] a listener of removed shelves failed"]);
  });
});
