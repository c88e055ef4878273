import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";

import { uidTag } from "../../../../shared/src/engine/commit";
import type { Entry } from "../../../../shared/src/engine/model";
import type { App } from "../../../../shared/src/engine/run";
import { mutation, testApp } from "../../../../shared/src/engine/testApp.test-support";
import { hashText } from "../../../../shared/src/hash";
import type { Locks } from "../registry/locks";
import { CommitLeaseLost, type Burials } from "./localTransport";
import { body, windowOn } from "./offline.test-support";

const creates = (from: number, count: number) => Array.from({ length: count }, (_, i) => mutation("create", { id: `n${from + i}` }));

describe("serving the log, rows and history", () => {
  it("a log read after 1,000 of a shelf whose tip is 1,800 answers 500 entries and seq 1,800", async () => {
    const w = windowOn(new IDBFactory(), "log");
    for (let n = 1; n <= 9; n++) expect((await w.commit(body("d", n, creates(n * 1000, 200)))).status).toBe(200);
    const read = await w.log(1000);
    expect(read.status).toBe(200);
    expect(read.body.seq).toBe(1800);
    const entries = read.body.entries as Entry[];
    expect(entries).toHaveLength(500);
    expect(entries[0]?.seq).toBe(1001);
    expect((await w.log(1800)).body.entries).toEqual([]);
    // Walking the whole log newest first crosses its pages without a gap or a repeat.
    const seqs: number[] = [];
    await (await w.store()).newestFirst((entry) => seqs.push(entry.seq) > 0);
    expect(seqs).toEqual(Array.from({ length: 1800 }, (_, i) => 1800 - i));
    w.close();
  });

  it("answers the shapes the service gives: a body that is not JSON, a history limit of 0, a row not held, a deleted shelf", async () => {
    const w = windowOn(new IDBFactory(), "shapes");
    expect(await w.commit("{not json")).toMatchObject({ status: 400, body: { code: "shape" } });
    await w.commit(body("d", 1, [mutation("create", { id: "n", values: { v: 1 } })]));
    await w.commit(body("d", 2, [mutation("set", { id: "n", values: { v: 2 } })]));
    for (const [before, limit] of [
      [undefined, 0],
      [0, 5],
      [1.5, 5],
      [undefined, -1],
    ] as const) {
      expect(await w.history("note", "n", before, limit)).toMatchObject({ status: 400, body: { code: "shape" } });
    }
    expect(await w.history("note", "absent")).toMatchObject({ status: 404, body: { code: "row" } });
    const history = await w.history("note", "n", undefined, 1);
    expect(history.body).toMatchObject({ kind: "note", id: "n", seqs: [2], more: true, oldestSeq: 1, seq: 2 });
    expect((await w.history("note", "n")).body.seqs).toEqual([2, 1]);
    expect((await w.history("note", "n", 2)).body).toMatchObject({ seqs: [1], more: false });
    await (await w.store()).setDeleted();
    for (const read of [w.log(0), w.rows(), w.history("note", "n")]) expect(await read).toMatchObject({ status: 410, body: { code: "shelf_deleted" } });
    expect(await w.commit(body("d", 3, [mutation("set", { id: "n", values: { v: 3 } })]))).toMatchObject({ status: 410, body: { code: "shelf_deleted" } });
    w.close();
    await expect(w.log(0)).rejects.toThrow("offline shelf shapes: closed in this tab");
  });

  it("caps the words of a listing answer (rows past it marked big) and of a whole read (at least one row, the rest named)", async () => {
    const w = windowOn(new IDBFactory(), "caps", undefined, { answerWordsMax: 10 });
    await w.commit(body("d", 1, [mutation("create", { id: "a", texts: { body: "sixsix" } }), mutation("create", { id: "b", texts: { body: "sixsix" } }), mutation("create", { id: "c", texts: { body: "x".repeat(30) } })]));
    const rows = (await w.rows()).body.rows as { row: { id: string }; texts: Record<string, string>; big?: true }[];
    expect(rows.map((r) => [r.row.id, r.big === true, r.texts.body ?? null])).toEqual([
      ["a", false, "sixsix"],
      ["b", true, null],
      ["c", true, null],
    ]);
    const whole = await w.rowsWhole("note", ["c", "a", "zz", "b"]);
    expect((whole.body.rows as { row: { id: string } }[]).map((r) => r.row.id)).toEqual(["c"]);
    expect(whole.body.rest).toEqual(["a", "zz", "b"]);
    const next = await w.rowsWhole("note", ["zz", "a", "b"]);
    expect(next.body).toMatchObject({ absent: ["zz"], rest: ["b"] });
    w.close();
  });
});

