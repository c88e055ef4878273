import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";

import { commit, uidTag, type Turn } from "../../../../shared/src/engine/commit";
import { RequestError, type Entry } from "../../../../shared/src/engine/model";
import { DOOR_TIME, mutation, owner, testApp, testKinds } from "../../../../shared/src/engine/testApp.test-support";
import { hashText } from "../../../../shared/src/hash";
import { req } from "../idb/idb";
import { shelfDbName, type LogRecord } from "./shelfDb";
import { ShelfStore, ShelfStoreAbsent } from "./shelfStore";
import { LocksProfile } from "../registry/locks.test-support";
import { body, windowOn } from "./offline.test-support";

const ZEROS = "0".repeat(64);

async function landed(store: ShelfStore, device: string, n: number, ...ms: ReturnType<typeof mutation>[]): Promise<Entry[]> {
  const request = { device, n, mutations: ms };
  return (await commit(store, testApp, request, owner, hashText(JSON.stringify(request)), () => DOOR_TIME, {})).entries;
}

describe("opening an offline shelf store", () => {
  it("without leave to make it fails ShelfStoreAbsent and leaves no database behind", async () => {
    const factory = new IDBFactory();
    const failed = await ShelfStore.open(factory, "s1", testKinds, false).catch((e: unknown) => e);
    expect(failed).toBeInstanceOf(ShelfStoreAbsent);
    expect((failed as Error).message).toBe("engine shelf: s1 is not on this device");
    expect((await factory.databases()).map((d) => d.name)).not.toContain(shelfDbName("s1"));
    // Made once, it opens without leave afterwards.
    (await ShelfStore.open(factory, "s1", testKinds, true)).close();
    (await ShelfStore.open(factory, "s1", testKinds, false)).close();
  });

  it("a database of a newer schema fails with a text that says so", async () => {
    const factory = new IDBFactory();
    const open = factory.open(shelfDbName("s2"), 3);
    (await req(open)).close();
    await expect(ShelfStore.open(factory, "s2", testKinds, true)).rejects.toThrow("This shelf was written by a newer version of the app (this build reads schema 2).");
  });

  it("closes when another context removes the database, and refuses a reason that is not one", async () => {
    const factory = new IDBFactory();
    const store = await ShelfStore.open(factory, "s3", testKinds, true);
    await expect(ShelfStore.remove(factory, "s3", "tidy")).rejects.toThrow("engine shelf: tidy is not a reason to delete a shelf's database");
    await ShelfStore.remove(factory, "s3", "deleted");
    expect(store.closed).toBe(true);
    await expect(ShelfStore.open(factory, "s3", testKinds, false)).rejects.toBeInstanceOf(ShelfStoreAbsent);
  });
});

describe("claims", () => {
  it("a claim after another window's claim answers false and writes nothing; the image catches up at the head", async () => {
    const factory = new IDBFactory();
    const a = await ShelfStore.open(factory, "s", testKinds, true);
    const b = await ShelfStore.open(factory, "s", testKinds, true);
    await b.head();
    await landed(a, "da", 1, mutation("create", { id: "n1", texts: { body: "from a" } }));
    const stale: Entry = { seq: 1, at: DOOR_TIME, device: "db", uid: "u1", mutation: { id: "x", name: "create" }, touched: [{ kind: "note", id: "n2", mrevBefore: null, created: true, set: { v: 1 } }] };
    const turn: Turn = { device: "db", n: 1, d: "d", s: [[1, 1]], c: 1, u: uidTag("u1") };
    expect(await b.claim(0, [stale], turn)).toBe(false);
    expect(await b.turn(await b.head(), "db")).toBeUndefined();
    expect((await b.entries([[1, 5]])).map((e) => e.device)).toEqual(["da"]);
    expect(b.source.row("note", "n2")).toBeUndefined();
    expect(b.source.text("note", "n1", "body")).toBe("from a");
    expect(b.seq).toBe(1);
    await expect(b.claim(1, [], turn)).rejects.toThrow("engine shelf: an empty page");
    a.close();
    b.close();
  });

  it("a frozen shelf refuses new requests with 409 shelf_converting but answers the resend of one it took", async () => {
    const factory = new IDBFactory();
    const store = await ShelfStore.open(factory, "s", testKinds, true);
    const first = mutation("create", { id: "n1" });
    const entries = await landed(store, "d1", 1, first);
    expect(await store.setFrozen(true)).toBe(1);
    expect(await store.frozen()).toBe(true);
    const refused = await landed(store, "d1", 2, mutation("create", { id: "n2" })).catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(RequestError);
    expect((refused as RequestError).status).toBe(409);
    expect((refused as RequestError).code).toBe("shelf_converting");
    expect(await landed(store, "d1", 1, first)).toEqual(entries);
    await store.setFrozen(false);
    expect((await landed(store, "d1", 2, mutation("create", { id: "n2" })))[0]?.seq).toBe(2);
    store.close();
  });
});

