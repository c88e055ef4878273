// Words owed to a shelf that goes away, through the page's account registry against the double
// (a fake IndexedDB for the device): the service deletes the shelf (410), removes the person
// (403 "member"), or the person leaves it here. What the device still owes each note (its
// creation, text saves, later changes laid over) is copied into Rescued under the departure's
// reason, and the shelf's database is left as it is.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterAll, afterEach, beforeAll, expect, test } from "vitest";
import { readNoteFile } from "../../shared/src/codec/noteFile";
import { notesApp } from "../../shared/src/notesApp/app";
import { ShelfDepartures } from "../../src/app/rescue/departures";
import { AccountEngines } from "../../src/app/shelves/accountEngines";
import { RegistryListeners } from "../../src/app/shelves/registryListeners";
import { AppDbs } from "../../src/lib/appDb";
import { databaseNames } from "../../src/lib/engine/idb/idb";
import { IdbDisks } from "../../src/lib/engine/idb/idbDisks";
import type { Presence } from "../../src/lib/engine/leader";
import { LocksProfile } from "../../src/lib/engine/registry/locks.test-support";
import { nameOf } from "../../src/lib/engine/registry/names";
import { DeviceRegistry } from "../../src/lib/engine/registry/registry";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { configureKeeper, resetKeeper } from "../../src/lib/refusals";
import { RescuedStore, type RescuedEntry } from "../../src/lib/rescued";
import { CacheBridge, ShelfCaches } from "../../src/lib/shelfCache";
import { forgetPageAddresses, pointPageAt } from "./pageSession.test-support";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

const UID = "u1";
const hidden: Presence = { shown: () => false, online: () => true, listen: () => () => undefined };
const id = (n: number): string => "N00000000000" + n;

let double: ServiceDouble;
let shelfNo = 0;
const names = new Map<string, string>();
beforeAll(async () => {
  double = await startServiceDouble({ port: 0, app: notesApp, sessions: { T1: UID } });
  pointPageAt(double);
});
afterAll(async () => {
  await double.close();
  forgetPageAddresses();
});

interface Page {
  idb: IDBFactory;
  engines: AccountEngines;
  departures: ShelfDepartures;
  store: RescuedStore;
}
const pages: Page[] = [];
afterEach(() => {
  for (const p of pages.splice(0)) p.engines.end();
  double.ctl.clearFaults();
  resetKeeper();
});

/** One page: the account's registry over a fake IndexedDB, its listeners and departures wired as the page wires them. */
function page(): Page {
  const idb = new IDBFactory();
  const listeners = new RegistryListeners();
  const store = new RescuedStore(() => new AppDbs(() => idb), () => undefined);
  // The page names account shelves from the account's list while it still holds them.
  configureKeeper({ store, shelfName: (shelfId) => names.get(shelfId) ?? "" });
  // eslint-disable-next-line prefer-const -- the departures read the engines made after them
  let engines: AccountEngines;
  const departures = new ShelfDepartures((person) => engines.currentRegistry(person), () => undefined);
  listeners.listen(departures.listener());
  engines = new AccountEngines({
    bridge: new CacheBridge(new ShelfCaches()),
    onRegistry: (registry) => listeners.watch(registry.account, registry),
    departed: (account, shelfId, reason, name) => departures.departed(account, shelfId, reason, name),
    make: (account) =>
      new DeviceRegistry({
        account,
        transport: (shelf, deviceId, gone) =>
          accountTransport(shelf, deviceId, double.ws, {
            gone: (code) => {
              departures.heard(shelf, code);
              gone();
            },
          }),
        app: notesApp,
        disks: new IdbDisks({ factory: idb, channel: undefined }),
        channel: undefined,
        locks: new LocksProfile().tab(),
        presence: hidden,
        random: () => 0.5,
      }),
  });
  const p = { idb, engines, departures, store };
  pages.push(p);
  return p;
}

function newShelf(name: string): string {
  const shelf = "4DEP" + String(++shelfNo).padStart(9, "0");
  double.ctl.addShelf({ id: shelf, members: { [UID]: "owner" }, name });
  names.set(shelf, name);
  return shelf;
}

