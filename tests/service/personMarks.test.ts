// The signed-in person's marks in the page, against the double running the marks app in people's
// own shelves: the account's registry keeps the person's shelf open and its writer becomes the
// page's, so a bookmark and a visit made on one device reach a second device of the person.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { isPersonShelf } from "../../shared/src/marks/marks";
import { marksApp } from "../../shared/src/marksApp/app";
import { notesApp } from "../../shared/src/notesApp/app";
import { AccountEngines } from "../../src/app/shelves/accountEngines";
import { openPersonMarks, personShelfOf } from "../../src/app/shelves/personMarks";
import { IdbDisks } from "../../src/lib/engine/idb/idbDisks";
import type { Presence } from "../../src/lib/engine/leader";
import { LocksProfile } from "../../src/lib/engine/registry/locks.test-support";
import { DeviceRegistry } from "../../src/lib/engine/registry/registry";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { configureLocalCommit } from "../../src/lib/localCommit";
import { signInAs } from "../../src/lib/localCommit/shelf.test-support";
import { personMarksOf, rankedOf, rankedWrite, recordVisit, shelfMarks } from "../../src/lib/marks";
import { CacheBridge, ShelfCaches } from "../../src/lib/shelfCache";
import { forgetPageAddresses, pointPageAt } from "./pageSession.test-support";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

const UID = "u1";
const SHELF = "0MARKSHE1F000";
const NOTE = "0000000000000000000000N001";
const hidden: Presence = { shown: () => false, online: () => true, listen: () => () => undefined };

let double: ServiceDouble;
beforeAll(async () => {
  double = await startServiceDouble({ port: 0, app: notesApp, personApp: marksApp, sessions: { T1: UID }, shelves: [{ id: SHELF, members: { [UID]: "owner" } }] });
  pointPageAt(double);
  configureLocalCommit({});
  signInAs(UID, SHELF);
});
afterAll(async () => {
  await double.close();
  forgetPageAddresses();
});

/** One device of the person: the account's registry over its own IndexedDB, opening the person's marks as the page does. */
function device(): AccountEngines {
  const idb = new IDBFactory();
  return new AccountEngines({
    bridge: new CacheBridge(new ShelfCaches()),
    marks: (registry, account) => openPersonMarks(registry, account, account),
    make: (account) =>
      new DeviceRegistry({
        account,
        transport: (shelf, deviceId, gone) => accountTransport(shelf, deviceId, double.ws, { gone: () => gone() }),
        app: (shelf) => (isPersonShelf(shelf) ? marksApp : notesApp),
        person: isPersonShelf,
        disks: new IdbDisks({ factory: idb, channel: undefined }),
        channel: undefined,
        locks: new LocksProfile().tab(),
        presence: hidden,
        random: () => 0.5,
      }),
  });
}

describe("the signed-in person's marks", () => {
  test("a bookmark and a visit made on one device are read on another device of the person", async () => {
    const first = device();
    const registry = first.registry(UID);
    await expect.poll(() => personMarksOf(UID), { timeout: 10_000 }).toBeDefined();
    const writer = personMarksOf(UID);
    const operation = { operationId: "OP1", command: "bookmarks.set", scope: { accountId: UID, shelfId: SHELF } };
    expect((await rankedWrite(operation, "bookmark", [{ subject: { kind: "note", id: NOTE }, intent: { on: true } }])).status).toBe("applied");
    expect(await recordVisit(SHELF, { kind: "note", id: NOTE })).toBe(true);
    await registry.drained(personShelfOf(UID), new AbortController().signal);
    first.end();
    // Ending the registry lets the writer go.
    await expect.poll(() => personMarksOf(UID)).toBeUndefined();

    const second = device();
    second.registry(UID);
    await expect.poll(() => personMarksOf(UID), { timeout: 10_000 }).toBeDefined();
    const again = personMarksOf(UID);
    expect(again).not.toBe(writer);
    await expect
      .poll(async () => {
        await again?.idle();
        const marks = shelfMarks(again!.view(SHELF), again!.pendingMarks(), SHELF);
        return { bookmarks: rankedOf(marks, "bookmark").map((m) => [m.id, m.rank]), visits: [...marks.values()].filter((m) => m.family === "open").map((m) => (m as { id: string }).id) };
      }, { timeout: 10_000 })
      .toEqual({ bookmarks: [[NOTE, 1024]], visits: [NOTE] });
    second.end();
  });
});
