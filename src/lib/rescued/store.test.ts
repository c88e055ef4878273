// The Rescued store over the page database under fake-indexeddb: earlier sets, conditional
// removal, other windows told, a full device, and another version's database.

import "fake-indexeddb/auto";
import { forceCloseDatabase, IDBFactory } from "fake-indexeddb";
import { describe, expect, test, vi } from "vitest";
import { AppDbs, appDbName, APP_DB_VERSION, APP_DB_OTHER_VERSION as OTHER_VERSION_WORDS } from "../appDb";
import { faultyIdb } from "../engine/idb/idbTestbed.test-support";
import { DEVICE_PERSON, parseRescuedId, reasonWords, rescuedIdOf, RescuedNotWritten, RescuedStore, summaryOf, type RescuedEntry } from "./index";

function dbsOver(factory: IDBFactory): () => AppDbs {
  const dbs = new AppDbs(() => factory);
  return () => dbs;
}

function entry(over: Partial<RescuedEntry> = {}): RescuedEntry {
  return { person: "u1", shelfId: "S1", itemId: "N1", kind: "note", title: "Plan", shelfName: "Work", folderPath: "A / B", reason: "deleted", at: 1000, markdown: "words", from: ["d.1"], ...over };
}

describe("put keeps every set of words", () => {
  test("a second set moves the first to the front of earlier; equal words add nothing", async () => {
    const store = new RescuedStore(dbsOver(new IDBFactory()), () => undefined);
    expect(await store.put(entry())).toBe("added");
    expect(await store.put(entry({ at: 2000, title: "Plan 2", markdown: "more words", from: ["d.2"] }))).toBe("grown");
    expect(await store.put(entry({ at: 3000, title: "Plan 2", markdown: "more words" }))).toBe("same");
    expect(await store.put(entry({ at: 3000, title: "", markdown: "more words" }))).toBe("same");
    expect(await store.put(entry({ at: 4000, markdown: "words" }))).toBe("same");
    expect(await store.put(entry({ at: 5000, title: "", markdown: "third", from: ["d.3"] }))).toBe("grown");
    const kept = await store.get("u1", "S1", "N1");
    expect(kept).toMatchObject({ title: "Plan 2", at: 5000, markdown: "third", earlier: [{ title: "Plan 2", at: 2000, markdown: "more words" }, { title: "Plan", at: 1000, markdown: "words" }] });
    expect(kept?.from).toEqual(["d.3", "d.2", "d.1"]);
    expect(summaryOf(kept as RescuedEntry)).toMatchObject({ id: "a.S1.N1", earlier: 2 });
  });

  test("sets stand by when their words were written: words that arrive late stand behind newer ones", async () => {
    const store = new RescuedStore(dbsOver(new IDBFactory()), () => undefined);
    // The editor kept the fuller words first; the refusal carrying the first keys arrives after.
    await store.put(entry({ at: 3000, title: "Lost plan", markdown: "Words that must not be lost.\n", reason: "not_made" }));
    expect(await store.put(entry({ at: 1000, title: "Lost plan", markdown: "Words that must not be l", reason: "not_taken", from: ["d.1"] }))).toBe("grown");
    expect(await store.put(entry({ at: 2000, title: "Lost plan", markdown: "Words that must", from: ["d.2"] }))).toBe("grown");
    const kept = (await store.get("u1", "S1", "N1")) as RescuedEntry;
    expect(kept).toMatchObject({ at: 3000, reason: "not_made", markdown: "Words that must not be lost.\n" });
    expect(kept.earlier?.map((w) => [w.at, w.markdown])).toEqual([
      [2000, "Words that must"],
      [1000, "Words that must not be l"],
    ]);
    expect(kept.from).toEqual(["d.2", "d.1"]);
  });

  test("a typed title is words: the same words under a new title are kept, a blank title gives way", async () => {
    const store = new RescuedStore(dbsOver(new IDBFactory()), () => undefined);
    await store.put(entry({ at: 1000, title: "", markdown: "plain words\n" }));
    expect(await store.put(entry({ at: 2000, title: "Groceries", markdown: "plain words\n" }))).toBe("grown");
    expect(await store.get("u1", "S1", "N1")).toMatchObject({ title: "Groceries", at: 2000 });
    expect((await store.get("u1", "S1", "N1"))?.earlier).toBeUndefined();
    expect(await store.put(entry({ at: 3000, title: "Shopping", markdown: "plain words\n" }))).toBe("grown");
    expect(await store.put(entry({ at: 4000, title: "", markdown: "plain words\n" }))).toBe("same");
    expect(await store.put(entry({ at: 500, title: "", markdown: "plain words\n" }))).toBe("same");
    const kept = (await store.get("u1", "S1", "N1")) as RescuedEntry;
    expect([kept.title, ...(kept.earlier ?? []).map((w) => w.title)]).toEqual(["Shopping", "Groceries"]);
  });

  test("entries are listed newest first, per person, and the device person's live in the device database", async () => {
    const factory = new IDBFactory();
    const store = new RescuedStore(dbsOver(factory), () => undefined);
    await store.put(entry({ itemId: "N1", at: 1 }));
    await store.put(entry({ itemId: "N2", at: 3 }));
    await store.put(entry({ person: DEVICE_PERSON, itemId: "N3", at: 2 }));
    expect((await store.list("u1")).map((e) => e.itemId)).toEqual(["N2", "N1"]);
    expect((await store.list(DEVICE_PERSON)).map((e) => rescuedIdOf(e))).toEqual(["d.S1.N3"]);
    const names = (await factory.databases()).map((d) => d.name).sort();
    expect(names).toEqual([appDbName("device"), appDbName("u1")]);
  });

  test("inherited names and control characters are ordinary keys and words", async () => {
    const store = new RescuedStore(dbsOver(new IDBFactory()), () => undefined);
    const odd = entry({ shelfId: "__proto__", itemId: "constructor", title: "a\u0000b", markdown: "\u0001\ud800x" });
    await store.put(odd);
    expect(await store.get("u1", "__proto__", "constructor")).toMatchObject({ title: "a\u0000b", markdown: "\u0001\ud800x" });
    expect(parseRescuedId(rescuedIdOf(odd))).toEqual({ device: false, shelfId: "__proto__", itemId: "constructor" });
  });

  test("the reasons read as people read them", () => {
    expect(reasonWords("folder_deleted")).toBe("The folder it was in was deleted for good.");
    expect(reasonWords("constructor")).toBe("It could not be saved to the shelf.");
  });
});

