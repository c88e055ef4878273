import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, test } from "vitest";

import { APP_DB_OTHER_VERSION, AppDb, AppDbs, appAccountKey, appDbName } from "./appDb";

function openRaw(factory: IDBFactory, name: string, version: number, upgrade: (db: IDBDatabase) => void): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const r = factory.open(name, version);
    r.onupgradeneeded = () => upgrade(r.result);
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

describe("the app database", () => {
  test.each([
    ["u1", false, "tessellated-grove-app:u1"],
    [null, false, "tessellated-grove-app:anonymous"],
    ["u1", true, "tessellated-grove-app:device"],
    ["a/b c", false, "tessellated-grove-app:a%2Fb%20c"],
    ["__proto__", false, "tessellated-grove-app:__proto__"],
  ])("account %s (device shelf %s) opens %s", (uid, device, name) => {
    expect(appDbName(appAccountKey(uid, device))).toBe(name);
  });

  test("its three stores key by shelf and item; values list by shelf", async () => {
    const db = new AppDb(new IDBFactory(), "u1");
    await db.put("exitDrafts", { shelfId: "S1", key: "k1", n: 1 });
    await db.put("exitDrafts", { shelfId: "S1", key: "k2", n: 2 });
    await db.put("exitDrafts", { shelfId: "S2", key: "k1", n: 3 });
    await db.put("rescued", { shelfId: "S1", itemId: "n1" });
    await db.put("noteEpitaphs", { shelfId: "S1", id: "n1" });
    expect((await db.listShelf<{ n: number }>("exitDrafts", "S1")).map((d) => d.n)).toEqual([1, 2]);
    expect(await db.get("exitDrafts", ["S2", "k1"])).toEqual({ shelfId: "S2", key: "k1", n: 3 });
    await db.delete("exitDrafts", ["S1", "k1"]);
    expect((await db.listShelf<{ n: number }>("exitDrafts", "S1")).map((d) => d.n)).toEqual([2]);
  });

  test("an upgrade from version 1 adds the missing stores and keeps what was there", async () => {
    const factory = new IDBFactory();
    const v1 = await openRaw(factory, appDbName("u1"), 1, (db) => db.createObjectStore("rescued", { keyPath: ["shelfId", "itemId"] }).put({ shelfId: "S", itemId: "i", kept: true }));
    v1.close();
    const db = new AppDb(factory, "u1");
    expect(await db.get("rescued", ["S", "i"])).toEqual({ shelfId: "S", itemId: "i", kept: true });
    await db.put("exitDrafts", { shelfId: "S", key: "x" });
    expect(await db.listShelf("exitDrafts", "S")).toHaveLength(1);
  });

  test("a database written by a newer version fails with the words saying so", async () => {
    const factory = new IDBFactory();
    (await openRaw(factory, appDbName("u1"), 9, () => undefined)).close();
    await expect(new AppDb(factory, "u1").get("exitDrafts", ["S", "x"])).rejects.toThrow(APP_DB_OTHER_VERSION);
  });

  test("a version change from elsewhere closes the connection, and the next call opens it again", async () => {
    const factory = new IDBFactory();
    const db = new AppDb(factory, "u1");
    await db.put("exitDrafts", { shelfId: "S", key: "x" });
    // Another window deletes the database (a version change for every open connection).
    await new Promise<void>((resolve, reject) => {
      const r = factory.deleteDatabase(appDbName("u1"));
      r.onsuccess = () => resolve();
      r.onerror = () => reject(r.error);
    });
    expect(await db.listShelf("exitDrafts", "S")).toEqual([]);
  });

  test("closing all but the current account keeps that one's connection object", () => {
    const dbs = new AppDbs(() => new IDBFactory());
    const a = dbs.of("a");
    const b = dbs.of("b");
    dbs.closeAllBut(["b"]);
    expect(dbs.of("b")).toBe(b);
    expect(dbs.of("a")).not.toBe(a);
  });
});
