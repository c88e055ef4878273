// The person's standing from the account's list: the grants as the list gives them, the
// standing the local commit asks for, a change of the list moving an open shelf's device, and a
// Rescued entry moved into a folder the person may not add to (refused, kept) and into one
// they may (the notes come back, the entry leaves), over a real device and store.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, describe, expect, test } from "vitest";
import { MemoryDevice } from "../../../shared/src/engine/disk/memory";
import { getAuthUserId, subscribeAuthScope } from "../../lib/authScope";
import { AppDbs } from "../../lib/appDb";
import { commitLocalMany, configureLocalCommit, standingOf } from "../../lib/localCommit";
import { openTestShelf, type TestShelf } from "../../lib/localCommit/shelf.test-support";
import { resetKeeper } from "../../lib/refusals/ports";
import { RescuedOperations } from "../../lib/rescued/operations";
import { RescuedStore } from "../../lib/rescued/store";
import { shelfCacheBridge, shelfCaches } from "../../lib/shelfCache";
import { moveRefusalWords } from "../../screens/rescued/words";
import { createShelfApplication } from "../shelf";
import { accessTable, followAccess, standingOfListed } from "./access";
import { importOutcomeOf } from "./rescued";
import { AccountState, readListedShelf } from "./state";
import { memoryStore } from "./testPorts.test-support";
import type { AccountPorts } from "./types";

const F1 = "0000000000000000000000F001";
const F2 = "0000000000000000000000F002";

let open: TestShelf | undefined;
let stop: (() => void) | undefined;
afterEach(() => {
  stop?.();
  stop = undefined;
  open?.detach();
  open = undefined;
  configureLocalCommit({});
  resetKeeper();
});

/** The account state over a memory store, signed in as the scope says. */
function accountState(): AccountState {
  const ports = { local: memoryStore(), scope: { userId: getAuthUserId, watch: subscribeAuthScope }, door: () => Promise.resolve({ status: 0, body: {} }) };
  return new AccountState(ports as unknown as AccountPorts);
}

describe("a listed shelf's grants", () => {
  test.each([
    { name: "an owner's grants are not kept", raw: { role: "owner", grants: [{ folderId: null, level: "content" }] }, grants: undefined, standing: { role: "owner" } },
    { name: "a reader without grants reads only", raw: { role: "reader" }, grants: undefined, standing: { role: "reader", grants: {} } },
    {
      name: "the whole shelf is folder null, kept as the root",
      raw: { role: "reader", grants: [{ folderId: null, level: "content" }, { folderId: F1, level: "none" }] },
      grants: [{ folderId: null, level: "content" }, { folderId: F1, level: "none" }],
      standing: { role: "reader", grants: { "": "content", [F1]: "none" } },
    },
    {
      name: "grants that name no level or no folder are no grants; a folder's first grant stands",
      raw: { role: "reader", grants: [{ folderId: F1, level: "admin" }, { folderId: "", level: "content" }, { folderId: 7, level: "content" }, "x", null, { folderId: F2, level: "structure" }, { folderId: F2, level: "none" }] },
      grants: [{ folderId: F2, level: "structure" }],
      standing: { role: "reader", grants: { [F2]: "structure" } },
    },
    {
      name: "a folder id such as __proto__ stays a grant of its own",
      raw: { role: "reader", grants: [{ folderId: "__proto__", level: "content" }] },
      grants: [{ folderId: "__proto__", level: "content" }],
      standing: { role: "reader", grants: JSON.parse('{"__proto__":"content"}') as Record<string, string> },
    },
    { name: "grants that are not a list are none", raw: { role: "reader", grants: { "": "content" } }, grants: undefined, standing: { role: "reader", grants: {} } },
  ])("$name", ({ raw, grants, standing }) => {
    const listed = readListedShelf({ id: "S1", name: "Shelf", ...raw });
    expect(listed?.grants).toEqual(grants);
    const got = standingOfListed(listed);
    expect(got).toEqual(standing);
    expect(Object.getPrototypeOf(got.grants ?? {})).toBe(Object.prototype);
  });
});

