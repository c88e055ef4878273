import { IDBFactory } from "fake-indexeddb";
import { describe, expect, test } from "vitest";
import { DeviceShelfStore } from "./store";
import { LIST_CHECKS, STORE_CASES, runStoreCase } from "./store.suite";

describe("the store's writes from each state", () => {
  test.each(STORE_CASES)("$name", async (c) => {
    expect(await runStoreCase(new IDBFactory(), c)).toEqual({ answer: c.answer, after: c.after });
  });
});

describe("the list's database", () => {
  let n = 0;
  test.each(LIST_CHECKS)("$name", async (check) => {
    expect(await check.run(new IDBFactory(), () => "suite-" + ++n)).toEqual(check.expected);
  });

  test("no IndexedDB: this device cannot hold offline shelves", async () => {
    await expect(DeviceShelfStore.open(undefined)).rejects.toThrow("This device cannot hold offline shelves.");
  });
});