describe("removal", () => {
  test("removeIfUnchanged removes only what was shown, else keeps what another window added", async () => {
    const store = new RescuedStore(dbsOver(new IDBFactory()), () => undefined);
    await store.put(entry());
    const shown = (await store.get("u1", "S1", "N1")) as RescuedEntry;
    await store.put(entry({ at: 2000, markdown: "added elsewhere" }));
    expect(await store.removeIfUnchanged(shown)).toBe(false);
    const now = (await store.get("u1", "S1", "N1")) as RescuedEntry;
    // Retitled meanwhile (same time and count): not as shown either.
    expect(await store.removeIfUnchanged({ ...now, title: "Old title" })).toBe(false);
    expect(await store.removeIfUnchanged(now, { ...now, earlier: [], markdown: "only this" })).toBe(true);
    expect(await store.get("u1", "S1", "N1")).toMatchObject({ markdown: "only this" });
    expect((await store.get("u1", "S1", "N1"))?.earlier).toBeUndefined();
    expect(await store.remove("u1", "S1", "N1")).toBe(true);
    expect(await store.remove("u1", "S1", "N1")).toBe(false);
  });
});

describe("listeners", () => {
  test("this window and another window on the same database hear a write", async () => {
    const factory = new IDBFactory();
    const a = new RescuedStore(dbsOver(factory));
    const b = new RescuedStore(dbsOver(factory));
    const heardA = vi.fn();
    let heardB!: () => void;
    const inB = new Promise<void>((resolve) => (heardB = resolve));
    const stopA = a.subscribe("u1", heardA);
    const stopB = b.subscribe("u1", () => heardB());
    await a.put(entry());
    await inB;
    expect(heardA).toHaveBeenCalledWith("u1");
    expect(await b.get("u1", "S1", "N1")).toMatchObject({ markdown: "words" });
    stopA();
    stopB();
  });
});

describe("failures", () => {
  test("a full device fails the write with deviceFull and marks the device full; the next write lands", async () => {
    const faulty = faultyIdb(new IDBFactory(), (db) => forceCloseDatabase(db as never));
    const full = vi.fn();
    const store = new RescuedStore(dbsOver(faulty.factory), () => undefined, full);
    await store.put(entry({ itemId: "N0" }));
    faulty.arm("full");
    const error = await store.put(entry()).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(RescuedNotWritten);
    expect(error).toMatchObject({ message: "rescued_not_written", deviceFull: true });
    expect(full).toHaveBeenCalledTimes(1);
    expect(await store.get("u1", "S1", "N1")).toBeUndefined();
    expect(await store.put(entry())).toBe("added");
  });

  test("a database of a newer version is refused with words a person can act on", async () => {
    const factory = new IDBFactory();
    await new Promise<void>((resolve) => {
      const r = factory.open(appDbName("u1"), APP_DB_VERSION + 1);
      r.onsuccess = () => {
        r.result.close();
        resolve();
      };
    });
    const store = new RescuedStore(dbsOver(factory), () => undefined);
    const error = await store.list("u1").catch((e: unknown) => e);
    expect((error as Error).message).toBe(OTHER_VERSION_WORDS);
    const write = await store.put(entry()).catch((e: unknown) => e);
    expect(write).toMatchObject({ message: "rescued_not_written", deviceFull: false });
  });

  test("an older database missing a store gains it; another window's upgrade closes and reopens the connection", async () => {
    const factory = new IDBFactory();
    await new Promise<void>((resolve) => {
      const r = factory.open(appDbName("u1"), 1);
      r.onupgradeneeded = () => r.result.createObjectStore("exitDrafts", { keyPath: ["shelfId", "key"] });
      r.onsuccess = () => {
        r.result.close();
        resolve();
      };
    });
    const dbs = dbsOver(factory);
    const store = new RescuedStore(dbs, () => undefined);
    await store.put(entry());
    // Another window deletes the database (a version change for this connection).
    await new Promise<void>((resolve, reject) => {
      const r = factory.deleteDatabase(appDbName("u1"));
      r.onsuccess = () => resolve();
      r.onerror = () => reject(r.error);
    });
    expect(await store.list("u1")).toEqual([]);
    await store.put(entry());
    expect((await store.list("u1")).length).toBe(1);
  });

});
