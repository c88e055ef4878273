// The Rescued operations and listing over the real store under fake-indexeddb: ids, reading,
// outbound files and their names, moving with earlier sets (all, part, none, not open, with
// other windows changing the entry), deleting only what was shown, and the listing that reads
// each person once and again after every change, also one told during a read.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, test } from "vitest";
import { AppDbs } from "../appDb";
import { RescuedListings, type ListingAnswer } from "./listing";
import { entryWithout, REMOVAL_TRIES, RescuedOperations, rescuedFileName, wordSets, type ImportFile, type ImportOutcome, type RescuedPorts } from "./operations";
import { RescuedStore } from "./store";
import { DEVICE_PERSON, type RescuedEntry } from "./types";

const S = "0ABCDEFGHJKMN";

function storeOver(): RescuedStore {
  const dbs = new AppDbs(() => new IDBFactory());
  return new RescuedStore(() => dbs, () => undefined);
}

function entry(over: Partial<RescuedEntry> = {}): RescuedEntry {
  return { person: "u1", shelfId: S, itemId: "N1", kind: "note", title: "Plan", shelfName: "Work", folderPath: "A / B", reason: "deleted", at: 1000, markdown: "first", ...over };
}

interface Rig {
  store: RescuedStore;
  ops: RescuedOperations;
  imported: ImportFile[][];
  saved: { name: string; text: string }[];
}

function rig(over: Partial<RescuedPorts> = {}, store = storeOver()): Rig {
  const imported: ImportFile[][] = [];
  const saved: { name: string; text: string }[] = [];
  const ops = new RescuedOperations({
    store,
    accountPerson: () => "u1",
    openShelfId: () => S,
    importNotes: async (_s, _f, files) => {
      imported.push([...files]);
      return { status: "accepted", refused: [] };
    },
    saveFile: async (name, text) => {
      saved.push({ name, text });
      return "saved";
    },
    log: () => undefined,
    ...over,
  });
  return { store, ops, imported, saved };
}

/** An entry with `n` earlier sets, put as the keeper puts them. */
async function withEarlier(store: RescuedStore, n: number): Promise<void> {
  await store.put(entry({ at: 1000, markdown: "w0" }));
  for (let i = 1; i <= n; i++) await store.put(entry({ at: 1000 + i, markdown: "w" + i }));
}

describe("ids, reading and files", () => {
  test.each(["", "a", "a.", "a.S", "a.S.", "x." + S + ".N1", "A." + S + ".N1", "d..N1", "__proto__", "constructor.S.N", "a." + S + ".N2"])("%j is missing", async (id) => {
    const { store, ops } = rig();
    await store.put(entry());
    expect(await ops.read(id)).toEqual({ status: "missing" });
    expect(await ops.outbound(id)).toEqual({ status: "unavailable", reason: "missing" });
    expect(await ops.remove(id, { at: 1000, earlier: 0 })).toEqual({ status: "missing" });
  });

  test("the account's and the device's entries are read by their own letter", async () => {
    const { store, ops } = rig();
    await store.put(entry());
    await store.put(entry({ person: DEVICE_PERSON, itemId: "N2", markdown: "device words" }));
    expect(await ops.read("a." + S + ".N1")).toMatchObject({ status: "available", entry: { id: "a." + S + ".N1", title: "Plan", earlier: 0 }, markdown: "first", earlier: [] });
    expect(await ops.read("d." + S + ".N2")).toMatchObject({ status: "available", markdown: "device words" });
    expect(await ops.read("a." + S + ".N2")).toEqual({ status: "missing" });
  });

  test.each([
    ["", "Untitled.md"],
    ["   ", "Untitled.md"],
    ["a/b", "a b.md"],
    ["x".repeat(300), "x".repeat(252) + ".md"],
    ["\u00e9".repeat(200), "\u00e9".repeat(126) + ".md"],
    ["Plan: week 1?", "Plan week 1.md"],
  ])("the file name of %j", (title, name) => {
    expect(rescuedFileName(title)).toBe(name);
    expect(new TextEncoder().encode(rescuedFileName(title)).length).toBeLessThanOrEqual(255);
  });

  test("outbound and saving give the chosen set's words as Markdown; an earlier index past the sets is missing", async () => {
    const { store, ops, saved } = rig();
    await withEarlier(store, 1);
    const own = await ops.outbound("a." + S + ".N1");
    expect(own).toMatchObject({ status: "available", fileName: "Plan.md", text: "w1" });
    expect(own.status === "available" ? own.file.type : "").toBe("text/markdown");
    expect(await ops.outbound("a." + S + ".N1", 0)).toMatchObject({ text: "w0" });
    expect(await ops.outbound("a." + S + ".N1", 1)).toEqual({ status: "unavailable", reason: "missing" });
    expect(await ops.save("a." + S + ".N1", 0)).toEqual({ status: "saved" });
    expect(saved).toEqual([{ name: "Plan.md", text: "w0" }]);
  });

  test("saving answers canceled when the person chose nowhere, failed when the write failed", async () => {
    const store = storeOver();
    await store.put(entry());
    expect(await rig({ saveFile: async () => "canceled" }, store).ops.save("a." + S + ".N1")).toEqual({ status: "canceled" });
    expect(
      await rig(
        {
          saveFile: async () => {
            throw new Error("disk full");
          },
        },
        store,
      ).ops.save("a." + S + ".N1"),
    ).toEqual({ status: "unavailable", reason: "failed" });
    expect(await store.get("u1", S, "N1")).toBeDefined();
  });
});

