import { afterEach, describe, expect, test } from "vitest";
import { DeviceShelfStore } from "./store";
import { closeProfile, newProfile, openPage, type Profile, type TestPage } from "./pages.test-support";
import { convertLock } from "./types";
import { WELCOME_TEXT } from "./welcome";

let open: { profile: Profile; pages: TestPage[] }[] = [];
afterEach(() => {
  for (const { profile, pages } of open) closeProfile(profile, pages);
  open = [];
});

function pages(count: number, profile = newProfile(), faults: Parameters<typeof openPage>[1] = {}): { profile: Profile; list: TestPage[] } {
  const list = Array.from({ length: count }, () => openPage(profile, faults));
  open.push({ profile, pages: list });
  return { profile, list };
}

/** Waits until the condition holds, looking after each turn of the event loop (bounded). */
async function until(condition: () => boolean): Promise<void> {
  for (let i = 0; i < 500 && !condition(); i++) await new Promise((resolve) => setTimeout(resolve, 0));
  expect(condition()).toBe(true);
}

describe("the device home", () => {
  test("two pages opening at once on an empty device make one My Shelf with one Start here", async () => {
    const { profile, list } = pages(2);
    const [a, b] = list as [TestPage, TestPage];
    await Promise.all([a.shelves.start(), b.shelves.start()]);
    const [homeA, homeB] = await Promise.all([a.shelves.deviceHome(), b.shelves.deviceHome()]);
    expect(homeA).toBe(homeB);
    await b.shelves.refresh();
    expect(b.shelves.deviceShelves()).toEqual([{ shelfId: homeA, name: "My Shelf", syncing: false }]);
    expect(profile.notes.get(homeA)).toEqual([{ name: "note.create", args: { id: expect.any(String), title: "Start here", folderId: null, content: WELCOME_TEXT } }]);
    expect(profile.stores.has(homeA)).toBe(true);
  });

  test("one page asking twice shares one search", async () => {
    const { list } = pages(1);
    const [a] = list as [TestPage];
    await a.shelves.start();
    const first = a.shelves.deviceHome();
    expect(a.shelves.deviceHome()).toBe(first);
    await first;
  });

  test("the last opened device shelf wins; one to avoid is passed over", async () => {
    const { list } = pages(1);
    const [a] = list as [TestPage];
    await a.shelves.start();
    const one = (await a.shelves.createDeviceShelf("One")).entry.shelfId;
    const two = (await a.shelves.createDeviceShelf("Two")).entry.shelfId;
    a.lastShelf.id = two;
    expect(await a.shelves.deviceHome()).toBe(two);
    expect(await a.shelves.deviceHome(two)).toBe(one);
  });

  test("deleting the only device shelf, then home makes a new My Shelf", async () => {
    const { list } = pages(1);
    const [a] = list as [TestPage];
    await a.shelves.start();
    const first = await a.shelves.deviceHome();
    expect(await a.shelves.deleteDeviceShelf(first)).toBe("done");
    expect(a.shelves.deviceShelves()).toEqual([]);
    const second = await a.shelves.deviceHome();
    expect(second).not.toBe(first);
    expect(a.shelves.deviceShelves().map((s) => s.name)).toEqual(["My Shelf"]);
  });

  test("a refused welcome note is logged and the shelf is answered all the same", async () => {
    const { list } = pages(1, newProfile(), { firstNote: { status: "refused", reason: "bad_args" } });
    const [a] = list as [TestPage];
    await a.shelves.start();
    const home = await a.shelves.deviceHome();
    expect(a.shelves.isDeviceShelf(home)).toBe(true);
    expect(a.logged).toContainEqual(["The first note could not be written into", home, new Error("note.create was refused: bad_args")]);
  });
});

