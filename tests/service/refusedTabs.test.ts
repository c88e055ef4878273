// Two tabs of one page on one shelf database keep the same refusals at once: each tab has its own
// shelf cache, keeper and local commit (a second copy of the page's modules), both offered every
// refusal the device keeps. Retiring in the same write as the new change, and Rescued's equal
// words adding nothing, leave one remake, one version and one entry.

import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { DeviceEngine } from "../../shared/src/engine/device";
import { notesApp } from "../../shared/src/notesApp/app";
import { commitLocal, commitLocalMany } from "../../src/lib/localCommit";
import { installRefusalKeeper } from "../../src/lib/refusals";
import { keepNothing, shelfCacheBridge, shelfCaches } from "../../src/lib/shelfCache";
import type { cacheDeviceOf } from "../../src/lib/shelfCache/device.test-support";
import { deleteNoteForGood, entryOf, freshKeeper, id, open, refuse, startWords, stopWords, store, syncA, type Both } from "./refusedWords.test-support";
import type { ServiceDouble } from "./serviceDouble";

let double: ServiceDouble;
beforeAll(async () => {
  double = await startWords("0TABS");
});
afterAll(stopWords);

type Page = {
  bridge: typeof import("../../src/lib/shelfCache").shelfCacheBridge;
  caches: typeof import("../../src/lib/shelfCache").shelfCaches;
  device: ReturnType<typeof cacheDeviceOf>;
  /** How many refusals this tab's keeper went through. */
  handled: () => number;
};

/** A second tab: a fresh copy of the page's modules, its own engine over the same database, the same Rescued store. */
async function secondTab(both: Both): Promise<Page> {
  vi.resetModules();
  const support = await import("../../src/lib/localCommit/shelf.test-support");
  const cache = await import("../../src/lib/shelfCache");
  const cacheSupport = await import("../../src/lib/shelfCache/device.test-support");
  const refusals = await import("../../src/lib/refusals");
  support.signInAs("u1", both.shelf);
  const engine = await DeviceEngine.boot(await both.aDevice.open(both.shelf), notesApp, { commit: () => Promise.reject(new Error("the second tab never sends")), log: () => Promise.reject(new Error("no")), rows: () => Promise.reject(new Error("no")) }, { surface: () => undefined, actor: { uid: "u1", role: "owner" } });
  const device = cacheSupport.cacheDeviceOf(engine);
  cache.shelfCacheBridge.attach(both.shelf, device);
  await cache.shelfCacheBridge.hydrate(both.shelf);
  let handled = 0;
  refusals.configureKeeper({ store, shelfName: () => "Work", afterKept: async () => void handled++ });
  refusals.installRefusalKeeper();
  return { bridge: cache.shelfCacheBridge, caches: cache.shelfCaches, device, handled: () => handled };
}

test("two tabs keeping the same refusals: one remake, one version, one entry", async () => {
  freshKeeper();
  const both = await open();
  const [D, V] = [id("N", 1), id("N", 2)];
  const [G1, G2] = [id("G", 1), id("G", 2)];
  await commitLocal("note.create", { id: D, title: "Deleted", content: "d\n", folderId: null }, { shelfId: both.shelf });
  await commitLocal("note.create", { id: V, title: "Versioned", content: "v\n", folderId: null }, { shelfId: both.shelf });
  await syncA(both);
  await commitLocal("note.edit", { id: D, content: "d\nkept once\n" }, { shelfId: both.shelf });
  await deleteNoteForGood(both, D);
  await syncA(both);
  // Only now does the second tab open: both will be offered what comes back next.
  const tab2 = await secondTab(both);
  refuse("$text", "nope");
  refuse("note.create", "too_large");
  await commitLocal("note.edit", { id: V, content: "v\nrefused once\n" }, { shelfId: both.shelf });
  await commitLocalMany(
    [
      { name: "note.create", args: { id: G1, title: "One", content: "one\n", folderId: null } },
      { name: "note.create", args: { id: G2, title: "Two", content: "two\n", folderId: null } },
    ],
    both.shelf,
    { atomic: true },
  );
  // Tab 1 sends, keeping nothing yet; what comes back is then kept by both tabs at once.
  shelfCacheBridge.setKeeper(keepNothing);
  await both.a.push();
  await both.a.pull();
  await shelfCacheBridge.settle(both.shelf);
  double.ctl.clearFaults();
  expect(both.a.refused().length).toBe(3);
  installRefusalKeeper();
  await Promise.all([shelfCacheBridge.refresh(both.shelf), tab2.device.external().then(() => tab2.bridge.refresh(both.shelf))]);
  await Promise.all([shelfCacheBridge.settle(both.shelf), tab2.bridge.settle(both.shelf)]);
  for (let i = 0; i < 3; i++) {
    await syncA(both);
    await tab2.device.external();
    await tab2.bridge.refresh(both.shelf);
    await tab2.bridge.settle(both.shelf);
  }
  const creates = double.ctl.log({ shelf: both.shelf }).entries.filter((e) => e.mutation.name === "note.create");
  // D and V, the group's first sending (refused), and one remake, which lands now that the door takes it.
  expect(creates.length).toBe(6);
  expect(shelfCaches.forksOf(V, both.shelf).filter((f) => f["refused"] === true).length).toBe(1);
  const entry = await entryOf(both.shelf, D);
  expect(entry?.earlier).toBeUndefined();
  expect(both.a.refused()).toEqual([]);
  expect(tab2.handled()).toBeGreaterThan(0);
  expect(shelfCaches.row("note", G1, both.shelf)?.["title"]).toBe("One");
  both.detach();
  tab2.bridge.detach(both.shelf);
});