describe("moving into a folder", () => {
  test.each([
    { earlier: 0, titles: ["Plan"] },
    { earlier: 1, titles: ["Plan", "Plan (earlier)"] },
    { earlier: 2, titles: ["Plan", "Plan (earlier 1)", "Plan (earlier 2)"] },
  ])("with $earlier earlier sets every set is imported and the entry leaves", async ({ earlier, titles }) => {
    const { store, ops, imported } = rig();
    await withEarlier(store, earlier);
    expect(await ops.move("a." + S + ".N1", S, null)).toEqual({ status: "moved" });
    expect(imported[0]?.map((f) => f.title)).toEqual(titles);
    expect(imported[0]?.map((f) => f.source)).toEqual(Array.from({ length: earlier + 1 }, (_, i) => "w" + (earlier - i)));
    expect(await store.get("u1", S, "N1")).toBeUndefined();
  });

  test("partly imported: only the imported sets leave, and the answer is refused partly", async () => {
    const { store, ops } = rig({ importNotes: async () => ({ status: "accepted", refused: [{ index: 0, reason: "too_large" }] }) });
    await withEarlier(store, 2);
    expect(await ops.move("a." + S + ".N1", S, null)).toEqual({ status: "refused", reason: "partly" });
    const left = await store.get("u1", S, "N1");
    expect([left?.markdown, left?.earlier]).toEqual(["w2", undefined]);
  });

  test("nothing imported, another shelf open, or the import rejected: the entry stays whole", async () => {
    const cases: [Partial<RescuedPorts>, string][] = [
      [{ importNotes: async () => ({ status: "accepted", refused: [{ index: 0, reason: "too_large" }] }) }, "too_large"],
      [{ importNotes: async () => ({ status: "rejected", reason: "no_grant", refused: [] }) }, "no_grant"],
      [{ openShelfId: () => "1OTHERSHELF00" }, "not_open"],
      [{ openShelfId: () => null }, "not_open"],
    ];
    for (const [ports, reason] of cases) {
      const { store, ops } = rig(ports);
      await store.put(entry());
      expect(await ops.move("a." + S + ".N1", S, null)).toEqual({ status: "refused", reason });
      expect(await store.get("u1", S, "N1")).toMatchObject({ markdown: "first" });
    }
  });

  test("a set another window added during the import stays in Rescued", async () => {
    const store = storeOver();
    const { ops } = rig(
      {
        importNotes: async (): Promise<ImportOutcome> => {
          await store.put(entry({ at: 5000, markdown: "typed meanwhile" }));
          return { status: "accepted", refused: [] };
        },
      },
      store,
    );
    await store.put(entry());
    expect(await ops.move("a." + S + ".N1", S, null)).toEqual({ status: "moved" });
    const left = await store.get("u1", S, "N1");
    expect([left?.markdown, left?.earlier]).toEqual(["typed meanwhile", undefined]);
  });

  test("removal gives up after its tries while the entry keeps changing", async () => {
    const store = storeOver();
    let grown = 0;
    const changing = Object.assign(Object.create(store) as RescuedStore, {
      removeIfUnchanged: async () => {
        await store.put(entry({ at: 6000 + grown, markdown: "again " + grown++ }));
        return false;
      },
    });
    const { ops } = rig({}, changing);
    await store.put(entry());
    expect(await ops.move("a." + S + ".N1", S, null)).toEqual({ status: "refused", reason: "failed" });
    expect(grown).toBe(REMOVAL_TRIES);
  });

  test("wordSets and entryWithout keep the newest remaining set as the entry's own", () => {
    const e = entry({ markdown: "c", at: 3, earlier: [{ title: "Plan", at: 2, markdown: "b" }, { title: "Old", at: 1, markdown: "a" }] });
    expect(wordSets(e).map((s) => s.title)).toEqual(["Plan", "Plan (earlier 1)", "Plan (earlier 2)"]);
    expect(entryWithout(e, new Set(["c"]))).toMatchObject({ markdown: "b", at: 2, earlier: [{ markdown: "a" }] });
    expect(entryWithout(e, new Set(["a", "b", "c"]))).toBeUndefined();
    expect(wordSets(entry({ title: "" })).map((s) => s.title)).toEqual([""]);
  });
});

