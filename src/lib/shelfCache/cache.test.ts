import { describe, expect, test, vi } from "vitest";
import { ShelfCaches } from "./cache";
import { Snapshots } from "./snapshot";
import type { CacheRow, PendingRecord, Publication } from "./types";

const row = (id: string, values: Record<string, unknown> = {}, rev = 1): CacheRow => Object.freeze({ id, rev, ...values });
const pend = (id: string, order: number, over: Partial<PendingRecord> = {}): PendingRecord => ({ id, order, name: "note.rename", args: { id: "n1" }, at: 0, ...over });

function cachesOn(shelfId = "S1"): ShelfCaches {
  const caches = new ShelfCaches();
  caches.setCurrentShelf(shelfId);
  return caches;
}

describe("readers over acknowledged rows and the overlay", () => {
  type Case = { name: string; publish: Omit<Publication, "shelfId">[]; row: CacheRow | null; live: string[] };
  const cases: Case[] = [
    { name: "an acknowledged row reads as itself", publish: [{ acked: [{ kind: "note", id: "n1", row: row("n1") }] }], row: row("n1"), live: ["n1"] },
    {
      name: "a note deleted here and not yet acknowledged reads as absent",
      publish: [{ acked: [{ kind: "note", id: "n1", row: row("n1") }], overlay: [{ kind: "note", id: "n1", row: null }] }],
      row: null,
      live: [],
    },
    {
      name: "a note made here and not yet sent lives in the overlay alone",
      publish: [{ overlay: [{ kind: "note", id: "n1", row: row("n1", { title: "new" }) }] }],
      row: row("n1", { title: "new" }),
      live: ["n1"],
    },
    {
      name: "once it lands the overlay entry goes and the acknowledged row takes its place",
      publish: [{ overlay: [{ kind: "note", id: "n1", row: row("n1", { title: "new" }) }] }, { acked: [{ kind: "note", id: "n1", row: row("n1", { title: "new" }, 7) }], overlay: [{ kind: "note", id: "n1" }] }],
      row: row("n1", { title: "new" }, 7),
      live: ["n1"],
    },
    { name: "a tombstone is a row but not live", publish: [{ acked: [{ kind: "note", id: "n1", row: row("n1", { deleted: true }) }] }], row: row("n1", { deleted: true }), live: [] },
    {
      name: "inherited names are plain ids",
      publish: [{ acked: [{ kind: "note", id: "__proto__", row: row("__proto__") }, { kind: "note", id: "constructor", row: row("constructor") }] }],
      row: null,
      live: ["__proto__", "constructor"],
    },
  ];
  test.each(cases)("$name", ({ publish, row: expected, live }) => {
    const caches = cachesOn();
    for (const p of publish) caches.publish({ shelfId: "S1", ...p });
    expect(caches.row("note", "n1")).toEqual(expected);
    expect(caches.live("note").map((r) => r.id)).toEqual(live);
  });

  test("live lists keep their identity until their kind changes", () => {
    const caches = cachesOn();
    caches.publish({ shelfId: "S1", acked: [{ kind: "note", id: "n1", row: row("n1") }, { kind: "folder", id: "f1", row: row("f1") }] });
    const notes = caches.live("note");
    caches.publish({ shelfId: "S1", acked: [{ kind: "folder", id: "f2", row: row("f2") }] });
    expect(caches.live("note")).toBe(notes);
    caches.publish({ shelfId: "S1", acked: [{ kind: "note", id: "n2", row: row("n2") }] });
    expect(caches.live("note")).not.toBe(notes);
  });

  test("the name index folds case and follows renames in the overlay", () => {
    const caches = cachesOn();
    caches.publish({ shelfId: "S1", acked: [{ kind: "note", id: "n1", row: row("n1", { folderId: "f", fileName: "Trip" }) }, { kind: "note", id: "n2", row: row("n2", { folderId: null, fileName: "Trip" }) }] });
    expect(caches.noteIdsNamed("f", "TRIP")).toEqual(["n1"]);
    expect(caches.noteIdsNamed(null, "trip")).toEqual(["n2"]);
    caches.publish({ shelfId: "S1", overlay: [{ kind: "note", id: "n1", row: row("n1", { folderId: "f", fileName: "Plans" }) }] });
    expect(caches.noteIdsNamed("f", "trip")).toEqual([]);
    expect(caches.noteIdsNamed("f", "plans")).toEqual(["n1"]);
    caches.publish({ shelfId: "S1", overlay: [{ kind: "note", id: "n1" }] });
    expect(caches.noteIdsNamed("f", "Trip")).toEqual(["n1"]);
  });

  test("forks are read by their note", () => {
    const caches = cachesOn();
    caches.publish({ shelfId: "S1", acked: [{ kind: "fork", id: "k1", row: row("k1", { noteId: "n1" }) }, { kind: "fork", id: "k2", row: row("k2", { noteId: "n2" }) }] });
    expect(caches.forksOf("n1").map((r) => r.id)).toEqual(["k1"]);
    expect(caches.forksOf("n3")).toEqual([]);
  });
});