describe("the commit lock", () => {
  it("a commit whose lease passed to another window fails CommitLeaseLost and writes nothing", async () => {
    const lost: Locks = { request: (_name, _options, callback) => Promise.resolve(callback({ holds: () => false })) };
    const w = windowOn(new IDBFactory(), "lease", undefined, { locks: lost });
    const failed = await w.commit(body("d", 1, [mutation("create", { id: "n" })])).catch((e: unknown) => e);
    expect(failed).toBeInstanceOf(CommitLeaseLost);
    expect((failed as Error).message).toBe("offline shelf lease: the commit lock passed to another window");
    expect((await w.log(0)).body.seq).toBe(0);
    w.close();
  });
});

describe("room", () => {
  it("a landed commit says there is room for shelves; running out of room says full and throws", async () => {
    const told: boolean[] = [];
    const w = windowOn(new IDBFactory(), "room", undefined, { room: (full) => void told.push(full) });
    expect((await w.commit(body("d", 1, [mutation("create", { id: "a" })]))).status).toBe(200);
    const store = await w.store();
    store.claim = () => Promise.reject(new DOMException("The quota has been exceeded.", "QuotaExceededError"));
    await expect(w.commit(body("d", 2, [mutation("create", { id: "b" })]))).rejects.toThrow("quota");
    expect(told).toEqual([false, true]);
    w.close();
  });
});

describe("rounds of reading", () => {
  it("a commit that keeps needing what was not read fails after 1,000 rounds", async () => {
    const w = windowOn(new IDBFactory(), "rounds", undefined, { store: { wordsBudget: 0 } });
    await w.commit(body("d", 1, [mutation("create", { id: "n", texts: { body: "on the disk" } })]));
    const store = await w.store();
    let rounds = 0;
    store.readFor = () => {
      rounds++;
      return Promise.resolve();
    };
    const save = mutation("edit", { id: "n", change: { base: { rev: 1, hash: hashText("on the disk") }, whole: "changed" } });
    await expect(w.commit(body("d", 2, [save]))).rejects.toThrow("offline shelf rounds: a commit kept needing what was not read");
    expect(rounds).toBe(1000);
    w.close();
  });
});

describe("burials on the device", () => {
  // A burier for the test app: a note moved to the folder "grave" is owed, and burying removes it.
  const buryApp: App = { ...testApp, mutators: { ...testApp.mutators, bury: (tx, args) => void tx.remove("note", args.id as string) } };
  const burials = (log: string[]): Burials => ({
    app: buryApp,
    decided: (entries) => entries.some((e) => e.touched.some((t) => t.set?.folder === "grave")),
    owed: (rows) => [...rows.find("note", "folder", "grave")].map((r) => r.id),
    bury: async (root, _reader, commit) => {
      try {
        await commit("bury", { id: root });
        log.push("buried " + root);
      } catch (e) {
        log.push((e as Error).message);
      }
    },
  });

  it("a commit that decides a burial starts it after the commit; the burier's entries come after the deciding one", async () => {
    const log: string[] = [];
    const w = windowOn(new IDBFactory(), "bury", undefined, { burials: burials(log) });
    await w.commit(body("d", 1, [mutation("create", { id: "keep" }), mutation("create", { id: "doomed" })]));
    const decided = await w.commit(body("d", 2, [mutation("set", { id: "doomed", values: { folder: "grave" } })]));
    expect(decided.status).toBe(200);
    await w.buried();
    expect(log).toEqual(["buried doomed"]);
    const entries = (await w.log(0)).body.entries as Entry[];
    const burial = entries.find((e) => e.device === "BURY");
    expect(burial).toMatchObject({ uid: "server", seq: 4, mutation: { id: "BURY.1.1", name: "bury" } });
    const store = await w.store();
    await store.head();
    expect(store.source.row("note", "doomed")).toBeUndefined();
    expect(store.source.row("note", "keep")).toBeDefined();
    w.close();
  });

  it("a burial that finds its number taken tries the next, 8 times at most", async () => {
    for (const [taken, want] of [
      [3, "buried doomed"],
      [Infinity, "offline shelf taken: a burial lost its number 8 times"],
    ] as const) {
      const log: string[] = [];
      const factory = new IDBFactory();
      const w = windowOn(factory, "taken", undefined, { burials: burials(log) });
      await w.commit(body("d", 1, [mutation("create", { id: "doomed" })]));
      await w.buried();
      const store = await w.store();
      // Another writer numbered burials first: the burier reads a turn behind the door's.
      await store.claim(1, [{ seq: 2, at: 1, device: "BURY", uid: "server", mutation: { id: "BURY.1.1", name: "bury" }, touched: [] }], { device: "BURY", n: 1, d: "other", s: [[2, 2]], c: 1, u: uidTag("server") });
      const turn = store.turn.bind(store);
      let asks = 0;
      store.turn = async (head, device) => {
        const real = await turn(head, device);
        // The burier asks first in each try, then the door: only the burier's view lags.
        return device === "BURY" && asks++ % 2 === 0 && asks <= taken * 2 ? undefined : real;
      };
      await w.commit(body("d", 2, [mutation("set", { id: "doomed", values: { folder: "grave" } })]));
      await w.buried();
      expect(log).toEqual([want]);
      w.close();
    }
  });
});