describe("the standing the local commit asks for", () => {
  test("listed shelves by the list; any other shelf, the device's own person and no list as the owner's; another account by its own list", async () => {
    open = await openTestShelf("AC1", { uid: "u1" });
    const state = accountState();
    const access = accessTable(state);
    expect(access.roleOf("S1", "u1")).toEqual({ role: "owner" });
    state.keepListing("u1", { shelves: [{ id: "S1", name: "Shared", role: "reader", grants: [{ folderId: null, level: "content" }] }, { id: "S2", name: "Own", role: "owner" }] });
    state.keepListing("u2", { shelves: [{ id: "S1", name: "Shared", role: "reader", grants: [{ folderId: F1, level: "structure" }] }] });
    expect(access.roleOf("S1", "u1")).toEqual({ role: "reader", grants: { "": "content" } });
    expect(access.roleOf("S2", "u1")).toEqual({ role: "owner" });
    expect(access.roleOf("S3", "u1")).toEqual({ role: "owner" });
    expect(access.roleOf("S1", "device-person")).toEqual({ role: "owner" });
    expect(access.roleOf("S1", "u2")).toEqual({ role: "reader", grants: { [F1]: "structure" } });
  });

  test("an observer hears a change of grants, not the same list kept again", async () => {
    open = await openTestShelf("AC2", { uid: "u1" });
    const state = accountState();
    const access = accessTable(state);
    const heard: unknown[] = [];
    const off = access.observer.subscribe(() => heard.push(access.observer.getSnapshot()));
    const list = (level: string) => ({ shelves: [{ id: "S1", name: "Shared", role: "reader", grants: [{ folderId: F1, level }] }] });
    state.keepListing("u1", list("content"));
    state.keepListing("u1", list("content"));
    state.keepListing("u1", { ...list("content"), profile: { displayName: "Someone else" } });
    expect(heard).toHaveLength(1);
    state.keepListing("u1", list("none"));
    expect(heard).toHaveLength(2);
    expect(access.roleOf("S1", "u1")).toEqual({ role: "reader", grants: { [F1]: "none" } });
    off();
  });
});

describe("a Rescued entry moved by a reader", () => {
  const S = "AC3";

  test("into a folder without a grant it is refused with the words and kept; into a granted folder the notes come back and it leaves", async () => {
    open = await openTestShelf(S, { uid: "u1", device: new MemoryDevice() });
    const made = await commitLocalMany(
      [
        { name: "folder.create", args: { id: F1, parentId: null, name: "Open" } },
        { name: "folder.create", args: { id: F2, parentId: null, name: "Closed" } },
      ],
      S,
    );
    expect(made.refused).toEqual([]);
    const state = accountState();
    state.keepListing("u1", { shelves: [{ id: S, name: "Work", role: "owner" }] });
    const access = accessTable(state);
    stop = followAccess(access, () => Promise.resolve());

    // The owner leaves the person a reader: content on the whole shelf, nothing in "Closed".
    state.keepListing("u1", { shelves: [{ id: S, name: "Work", role: "reader", grants: [{ folderId: null, level: "content" }, { folderId: F2, level: "none" }] }] });
    const reader = { uid: "u1", role: "reader", grants: { "": "content", [F2]: "none" } };
    expect(standingOf(S)).toEqual(reader);
    // The open shelf's device follows the new standing.
    await expect.poll(() => open?.engine.actorNow, { timeout: 5_000 }).toEqual(reader);

    const dbs = new AppDbs(() => new IDBFactory());
    const store = new RescuedStore(() => dbs, () => undefined);
    const app = createShelfApplication(S);
    const ops = new RescuedOperations({
      store,
      accountPerson: () => "u1",
      openShelfId: () => S,
      importNotes: async (_shelf, folderId, files) => importOutcomeOf(await app.execute("notes.import", { folderId, files })),
      saveFile: async () => "canceled",
      log: () => undefined,
    });
    await store.put({ person: "u1", shelfId: S, itemId: "N1", kind: "note", title: "Guarded", shelfName: "Work", folderPath: "Closed", reason: "no_access", at: 1000, markdown: "Guarded words. Also mine." });
    const id = "a." + S + ".N1";
    const notesIn = (folderId: string) => shelfCaches.live("note", S).filter((r) => r.folderId === folderId);

    const refused = await ops.move(id, S, F2);
    expect(refused).toEqual({ status: "refused", reason: "no_grant" });
    expect(moveRefusalWords(refused.status === "refused" ? refused.reason : "")).toBe("You can't add to that folder. Choose another.");
    expect((await ops.read(id)).status).toBe("available");
    await shelfCacheBridge.settle(S);
    expect(notesIn(F2)).toEqual([]);

    expect(await ops.move(id, S, F1)).toEqual({ status: "moved" });
    expect(await ops.read(id)).toEqual({ status: "missing" });
    await shelfCacheBridge.settle(S);
    const back = notesIn(F1);
    expect(back.map((r) => r.title)).toEqual(["Guarded"]);
    expect(await open.engine.text("note", back[0]!.id, "body")).toBe("Guarded words. Also mine.");

    // Made the owner again: the device follows back.
    state.keepListing("u1", { shelves: [{ id: S, name: "Work", role: "owner" }] });
    await expect.poll(() => open?.engine.actorNow, { timeout: 5_000 }).toEqual({ uid: "u1", role: "owner" });
  });
});