describe("publications", () => {
  test("a shelf with no cache ignores publications unless it is the current one", () => {
    const caches = cachesOn("S1");
    caches.publish({ shelfId: "S2", acked: [{ kind: "note", id: "n1", row: row("n1") }] });
    expect(caches.has("S2")).toBe(false);
    caches.publish({ shelfId: "S1", acked: [{ kind: "note", id: "n1", row: row("n1") }] });
    expect(caches.row("note", "n1", "S1")).toEqual(row("n1"));
  });

  test("pending puts and deletes keep change order; meta merges", () => {
    const caches = cachesOn();
    caches.publish({ shelfId: "S1", pending: { put: [pend("b", 3), pend("a", 1)] }, meta: { cursor: 4 } });
    caches.publish({ shelfId: "S1", pending: { put: [pend("c", 2), pend("b", 3, { submitted: true })], delete: ["a"] }, meta: { order: 4 } });
    expect(caches.pending().map((p) => [p.id, p.submitted ?? false])).toEqual([
      ["c", false],
      ["b", true],
    ]);
    expect(caches.meta()).toMatchObject({ shelfId: "S1", cursor: 4, order: 4, oldestSeq: 1 });
  });

  test("a reset of the acknowledged rows keeps the overlay; a reset of all clears it", () => {
    const caches = cachesOn();
    caches.publish({ shelfId: "S1", acked: [{ kind: "note", id: "n1", row: row("n1") }], overlay: [{ kind: "note", id: "n2", row: row("n2") }], pending: { put: [pend("a", 1)] } });
    caches.publish({ shelfId: "S1", reset: true });
    expect(caches.live("note").map((r) => r.id)).toEqual(["n2"]);
    caches.publish({ shelfId: "S1", reset: "all" });
    expect(caches.live("note")).toEqual([]);
    expect(caches.pending()).toEqual([]);
  });

  test("a publication listener that throws is logged and the publication still lands", () => {
    const caches = cachesOn();
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    caches.onPublication(() => {
      throw new Error("boom");
    });
    caches.publish({ shelfId: "S1", acked: [{ kind: "note", id: "n1", row: row("n1") }] });
    expect(caches.row("note", "n1")).not.toBeNull();
    expect(error).toHaveBeenCalledWith("[replica] listener failed", expect.any(Error));
    error.mockRestore();
  });
});

