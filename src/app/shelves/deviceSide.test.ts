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
import { configureLocalCommit } from "../../lib/localCommit";
import { configureMarkClock, personMarksOf, rankedOf, rankedWrite, recordVisit, shelfMarks } from "../../lib/marks";
import { Snapshots } from "../../lib/shelfCache/snapshot";
import { MARKS_KINDS } from "../../../shared/src/marksApp/app";
import { deviceSide, type DeviceSide } from "./deviceSide";
import { cacheForgetsRemoved, RegistryListeners, type RegistryShelf } from "./registryListeners";
import { personShelfOf } from "./personMarks";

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

  test("a second start opens and reads each offline store once: the stores looked at before their shelf opens go on to its transport", async () => {
    const idb = new IDBFactory();
    let page = start(idb);
    await page.list.start();
    const home = await page.list.deviceHome();
    const opens: string[] = [];
    const open = idb.open.bind(idb);
    idb.open = (name: string, version?: number) => {
      opens.push(name);
      return open(name, version);
    };
    page = await restart(page, idb);
    expect(await page.list.deviceHome()).toBe(home);
    await page.engines?.show(home);
    expect(titles(page, home)).toEqual(["Start here"]);
    // The shelf's and the person's stores went on to be read by their transports.
    await page.engines?.registry.syncNow(home);
    await page.engines?.registry.syncNow(personShelfOf(DEVICE_PERSON));
    const stores = opens.filter((name) => name.startsWith(shelfDbName("")));
    expect(stores.sort()).toEqual([shelfDbName(home), shelfDbName(personShelfOf(DEVICE_PERSON))].sort());
    expect(page.logged).toEqual([]);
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

  test("a file added to a shelf kept on this device is a file record of the shelf: its bytes are already here, nothing is owed to a service", async () => {
    const idb = new IDBFactory();
    const page = start(idb);
    await page.list.start();
    const trip = (await page.list.createDeviceShelf("Trip")).entry.shelfId;
    const file = { id: "F0000000000001", title: "Harbour.png", folderId: null, sha256: "a".repeat(64), size: 3, ext: "png" };
    expect(await page.engines?.write(trip, "file.create", file)).toEqual({ status: "applied" });
    await page.engines?.drained(trip, 10_000);
    await page.engines?.show(trip);
    expect(page.caches.live("file", trip).map((f) => f.title)).toEqual(["Harbour.png"]);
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

  test("the device person's marks open with the list: a bookmark and a visit land in the person's own store and read back after a restart", async () => {
    configureLocalCommit({ isDeviceShelf: (id) => pages.some((p) => p.list.isDeviceShelf(id)) });
    const idb = new IDBFactory();
    let page = start(idb);
    await page.list.start();
    const home = await page.list.deviceHome();
    await page.engines?.show(home);
    const noteId = String(page.caches.live("note", home)[0]?.id);
    const writer = personMarksOf(DEVICE_PERSON);
    expect(writer).toBeDefined();
    const operation = { operationId: "OP1", command: "bookmarks.set", scope: { accountId: DEVICE_PERSON, shelfId: home } };
    const bookmarked = await rankedWrite(operation, "bookmark", [{ subject: { kind: "note", id: noteId }, intent: { on: true } }]);
    expect(bookmarked.status).toBe("applied");
    expect(await recordVisit(home, { kind: "note", id: noteId })).toBe(true);
    // Off, on, off and on again, all in one millisecond of the marks' clock: each is dated after
    // the one before, so the door refuses none of them as superseded.
    const frozen = Date.now();
    configureMarkClock({ now: () => frozen });
    for (const [i, on] of [false, true, false, true].entries()) {
      const out = await rankedWrite({ ...operation, operationId: "OP" + (i + 2) }, "bookmark", [{ subject: { kind: "note", id: noteId }, intent: { on } }]);
      expect(out.status).toBe("applied");
    }
    configureMarkClock({ now: () => Date.now() });
    // Landed through the local door into the person's own store.
    const stop = new AbortController();
    await page.engines?.registry.drained(personShelfOf(DEVICE_PERSON), stop.signal);
    const store = await ShelfStore.open(idb, personShelfOf(DEVICE_PERSON), MARKS_KINDS, false);
    expect((await store.head()).seq).toBe(6);
    store.close();
    const marksDevice = await page.engines?.registry.keep(personShelfOf(DEVICE_PERSON));
    expect(marksDevice?.engine.refused()).toEqual([]);

    page = await restart(page, idb);
    const again = personMarksOf(DEVICE_PERSON);
    expect(again).toBeDefined();
    expect(again).not.toBe(writer);
    await again?.idle();
    const view = again!.view(home);
    expect(rankedOf(shelfMarks(view, again!.pendingMarks(), home), "bookmark").map((m) => [m.kind, m.id, m.rank])).toEqual([["note", noteId, 1024]]);
    // What the tree reads: the shelf's snapshot with the bookmark and the visit.
    const snapshot = new Snapshots(page.caches, (shelfId) => personMarksOf(DEVICE_PERSON)?.view(shelfId)).of(home);
    expect(snapshot.bookmarks).toEqual({ ["note:" + noteId]: { rank: 1024 } });
    expect(Object.keys(snapshot.history)).toEqual(["note:" + noteId]);
    expect(page.logged).toEqual([]);
    configureLocalCommit({});
  });
});