describe("deleting and removing", () => {
  test("deleting a shelf being moved answers syncing and changes nothing", async () => {
    const { profile, list } = pages(1);
    const [a] = list as [TestPage];
    await a.shelves.start();
    const id = (await a.shelves.createDeviceShelf("Trip")).entry.shelfId;
    expect(await a.shelves.setConverting(id, "u1", "r1")).toBe("listed");
    expect(await a.shelves.deleteDeviceShelf(id)).toBe("syncing");
    expect(a.shelves.entry(id)?.state).toBe("converting");
    expect(profile.stores.has(id)).toBe(true);
  });

  test("deleting what is not a device shelf fails in words", async () => {
    const { list } = pages(1);
    const [a] = list as [TestPage];
    await a.shelves.start();
    await expect(a.shelves.deleteDeviceShelf("B00000000000X")).rejects.toThrow("That shelf is not on this device.");
  });

  test("a retired id is no device shelf and says it is no longer here, in every page", async () => {
    const { list } = pages(2);
    const [a, b] = list as [TestPage, TestPage];
    await Promise.all([a.shelves.start(), b.shelves.start()]);
    const id = (await a.shelves.createDeviceShelf("Trip")).entry.shelfId;
    await until(() => b.shelves.isDeviceShelf(id));
    await a.shelves.deleteDeviceShelf(id);
    await until(() => b.shelves.entry(id)?.state === "deleted");
    for (const page of [a, b]) {
      expect(page.shelves.isDeviceShelf(id)).toBe(false);
      expect(page.shelves.shelfGoneWords(id)).toBe("That shelf is no longer on this device.");
    }
    expect(a.removed).toEqual([{ shelfId: id, reason: "deleted" }]);
  });

  test("a removal waits for a move of the shelf in another page", async () => {
    const { profile, list } = pages(1);
    const [a] = list as [TestPage];
    await a.shelves.start();
    const id = (await a.shelves.createDeviceShelf("Trip")).entry.shelfId;
    const release = await profile.locks.hold(convertLock(id));
    const deleting = a.shelves.deleteDeviceShelf(id);
    await until(() => a.shelves.entry(id)?.state === "deleting");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(profile.stores.has(id)).toBe(true);
    release();
    expect(await deleting).toBe("done");
    expect(a.shelves.entry(id)?.state).toBe("deleted");
    expect(profile.stores.has(id)).toBe(false);
  });

  test("rows of stored files not cleared keep the shelf being removed until a later start", async () => {
    const profile = newProfile();
    let failFiles = true;
    const { list } = pages(1, profile, {
      clearStoredFiles: () => {
        if (failFiles) throw new Error("files database busy");
      },
    });
    const [a] = list as [TestPage];
    await a.shelves.start();
    const id = (await a.shelves.createDeviceShelf("Trip")).entry.shelfId;
    expect(await a.shelves.deleteDeviceShelf(id)).toBe("done");
    await a.shelves.refresh();
    expect(a.shelves.entry(id)?.state).toBe("deleting");
    expect(a.shelves.shelfGoneWords(id)).toBe("That shelf is being removed from this device.");
    failFiles = false;
    const { list: later } = pages(1, profile);
    await (later[0] as TestPage).shelves.start();
    await (later[0] as TestPage).shelves.finishDeletions();
    expect((later[0] as TestPage).shelves.entry(id)?.state).toBe("deleted");
  });

  test("a shelf whose store could not be made leaves no entry after the next start", async () => {
    const profile = newProfile();
    let closes = false;
    const { list } = pages(1, profile, { makeStore: () => Promise.reject(new Error("quota")), removeShelf: () => closes });
    const [a] = list as [TestPage];
    await a.shelves.start();
    await expect(a.shelves.createDeviceShelf("Trip")).rejects.toThrow("quota");
    expect(a.shelves.deviceShelves()).toEqual([]);
    const id = a.shelves.allEntries()[0]?.shelfId as string;
    expect(a.shelves.entry(id)?.state).toBe("deleting");
    expect(a.logged.some((parts) => parts[0] === "[device] a shelf whose store could not be made is removed by the next window to start")).toBe(true);
    closes = true;
    const { list: later } = pages(1, profile);
    await (later[0] as TestPage).shelves.start();
    expect((later[0] as TestPage).shelves.entry(id)?.state).toBe("deleted");
    expect((later[0] as TestPage).shelves.deviceShelves()).toEqual([]);
  });

  test("the device home never answers a shelf whose store could not be made", async () => {
    const profile = newProfile();
    const { list } = pages(1, profile, { makeStore: () => Promise.reject(new Error("quota")) });
    const [a] = list as [TestPage];
    await a.shelves.start();
    await expect(a.shelves.deviceHome()).rejects.toThrow("quota");
    expect(a.shelves.allEntries().filter((e) => e.state === "ready")).toEqual([]);
  });
});

