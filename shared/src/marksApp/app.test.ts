import { describe, expect, it } from "vitest";
import type { Entry, Mutation } from "../engine/model";
import { RequestError } from "../engine/model";
import { Shelf } from "../engine/shelf.test-support";
import { DOOR_TIME } from "../engine/testApp.test-support";
import { markOfRow, MARK_KIND, SETTING_KIND, type RankedMark } from "../marks/marks";
import { FORGET_SHELF_PAGE, marksApp, MARKS_PURGE_ROLE, type MarksFacts } from "./app";

const NOW = DOOR_TIME;
const person = { uid: "p1", role: "owner" };
const purge = { uid: "purge", role: MARKS_PURGE_ROLE };
const viewer = { uid: "p2", role: "viewer" };
const FOLDER = "0" + "A".repeat(25);
const NOTE = "0" + "B".repeat(25);

let n = 0;
const set = (mark: Record<string, unknown>): Mutation => ({ id: "m" + ++n, name: "mark.set", args: { mark } });
const bookmark = (over: Record<string, unknown> = {}) => ({ family: "bookmark", shelfId: "S1", kind: "note", id: "n1", at: NOW - 1000, rank: 1, operationId: "op1", ...over });

function held(shelf: Shelf, kind: string, id: string): unknown {
  return markOfRow(shelf.source.row(kind, id));
}

// Each case runs at the door (the service's clock) and at the press (a device judging alike).
describe.each([
  ["at the door", false],
  ["at the press", true],
])("mark.set %s", (_where, atPress) => {
  const run = (shelf: Shelf, mutations: Mutation[], options: { actor?: typeof person; facts?: MarksFacts; at?: number } = {}) =>
    shelf.door(mutations, { actor: options.actor ?? person, facts: options.facts ?? { serviceClock: !atPress }, atPress, at: options.at ?? NOW });
  const refusals = (entries: readonly Entry[]) => entries.map((e) => e.refused ?? "ok");

  it("writes a ranked mark dated far ahead past what its key holds, without superseded", async () => {
    const shelf = new Shelf(marksApp);
    await run(shelf, [set(bookmark({ at: NOW + 500 }))]);
    const answer = await run(shelf, [set(bookmark({ at: NOW + 3_600_000, operationId: "op2", rank: 2 }))]);
    expect(refusals(answer.entries)).toEqual(["ok"]);
    expect(held(shelf, MARK_KIND, "bookmark:S1:note:n1")).toMatchObject({ at: NOW + 501, operationId: "op2" });
  });

  it("dates an open mark an hour ahead now, or past the held one", async () => {
    const shelf = new Shelf(marksApp);
    await run(shelf, [set({ family: "open", shelfId: "S1", kind: "note", id: "n1", at: NOW + 3_600_000 })]);
    expect(held(shelf, MARK_KIND, "open:S1:note:n1")).toMatchObject({ at: NOW });
    await run(shelf, [set({ family: "open", shelfId: "S1", kind: "note", id: "n1", at: NOW + 3_600_000 })]);
    expect(held(shelf, MARK_KIND, "open:S1:note:n1")).toMatchObject({ at: NOW + 1 });
  });

  it("keeps the later of two settings and writes nothing for the older", async () => {
    const shelf = new Shelf(marksApp);
    await run(shelf, [set({ family: "setting", name: "recentCount", at: NOW - 10, value: 8 })]);
    const older = await run(shelf, [set({ family: "setting", name: "recentCount", at: NOW - 20, value: 3 })]);
    expect(older.entries[0]).toMatchObject({ touched: [] });
    expect(older.entries[0]?.refused).toBeUndefined();
    expect(held(shelf, SETTING_KIND, "setting:recentCount")).toMatchObject({ value: 8 });
    await run(shelf, [set({ family: "setting", name: "recentCount", at: NOW - 5, value: 0.7 })]);
    expect(held(shelf, SETTING_KIND, "setting:recentCount")).toMatchObject({ value: 1, at: NOW - 5 });
  });

  it("refuses a replaced condition changed, an older mark superseded, and lands the rest", async () => {
    const shelf = new Shelf(marksApp);
    await run(shelf, [set(bookmark({ operationId: "op1" }))]);
    await run(shelf, [set(bookmark({ operationId: "op2", at: NOW - 500 }))]);
    const answer = await run(shelf, [
      set(bookmark({ operationId: "op3", expectedOperationId: "op1", at: NOW - 100 })),
      set(bookmark({ operationId: "op4", at: NOW - 900 })),
      set(bookmark({ operationId: "op5", expectedOperationId: "op2", at: NOW - 900 })),
      set(bookmark({ id: "n2", operationId: "op6", expectedOperationId: null })),
      set(bookmark({ id: "n2", operationId: "op7", expectedOperationId: null })),
    ]);
    expect(refusals(answer.entries)).toEqual(["changed", "superseded", "ok", "ok", "changed"]);
    expect(held(shelf, MARK_KIND, "bookmark:S1:note:n1")).toMatchObject({ operationId: "op5", at: NOW - 499 });
    expect((held(shelf, MARK_KIND, "bookmark:S1:note:n1") as RankedMark).expectedOperationId).toBeUndefined();
  });

  it("refuses gone what the facts say no longer stands, and a viewer not_yours", async () => {
    const shelf = new Shelf(marksApp);
    const facts: MarksFacts = { stands: ({ target }) => target.id !== NOTE };
    const answer = await run(shelf, [set(bookmark({ id: NOTE })), set(bookmark({ id: "n1" })), set({ family: "surface", shelfId: "S1", surface: NOTE, at: NOW }), set({ family: "surface", shelfId: "S1", surface: FOLDER, at: NOW })], { facts });
    expect(refusals(answer.entries)).toEqual(["gone", "ok", "gone", "ok"]);
    expect(refusals((await run(shelf, [set(bookmark({ id: "n3" }))], { actor: viewer })).entries)).toEqual(["not_yours"]);
  });

  it("refuses invalid a mark that does not parse or whose key passes the row id's size", async () => {
    const shelf = new Shelf(marksApp);
    const answer = await run(shelf, [set(bookmark({ at: 1.5 })), set(bookmark({ id: "\u{1F600}".repeat(128) })), set({ family: "setting", name: "theme", at: NOW, value: 1 })]);
    expect(refusals(answer.entries)).toEqual(["invalid", "invalid", "invalid"]);
    expect(shelf.source.all(MARK_KIND)).toEqual([]);
  });
});