describe("subscriptions, counters and holds", () => {
  test("families are told for the current shelf and shelves with subscribers, counters always move", () => {
    const caches = cachesOn("S1");
    const told: string[] = [];
    caches.subscribeFamily("notes", (shelf) => told.push(shelf));
    const before = caches.counter("notes");
    caches.subscribe("S2", () => told.push("S2 shelf"));
    caches.publish({ shelfId: "S1", acked: [{ kind: "note", id: "n1", row: row("n1") }] });
    caches.publish({ shelfId: "S2", acked: [{ kind: "note", id: "n1", row: row("n1") }] });
    expect(told).toEqual(["S1", "S2 shelf", "S2"]);
    expect(caches.counter("notes")).toBe(before + 2);
    expect(caches.subscriberCount("S2")).toBe(1);
  });

  test("a hold around a long import tells each shelf and family once at the end", () => {
    const caches = cachesOn("S1");
    const told: string[] = [];
    caches.subscribe("S1", () => told.push("shelf"));
    for (const family of ["notes", "folders", "meta"] as const) caches.subscribeFamily(family, () => told.push(family));
    const close = caches.hold();
    const inner = caches.hold();
    for (let i = 0; i < 50; i++) caches.publish({ shelfId: "S1", acked: [{ kind: "note", id: "n" + i, row: row("n" + i) }, { kind: "folder", id: "f" + i, row: row("f" + i) }] });
    inner();
    inner();
    expect(told).toEqual([]);
    close();
    expect(told.sort()).toEqual(["folders", "notes", "shelf"]);
  });

  test("a listener that throws does not stop the others", () => {
    const caches = cachesOn("S1");
    const told: string[] = [];
    caches.subscribe("S1", () => {
      throw new Error("boom");
    });
    caches.subscribe("S1", () => told.push("second"));
    caches.publish({ shelfId: "S1", meta: { cursor: 1 } });
    expect(told).toEqual(["second"]);
  });

  test("a reset drops every cache, tells every subscriber and moves the session generation", () => {
    const caches = cachesOn("S1");
    caches.publish({ shelfId: "S1", acked: [{ kind: "note", id: "n1", row: row("n1") }] });
    const told: string[] = [];
    caches.subscribe("S1", () => told.push("shelf"));
    caches.subscribeFamily("files", (shelf) => told.push("files " + shelf));
    const generation = caches.sessionGeneration;
    caches.reset();
    expect(caches.row("note", "n1")).toBeNull();
    expect(told).toEqual(["shelf", "files S1"]);
    expect(caches.sessionGeneration).toBe(generation + 1);
  });
});

describe("snapshot", () => {
  const library = JSON.stringify({ properties: { num: { type: "serial" } } });
  const noteIn = (id: string, value: number, serials?: Record<string, number>) =>
    row(id, { folderId: "L", libraryId: "L", properties: { num: value, other: "x" }, ...(serials === undefined ? {} : { serials }) });

  test("an ID number shows only once the service acknowledged the same number", () => {
    const caches = cachesOn();
    caches.publish({
      shelfId: "S1",
      acked: [
        { kind: "folder", id: "L", row: row("L", { library }) },
        { kind: "note", id: "n1", row: noteIn("n1", 3, { "L#num": 3 }) },
        { kind: "note", id: "n2", row: noteIn("n2", 4, { "L#num": 4 }) },
      ],
      overlay: [
        { kind: "note", id: "n2", row: noteIn("n2", 5, { "L#num": 5 }) },
        { kind: "note", id: "n3", row: noteIn("n3", 6, { "L#num": 6 }) },
      ],
    });
    const notes = new Snapshots(caches).of().notes;
    expect(notes["n1"]?.["properties"]).toEqual({ num: 3, other: "x" });
    expect(notes["n2"]?.["properties"]).toEqual({ other: "x" });
    expect(notes["n3"]?.["properties"]).toEqual({ other: "x" });
  });

  test("history and bookmarks come from the person's marks; the snapshot keeps its identity until a change", () => {
    const caches = cachesOn();
    caches.publish({ shelfId: "S1", acked: [{ kind: "settings", id: "shelf", row: row("shelf", { updatedAt: 9, propertyTypes: { a: 1 } }, 4) }] });
    const marks = {
      marks: [
        { family: "open" as const, shelfId: "S1", kind: "note" as const, id: "n1", at: 5 },
        { family: "bookmark" as const, shelfId: "S1", kind: "note" as const, id: "n1", at: 5, rank: 1, operationId: "o" },
        { family: "bookmark" as const, shelfId: "S1", kind: "folder" as const, id: "f1", at: 6, rank: null, operationId: "p" },
      ],
      settings: [{ family: "setting" as const, name: "recentCount" as const, at: 1, value: 9 }],
    };
    const snapshots = new Snapshots(caches, () => marks);
    const first = snapshots.of();
    expect(first.history).toEqual({ "note:n1": { kind: "note", id: "n1", viewedAt: 5 } });
    // A bookmark cleared (rank null) is no bookmark.
    expect(first.bookmarks).toEqual({ "note:n1": { rank: 1 } });
    expect(first.recentCount).toBe(9);
    expect(first.shelfSettings).toEqual({ updatedAt: 9, propertyTypes: { a: 1 }, rev: 4 });
    expect(snapshots.of()).toBe(first);
    caches.publish({ shelfId: "S1", meta: { cursor: 2 } });
    expect(snapshots.of()).not.toBe(first);
  });
});