describe("builds from an archive", () => {
  test("a start during another page's build waits for it and leaves the finished shelf", async () => {
    const { profile, list } = pages(2);
    const [a, b] = list as [TestPage, TestPage];
    await a.shelves.start();
    let finish: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (finish = resolve));
    let built = "";
    const building = a.shelves.buildDeviceShelf("From zip", async (entry) => {
      built = entry.shelfId;
      await gate;
      await a.shelves.finishBuild(entry.shelfId);
    });
    await until(() => built !== "");
    let started = false;
    const starting = b.shelves.start().then(() => (started = true));
    for (let i = 0; i < 20; i++) await new Promise((resolve) => setTimeout(resolve, 0));
    expect(started).toBe(false);
    finish();
    await Promise.all([building, starting]);
    await b.shelves.refresh();
    expect(b.shelves.entry(built)?.state).toBe("ready");
    expect(profile.stores.has(built)).toBe(true);
  });

  test("a build nobody holds any more is given up and removed at the next start", async () => {
    const { profile, list } = pages(1);
    const store = await DeviceShelfStore.open(profile.idb);
    await store.add({ shelfId: "A00000000000Z", name: "Half", createdAt: 1, state: "copying" });
    store.close();
    const [a] = list as [TestPage];
    await a.shelves.start();
    expect(a.shelves.entry("A00000000000Z")?.state).toBe("deleted");
    expect(a.removed).toEqual([{ shelfId: "A00000000000Z", reason: "copy_abandoned" }]);
  });

  test("a failed build is given up, removed, and its error passed on", async () => {
    const { list } = pages(1);
    const [a] = list as [TestPage];
    await a.shelves.start();
    await expect(a.shelves.buildDeviceShelf("Bad zip", () => Promise.reject(new Error("not a zip")))).rejects.toThrow("not a zip");
    expect(a.shelves.allEntries().map((e) => e.state)).toEqual(["deleted"]);
  });

  test("finishing a build that is gone fails in words", async () => {
    const { list } = pages(1);
    const [a] = list as [TestPage];
    await a.shelves.start();
    await expect(a.shelves.finishBuild("A00000000000Q")).rejects.toThrow("The shelf being built is no longer on this device.");
    await expect(a.shelves.finishBuildToAccount("A00000000000Q", "u1")).rejects.toThrow("Only a shelf built from a zip goes to the account this way.");
  });
});

describe("renaming and telling other pages", () => {
  test("a rename reaches the other page; the same name is written and told again", async () => {
    const { list } = pages(2);
    const [a, b] = list as [TestPage, TestPage];
    await Promise.all([a.shelves.start(), b.shelves.start()]);
    const id = (await a.shelves.createDeviceShelf("Trip")).entry.shelfId;
    await until(() => b.shelves.isDeviceShelf(id));
    let told = 0;
    b.shelves.subscribe(() => told++);
    expect(await a.shelves.renameDeviceShelf(id, "Plans")).toBe(true);
    await until(() => b.shelves.deviceShelves()[0]?.name === "Plans");
    expect(told).toBe(1);
    expect(await a.shelves.renameDeviceShelf(id, "Plans")).toBe(true);
  });

  test("a move's checks", async () => {
    const { list } = pages(1);
    const [a] = list as [TestPage];
    await a.shelves.start();
    const id = (await a.shelves.createDeviceShelf("Trip")).entry.shelfId;
    expect(await a.shelves.stopAsked(id)).toBe(true);
    await a.shelves.setConverting(id, "u1", "r1");
    await expect(a.shelves.checkGoing(id, "u2")).rejects.toThrow("convert: the shelf is no longer going to this account");
    await a.shelves.checkGoing(id, "u1");
    expect(a.shelves.anyBuildOrMove()).toBe(true);
    expect(a.shelves.deviceShelves()).toEqual([{ shelfId: id, name: "Trip", syncing: true }]);
  });
});