describe("deleting", () => {
  test("only when unchanged: a set added since it was shown answers changed and keeps it", async () => {
    const { store, ops } = rig();
    await store.put(entry());
    await store.put(entry({ at: 2000, markdown: "second" }));
    expect(await ops.remove("a." + S + ".N1", { at: 1000, earlier: 0 })).toEqual({ status: "changed" });
    expect(await ops.remove("a." + S + ".N1", { at: 2000, earlier: 0 })).toEqual({ status: "changed" });
    expect(await ops.remove("a." + S + ".N1", { at: 2000, earlier: 1 })).toEqual({ status: "deleted" });
    expect(await ops.remove("a." + S + ".N1", { at: 2000, earlier: 1 })).toEqual({ status: "missing" });
  });
});

describe("the listing", () => {
  test("reads each person once, joins people newest first, and reads again when the store tells", async () => {
    const store = storeOver();
    let reads = 0;
    const counting = Object.assign(Object.create(store) as RescuedStore, {
      list: (person: string) => {
        reads++;
        return store.list(person);
      },
    });
    await store.put(entry({ at: 1 }));
    await store.put(entry({ person: DEVICE_PERSON, itemId: "N2", at: 2 }));
    const listings = new RescuedListings(counting);
    const seen: ListingAnswer[] = [];
    const both = listings.observe(["u1", DEVICE_PERSON]);
    expect(both.getSnapshot()).toEqual({ status: "loading" });
    const stop = both.subscribe(() => seen.push(both.getSnapshot()));
    await listings.load("u1");
    await listings.load(DEVICE_PERSON);
    const first = both.getSnapshot();
    expect(first.status === "available" ? first.entries.map((e) => e.id) : []).toEqual(["d." + S + ".N2", "a." + S + ".N1"]);
    expect(both.getSnapshot()).toBe(first);
    expect(reads).toBe(2);
    await store.put(entry({ itemId: "N3", at: 3 }));
    await expect.poll(() => {
      const now = both.getSnapshot();
      return now.status === "available" ? now.entries.length : 0;
    }).toBe(3);
    expect(reads).toBe(3);
    stop();
    expect(seen.length).toBeGreaterThan(0);
  });

  test("a change told while a read runs is read after it", async () => {
    const store = storeOver();
    let release: () => void = () => undefined;
    let reads = 0;
    const slow = Object.assign(Object.create(store) as RescuedStore, {
      list: async (person: string) => {
        reads++;
        const out = await store.list(person);
        if (reads === 1) await new Promise<void>((r) => (release = r));
        return out;
      },
    });
    const listings = new RescuedListings(slow);
    const first = listings.refresh("u1");
    await expect.poll(() => reads).toBe(1);
    await store.put(entry());
    const second = listings.refresh("u1");
    release();
    await Promise.all([first, second]);
    expect(reads).toBe(2);
    expect(listings.cached("u1")?.map((e) => e.id)).toEqual(["a." + S + ".N1"]);
  });

  test("two pages over one database: a put in one reaches the other's listing", async () => {
    const factory = new IDBFactory();
    const channels = new Map<string, Set<{ onmessage: ((e: { data: unknown }) => void) | null }>>();
    const opener = (name: string) => {
      const self = { onmessage: null as ((e: { data: unknown }) => void) | null, postMessage: (data: unknown) => [...(channels.get(name) ?? [])].filter((c) => c !== self).forEach((c) => c.onmessage?.({ data })), close: () => channels.get(name)?.delete(self) };
      if (!channels.has(name)) channels.set(name, new Set());
      channels.get(name)?.add(self);
      return self;
    };
    const one = new RescuedStore(() => new AppDbs(() => factory), opener);
    const dbs = new AppDbs(() => factory);
    const other = new RescuedStore(() => dbs, opener);
    const listings = new RescuedListings(other);
    const view = listings.observe(["u1"]);
    const stop = view.subscribe(() => undefined);
    await listings.load("u1");
    await one.put(entry());
    await expect.poll(() => {
      const now = view.getSnapshot();
      return now.status === "available" ? now.entries.length : -1;
    }).toBe(1);
    stop();
  });
});