async function until(what: string, ready: () => boolean | Promise<boolean>): Promise<void> {
  for (let i = 0; i < 400; i++) {
    if (await ready()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(what + " did not come");
}

/**
 * The shelf holds two landed notes; the service refuses a rename of one (kept); then, with every
 * commit failing, the device owes: a new note with words and two later saves, a save of the
 * renamed note, a note moved only, and a blank new one.
 */
async function owing(p: Page, shelf: string): Promise<void> {
  const registry = p.engines.registry(UID);
  const device = await registry.keep(shelf);
  const engine = device.engine;
  await engine.setActor({ uid: UID, role: "owner" });
  const made = async (name: string, args: Record<string, unknown>) => expect((await device.gesture(() => engine.mutate(name, args as never), (o) => o.status !== "unchanged")).status).toBe("applied");
  await made("note.create", { id: id(1), title: "Landed", folderId: null, content: "landed\n" });
  await made("note.create", { id: id(2), title: "Moved", folderId: null, content: "moved\n" });
  await made("folder.create", { id: "F00000000001", name: "Box", parentId: null });
  await registry.drained(shelf);
  // A rename the service refused stays kept (this page binds no keeper): it is owed too.
  double.ctl.fault({ kind: "refuseName", name: "note.rename", word: "nope", route: "commit" });
  await made("note.rename", { id: id(1), title: "Landed again" });
  await registry.syncNow(shelf);
  await until("the rename refused", () => engine.refused().length === 1);
  double.ctl.clearFaults();
  double.ctl.fault({ route: "commit", kind: "status", status: 503, times: 1_000 });
  await made("note.create", { id: id(3), title: "Packing", folderId: "F00000000001", content: "Passport\n" });
  await engine.saveText("note", id(3), "body", "Passport\nTickets\n");
  await engine.saveText("note", id(3), "body", "Passport\nTickets\nCharger \u{1F50C}\n");
  await engine.saveText("note", id(1), "body", "landed\nand then more\n");
  await made("note.move", { id: id(2), folderId: "F00000000001" });
  await made("note.create", { id: id(4), title: "", folderId: null, content: "" });
}

const body = (e: RescuedEntry | undefined): string | undefined => {
  const read = readNoteFile(e?.markdown ?? "");
  return read.kind === "document" ? read.body : undefined;
};

async function keptOf(p: Page, shelf: string): Promise<Map<string, RescuedEntry>> {
  return new Map((await p.store.list(UID)).filter((e) => e.shelfId === shelf).map((e) => [e.itemId, e]));
}

test.each([
  { how: "the service deletes the shelf", reason: "shelf_deleted", go: (shelf: string) => double.ctl.deleteShelf({ shelf }) },
  { how: "the service removes the person", reason: "shelf_removed", go: (shelf: string) => double.ctl.setMember({ shelf, uid: UID, role: null }) },
])("$how while words are owed: each note's last words go to Rescued as $reason, the database as it was", async ({ reason, go }) => {
  const p = page();
  const shelf = newShelf("Trip");
  await owing(p, shelf);
  const owedBefore = await p.engines.owedWriting(UID);
  go(shelf);
  double.ctl.clearFaults();
  await p.engines
    .registry(UID)
    .syncNow(shelf)
    .catch(() => undefined);
  await until("the shelf marked gone", () => p.engines.isGone(shelf));
  await until("the owed words in Rescued", async () => (await keptOf(p, shelf)).size === 2);
  const kept = await keptOf(p, shelf);
  expect(kept.get(id(3))).toMatchObject({ title: "Packing", reason, folderPath: "Box", shelfName: "Trip" });
  expect(body(kept.get(id(3)))).toBe("Passport\nTickets\nCharger \u{1F50C}\n");
  expect(kept.get(id(1))).toMatchObject({ title: "Landed again", reason });
  expect(body(kept.get(id(1)))).toBe("landed\nand then more\n");
  // A note only moved and a blank new note owe no words.
  expect([...kept.keys()].sort()).toEqual([id(1), id(3)]);
  // The database is left as it was: every owed change still there.
  const owedAfter = await p.engines.owedWriting(UID);
  expect(owedAfter.map((o) => [o.shelf, o.owed.pending.length + o.owed.refused.length])).toEqual(owedBefore.map((o) => [o.shelf, o.owed.pending.length + o.owed.refused.length]));
  // Heard again (another tab, the next start): nothing is added.
  expect((await p.departures.rescue({ person: UID, shelfId: shelf })).sort()).toEqual([id(1), id(3)]);
  expect((await p.store.list(UID)).filter((e) => e.shelfId === shelf).every((e) => e.earlier === undefined)).toBe(true);
});

test("the person leaves the shelf here: its owed words go to Rescued as shelf_left under the name they knew", async () => {
  const p = page();
  const shelf = newShelf("Work");
  await owing(p, shelf);
  // The account's list no longer names it by the time the words are kept.
  names.delete(shelf);
  p.engines.departed(UID, shelf, "shelf_left", "Work");
  await until("the owed words in Rescued", async () => (await keptOf(p, shelf)).size === 2);
  const kept = await keptOf(p, shelf);
  expect([...kept.values()].map((e) => [e.itemId, e.reason, e.shelfName])).toEqual(
    expect.arrayContaining([
      [id(1), "shelf_left", "Work"],
      [id(3), "shelf_left", "Work"],
    ]),
  );
  expect(p.engines.isGone(shelf)).toBe(true);
});

test("a shelf this device never held, or that owes nothing, is not opened and keeps nothing", async () => {
  const p = page();
  const never = newShelf("Never here");
  p.engines.registry(UID);
  expect(await p.departures.rescue({ person: UID, shelfId: never })).toEqual([]);
  expect((await databaseNames(p.idb)) ?? []).not.toContain(nameOf(UID, never));
  const synced = newShelf("Synced");
  const registry = p.engines.registry(UID);
  const device = await registry.keep(synced);
  await device.engine.setActor({ uid: UID, role: "owner" });
  await device.gesture(
    () => device.engine.mutate("note.create", { id: id(5), title: "Sent", folderId: null, content: "sent\n" }),
    (o) => o.status !== "unchanged",
  );
  await registry.drained(synced);
  expect(await p.departures.rescue({ person: UID, shelfId: synced })).toEqual([]);
  expect(await p.store.list(UID)).toEqual([]);
});
