import { IDBFactory } from "fake-indexeddb";
import { describe, expect, test } from "vitest";
import { DeviceShelfStore } from "./store";
import { STORE_CASES, runStoreCase } from "./store.suite";
import { DEVICE_DB } from "./types";

describe("the store's writes from each state", () => {
  test.each(STORE_CASES)("$name", async (c) => {
    expect(await runStoreCase(new IDBFactory(), c)).toEqual({ answer: c.answer, after: c.after });
  });
});

describe("the list's database", () => {
  test("entries are listed by when made, ties by id", async () => {
    const store = await DeviceShelfStore.open(new IDBFactory());
    await store.add({ shelfId: "B", name: "b", createdAt: 2, state: "ready" });
    await store.add({ shelfId: "C", name: "c", createdAt: 1, state: "ready" });
    await store.add({ shelfId: "A", name: "a", createdAt: 2, state: "ready" });
    expect((await store.list()).map((e) => e.shelfId)).toEqual(["C", "A", "B"]);
    store.close();
  });

  test("addUnlessAny answers the first ready entry other than the one to avoid", async () => {
    const store = await DeviceShelfStore.open(new IDBFactory());
    await store.add({ shelfId: "A", name: "a", createdAt: 1, state: "ready" });
    expect(await store.addUnlessAny({ shelfId: "N", name: "My Shelf", createdAt: 9, state: "ready" }, { state: "ready" })).toMatchObject({ added: false, entry: { shelfId: "A" } });
    expect(await store.addUnlessAny({ shelfId: "N", name: "My Shelf", createdAt: 9, state: "ready" }, { state: "ready", except: "A" })).toMatchObject({ added: true, entry: { shelfId: "N" } });
    store.close();
  });

  test("a database of a newer schema answers in the list's own words", async () => {
    const factory = new IDBFactory();
    await new Promise<void>((resolve) => {
      const request = factory.open(DEVICE_DB, 2);
      request.onsuccess = () => {
        request.result.close();
        resolve();
      };
    });
    await expect(DeviceShelfStore.open(factory)).rejects.toThrow("This device's list of shelves was written by a newer version of the app (this build reads schema 1).");
  });

  test("no IndexedDB: this device cannot hold offline shelves", async () => {
    await expect(DeviceShelfStore.open(undefined)).rejects.toThrow("This device cannot hold offline shelves.");
  });

  test("a write that fails inside its transaction leaves the entry as it was", async () => {
    const store = await DeviceShelfStore.open(new IDBFactory());
    await store.add({ shelfId: "A", name: "a", createdAt: 1, state: "ready" });
    await expect(store.add({ shelfId: "A", name: "again", createdAt: 2, state: "ready" })).rejects.toThrow();
    expect((await store.list()).map((e) => e.name)).toEqual(["a"]);
    store.close();
  });
});