describe("the walk back", () => {
  it("a row deleted for good walks back from its removal to how it stood", async () => {
    const factory = new IDBFactory();
    const store = await ShelfStore.open(factory, "s", testKinds, true);
    await landed(store, "d", 1, mutation("create", { id: "n", values: { folder: "f", v: 1 }, texts: { body: "first\nline" } }));
    await landed(store, "d", 2, mutation("set", { id: "n", values: { v: 2 } }));
    await landed(store, "d", 3, mutation("edit", { id: "n", change: { base: { rev: 1, hash: hashText("first\nline") }, whole: "second" } }));
    await landed(store, "d", 4, mutation("remove", { id: "n" }));
    const at = (seq: number) => store.rowAt("note", "n", seq);
    const two = await at(2);
    expect("at" in two && two.at.values).toMatchObject({ folder: "f", v: 2, title: "first", lines: 2 });
    const three = await at(3);
    expect("at" in three && three.at.values).toMatchObject({ v: 2, title: "second", lines: 1 });
    expect("at" in three && three.at.mrev).toBe(3);
    expect(await store.textAt("note", "n", "body", 2)).toEqual({ at: "first\nline" });
    expect(await store.textAt("note", "n", "body", 3)).toEqual({ at: "second" });
    expect(await at(0)).toEqual({ absent: true });
    expect(await at(4)).toEqual({ absent: true });
    expect(await store.madeBy("note", "n", 3)).toBe(true);
    expect(await store.madeBy("note", "n", 4)).toBe(false);
    store.close();
  });

  it("splices that do not lead to the recorded earlier hash walk back as broken; a missing entry as missing", async () => {
    const factory = new IDBFactory();
    const store = await ShelfStore.open(factory, "s", testKinds, true);
    await landed(store, "d", 1, mutation("create", { id: "n", texts: { body: "alpha" } }));
    await landed(store, "d", 2, mutation("edit", { id: "n", change: { base: { rev: 1, hash: hashText("alpha") }, whole: "alpha beta" } }));
    const tx = store.db.transaction("log", "readwrite");
    const log = tx.objectStore("log");
    const rec = (await req(log.get(2))) as LogRecord;
    const change = rec.entry.touched[0]?.text?.body;
    if (change === undefined) throw new Error("no text change");
    change.hashBefore = hashText("not alpha");
    await req(log.put(rec));
    expect(await store.textAt("note", "n", "body", 1)).toEqual({ broken: 2 });
    await req(store.db.transaction("log", "readwrite").objectStore("log").delete(2));
    expect(await store.textAt("note", "n", "body", 1)).toEqual({ missing: 2 });
    expect(await store.textAt("note", "n", "body", 2)).toEqual({ at: "alpha beta" });
    store.close();
  });
});

describe("the summary", () => {
  it("of no rows is 64 zeros; adding a row and removing it again gives the same digest", async () => {
    const factory = new IDBFactory();
    const store = await ShelfStore.open(factory, "s", testKinds, true);
    expect(await store.summary()).toEqual({ rows: { count: 0, digest: ZEROS }, bytes: 0 });
    await landed(store, "d", 1, mutation("create", { id: "keep", texts: { body: "kept" } }));
    const before = await store.summary();
    await landed(store, "d", 2, mutation("create", { id: "gone", texts: { body: "words" } }));
    expect((await store.summary()).rows.count).toBe(2);
    await landed(store, "d", 3, mutation("remove", { id: "gone" }));
    expect(await store.summary()).toEqual(before);
    expect(before.bytes).toBeGreaterThan(4);
    expect(await store.room()).toMatchObject({ measure: "held" });
    store.close();
  });
});

describe("two windows on one shelf", () => {
  it("200 requests each, at once: each lands once, the seqs have no gaps, both images catch up", async () => {
    const factory = new IDBFactory();
    const profile = new LocksProfile();
    const [a, b] = [windowOn(factory, "two", profile), windowOn(factory, "two", profile)];
    const send = async (t: typeof a, device: string): Promise<void> => {
      for (let n = 1; n <= 200; n++) {
        const answer = await t.commit(body(device, n, [mutation("create", { id: `${device}-${n}`, texts: { body: String(n) } })]));
        expect(answer.status).toBe(200);
      }
    };
    await Promise.all([send(a, "da"), send(b, "db")]);
    const log = await a.log(0);
    const more = await a.log(500);
    expect(log.body.seq).toBe(400);
    const entries = [...(log.body.entries as Entry[]), ...(more.body.entries as Entry[])];
    expect(entries.map((e) => e.seq)).toEqual(Array.from({ length: 400 }, (_, i) => i + 1));
    expect(new Set(entries.map((e) => e.mutation.id)).size).toBe(400);
    for (const t of [a, b]) {
      const store = await t.store();
      await store.head();
      expect(store.seq).toBe(400);
      expect(store.rows.size).toBe(400);
    }
    a.close();
    b.close();
  });
});