describe("forgetting marks", () => {
  const forget = (targets: unknown): Mutation => ({ id: "f" + ++n, name: "mark.forget", args: { shelfId: "S1", targets } as never });

  it("removes a folder's open, bookmark, tab and surface marks and leaves the rest", async () => {
    const shelf = new Shelf(marksApp);
    const folder = { shelfId: "S1", kind: "folder", id: FOLDER };
    await shelf.door(
      [
        set({ family: "open", ...folder, at: NOW }),
        set(bookmark(folder)),
        set({ family: "tab", ...folder, at: NOW, rank: null, operationId: "t1" }),
        set({ family: "surface", shelfId: "S1", surface: FOLDER, at: NOW }),
        set(bookmark({ id: NOTE })),
      ],
      { actor: person },
    );
    const answer = await shelf.door([forget([{ kind: "folder", id: FOLDER }])], { actor: purge });
    expect(answer.entries[0]?.touched.map((t) => t.id).sort()).toEqual(["bookmark:S1:folder:" + FOLDER, "open:S1:folder:" + FOLDER, "surface:S1:" + FOLDER, "tab:S1:folder:" + FOLDER]);
    expect(shelf.source.all(MARK_KIND).map((r) => r.id)).toEqual(["bookmark:S1:note:" + NOTE]);
  });

  it("forgets a shelf's 250 marks in three runs of at most a page, in id order", async () => {
    const shelf = new Shelf(marksApp);
    const marks = Array.from({ length: 250 }, (_, i) => set({ family: "open", shelfId: "S1", kind: "note", id: "n" + String(i).padStart(3, "0"), at: NOW }));
    await shelf.door([...marks, set({ family: "open", shelfId: "S2", kind: "note", id: "n1", at: NOW })], { actor: person });
    const removed: string[][] = [];
    for (let i = 0; i < 4; i++) {
      const answer = await shelf.door([{ id: "g" + i, name: "mark.forgetShelf", args: { shelfId: "S1" } }], { actor: purge });
      removed.push(answer.entries[0]?.touched.map((t) => t.id) ?? []);
    }
    expect(removed.map((r) => r.length)).toEqual([FORGET_SHELF_PAGE, FORGET_SHELF_PAGE, 50, 0]);
    const all = removed.flat();
    expect(all).toEqual([...all].sort());
    expect(shelf.source.all(MARK_KIND).map((r) => r.id)).toEqual(["open:S2:note:n1"]);
  });

  it.each([
    ["the owner's forget", person, forget([{ kind: "note", id: "n1" }]), "purge_only"],
    ["the owner's forgetting of a shelf", person, { id: "x", name: "mark.forgetShelf", args: { shelfId: "S1" } }, "purge_only"],
    ["no targets", purge, forget([]), "invalid"],
    ["a target of an unknown kind", purge, forget([{ kind: "__proto__", id: "n1" }]), "invalid"],
    ["no shelf", purge, { id: "y", name: "mark.forgetShelf", args: { shelfId: "" } }, "invalid"],
  ])("refuses %s", async (_name, actor, mutation, reason) => {
    const shelf = new Shelf(marksApp);
    expect((await shelf.door([mutation as Mutation], { actor })).entries[0]?.refused).toBe(reason);
  });

  it.each(["mark.pin", "constructor", "__proto__"])("answers another name %s with a request error", async (name) => {
    const shelf = new Shelf(marksApp);
    const error = await shelf.door([{ id: "z", name, args: {} }], { actor: person }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(RequestError);
    expect(error).toMatchObject({ status: 400, code: "mutation" });
  });
});
