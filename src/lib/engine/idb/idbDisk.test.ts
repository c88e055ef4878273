// The engine disk contract on the IndexedDB disk under fake-indexeddb, each case on a fresh
// profile, faults through the wrapped factory.
import "fake-indexeddb/auto";
import { forceCloseDatabase, IDBFactory } from "fake-indexeddb";
import { describe, it } from "vitest";

import { diskContract } from "../../../../shared/src/engine/disk/contract.test-support";
import { idbTestbed } from "./idbTestbed.test-support";

describe("the disk contract on the IndexedDB disk under fake-indexeddb", () => {
  const cases = diskContract(async () => idbTestbed(new IDBFactory(), (db) => forceCloseDatabase(db as never), () => undefined));
  it.each(cases.map((c) => [c.name, c] as const))("%s", async (_, c) => {
    await c.run();
  });
});
