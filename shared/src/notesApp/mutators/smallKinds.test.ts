import { describe, expect, it } from "vitest";
import type { JsonMap } from "../../engine/model";
import { checkedFixtureApp, folderRow, mutation, NotesShelf } from "../notesShelf.test-support";

const lib = (properties: JsonMap): string => JSON.stringify({ properties });

async function library(): Promise<NotesShelf> {
  const shelf = new NotesShelf();
  await shelf.put(folderRow("L", { library: lib({ "p-id-01": { type: "Serial", name: "ID" } }) }), folderRow("F"));
  return shelf;
}

describe("views", () => {
  it("keeps the last table view: not deleted, not retyped; the only view not deleted", async () => {
    const shelf = await library();
    await shelf.door([mutation("view.create", { id: "t", libraryId: "L", name: "Table" }), mutation("view.create", { id: "b", libraryId: "L", name: "Board", type: "board" })]);
    const { entries } = await shelf.door([mutation("view.delete", { id: "t" }), mutation("view.update", { id: "t", type: "board" })]);
    expect(entries.map((e) => e.touched.length)).toEqual([0, 0]);
    expect(shelf.values("view", "t")["type"]).toBe("table");
    await shelf.door([mutation("view.delete", { id: "b" })]);
    expect(shelf.values("view", "b")["deleted"]).toBe(true);
    const only = await shelf.door([mutation("view.delete", { id: "t" })]);
    expect(only.entries[0]?.touched.length).toBe(0);
  });

  it("a view renamed after another device deleted it comes back with the new name at the tombstone's rev; a stale delete lands nothing", async () => {
    const shelf = await library();
    await shelf.door([mutation("view.create", { id: "t", libraryId: "L", name: "Table" }), mutation("view.create", { id: "v", libraryId: "L", name: "Cards", type: "card" })]);
    const rev = shelf.rev("view", "v");
    await shelf.door([mutation("view.update", { id: "v", baseRev: rev, rank: 3 })]);
    const stale = await shelf.door([mutation("view.delete", { id: "v", baseRev: rev })]);
    expect(stale.entries[0]?.touched.length).toBe(0);
    const rev2 = shelf.rev("view", "v");
    await shelf.door([mutation("view.delete", { id: "v", baseRev: rev2 })]);
    const tomb = shelf.rev("view", "v");
    const { entries } = await shelf.door([mutation("view.update", { id: "v", baseRev: rev2, name: "Renamed" })]);
    expect(shelf.values("view", "v")).toMatchObject({ deleted: false, name: "Renamed", type: "card", rank: 3 });
    expect(entries[0]?.annotations?.["merged"]).toEqual({ base: rev2, against: tomb });
    const knew = await shelf.door([mutation("view.delete", { id: "v", baseRev: shelf.rev("view", "v") }), mutation("view.update", { id: "v", baseRev: 10_000, name: "Again" })]);
    expect(knew.entries[1]?.touched.length).toBe(0);
  });

  it("a reader without structure on the library cannot bring a deleted view back", async () => {
    const shelf = new NotesShelf(checkedFixtureApp);
    await shelf.put(folderRow("L", { library: lib({}) }), folderRow("M", { library: lib({}) }));
    await shelf.door([mutation("view.create", { id: "t", libraryId: "L" }), mutation("view.create", { id: "v", libraryId: "L", type: "card" })]);
    const rev = shelf.rev("view", "v");
    await shelf.door([mutation("view.delete", { id: "v" })]);
    const reader = { uid: "r1", role: "reader" as const, grants: [{ folderId: "M", level: "structure" }] };
    const { entries } = await shelf.door([mutation("view.update", { id: "v", baseRev: rev, name: "Back" })], { actor: reader as never });
    expect(entries[0]?.refused).toBe("no_grant");
    expect(shelf.values("view", "v")["deleted"]).toBe(true);
  });
});

describe("filters", () => {
  it("a rename reaches a nested group's rule; an edit whose base is the delete's rev lands nothing", async () => {
    const shelf = new NotesShelf();
    const rules = [{ property: "Status", op: "is", value: "x" }, { type: "group", id: "g1", match: "all", rules: [{ property: "Status", op: "is", value: "y" }, { property: "Other", op: "is", value: "z" }] }];
    await shelf.door([mutation("filter.create", { id: "f", name: "Mine", rules })]);
    await shelf.door([mutation("filter.update", { id: "f", baseRev: shelf.rev("filter", "f"), renames: { Status: "State" } })]);
    const stored = JSON.parse(shelf.values("filter", "f")["rules"] as string) as JsonMap[];
    expect(JSON.stringify(stored)).not.toContain("Status");
    expect(JSON.stringify(stored)).toContain("Other");
    await shelf.door([mutation("filter.delete", { id: "f" })]);
    const tomb = shelf.rev("filter", "f");
    const { entries } = await shelf.door([mutation("filter.update", { id: "f", baseRev: tomb, name: "Late" }), mutation("filter.update", { id: "f", renames: { a: "" } })]);
    expect(entries[0]?.touched.length).toBe(0);
    expect(entries[1]?.refused).toBe("bad_args");
  });
});

describe("actions", () => {
  it("creates with defaults, refuses steps that are no list, and moves only between places that take it", async () => {
    const shelf = await library();
    await shelf.put(folderRow("T", { trashed: true }));
    const { entries } = await shelf.door([
      mutation("action.create", { id: "a", folderId: null }),
      mutation("action.create", { id: "b", steps: "{}" }),
      mutation("action.move", { id: "a", folderId: "T" }),
      mutation("action.move", { id: "a", folderId: "F" }),
      mutation("action.update", { id: "a", steps: "[1]", name: "Go" }),
    ]);
    expect(entries.map((e) => e.refused)).toEqual([undefined, "invalid_steps", undefined, undefined, undefined]);
    expect(entries[2]?.touched.length).toBe(0);
    expect(shelf.values("action", "a")).toMatchObject({ name: "Go", steps: "[1]", folderId: "F", rank: 0 });
  });
});

describe("settings and ID counters", () => {
  it("renaming a hint onto another replaces it; register skips a name already hinted", async () => {
    const shelf = new NotesShelf();
    await shelf.door([mutation("settings.propertyTypes", { operations: [{ op: "set", name: "a", hint: { type: "number" } }, { op: "set", name: "b", hint: { type: "date" } }] })]);
    await shelf.door([mutation("settings.propertyTypes", { operations: [{ op: "rename", name: "a", to: "b" }, { op: "register", name: "b", hint: { type: "text" } }] })]);
    expect(shelf.values("settings", "shelf")["propertyTypes"]).toEqual({ b: { type: "number" } });
    const { entries } = await shelf.door([mutation("settings.propertyTypes", { operations: [] }), mutation("settings.propertyTypes", { operations: [{ op: "set", name: " ", hint: { type: "text" } }] })]);
    expect(entries.map((e) => e.refused)).toEqual(["bad_args", "bad_args"]);
  });

  it("lifts a counter to 100 over 40 dropping the hole, and to 15 keeping [16, 20]; refuses a column that is no ID", async () => {
    const shelf = await library();
    await shelf.put({ kind: "serial", id: "L#p-id-01", values: { last: 40, holes: [[10, 20]] } });
    await shelf.door([mutation("library.liftSerial", { libraryId: "L", key: "p-id-01", last: 15 })]);
    expect(shelf.values("serial", "L#p-id-01")).toEqual({ last: 40, holes: [[16, 20]] });
    await shelf.door([mutation("library.liftSerial", { libraryId: "L", key: "p-id-01", last: 100 })]);
    expect(shelf.values("serial", "L#p-id-01")["last"]).toBe(100);
    expect(shelf.values("serial", "L#p-id-01")["holes"]).toBeUndefined();
    const { entries } = await shelf.door([mutation("library.liftSerial", { libraryId: "L", key: "p-xx-01", last: 3 }), mutation("library.liftSerial", { libraryId: "L", key: "p-id-01", last: 0 })]);
    expect(entries.map((e) => e.refused)).toEqual(["not_serial", "bad_args"]);
  });
});



describe("spreads", () => {
  const config = (tiles: string[]): string => JSON.stringify({ tiles: tiles.map((id) => ({ id, width: 2 })) });
  it("refuses a spread id of another folder and a config that is no object; lands a patch; a stale whole config merges", async () => {
    const shelf = await library();
    const { entries } = await shelf.door([
      mutation("spread.update", { id: "spread:A", folderId: "F", config: config(["a"]) }),
      mutation("spread.update", { id: "spread:F", folderId: "F", config: "[]" }),
      mutation("spread.update", { id: "spread:F", folderId: "F", config: config(["a"]) }),
    ]);
    expect(entries.map((e) => e.refused)).toEqual(["bad_args", "bad_args", undefined]);
    const rev = shelf.rev("spread", "spread:F");
    await shelf.door([mutation("spread.update", { id: "spread:F", folderId: "F", baseRev: rev, config: JSON.stringify({ tiles: [{ id: "a", width: 2 }, { id: "b", width: 1 }] }) })]);
    const merged = await shelf.door([mutation("spread.update", { id: "spread:F", folderId: "F", baseRev: rev, config: JSON.stringify({ tiles: [{ id: "a", width: 2 }, { id: "c", width: 1 }] }) })]);
    expect(merged.entries[0]?.annotations?.["merged"]).toBeDefined();
    const tiles = (JSON.parse(shelf.values("spread", "spread:F")["config"] as string) as { tiles: { id: string }[] }).tiles.map((t) => t.id);
    expect(tiles.sort()).toEqual(["a", "b", "c"]);
  });

  it("a reset spread comes back with a change made before the reset", async () => {
    const shelf = await library();
    await shelf.door([mutation("spread.update", { id: "spread:F", folderId: "F", config: config(["a"]) })]);
    const rev = shelf.rev("spread", "spread:F");
    await shelf.door([mutation("spread.delete", { id: "spread:F", baseRev: rev })]);
    expect(shelf.values("spread", "spread:F")["deleted"]).toBe(true);
    await shelf.door([mutation("spread.update", { id: "spread:F", folderId: "F", baseRev: rev, config: config(["a", "b"]) })]);
    expect(shelf.values("spread", "spread:F")).toMatchObject({ deleted: false, config: expect.stringContaining('"b"') as unknown });
  });
});

describe("numbering a slice", () => {
  it("numbers the named notes of the library that lack a number and refuses a malformed slice", async () => {
    const shelf = await library();
    await shelf.put(
      { kind: "note", id: "n1", values: { deleted: false, title: "n1", fileName: "n1", folderId: "L", libraryId: "L", createdAt: 1 }, texts: { body: "" } },
      { kind: "note", id: "n2", values: { deleted: false, title: "n2", fileName: "n2", folderId: "L", libraryId: "L", createdAt: 1 }, texts: { body: "" } },
    );
    const { entries } = await shelf.door([mutation("library.numberRows", { libraryId: "L", key: "p-id-01", ids: ["n1", "n2", "n1"] }), mutation("library.numberRows", { libraryId: "L", key: "p-id-01", ids: [] })]);
    expect(entries.map((e) => e.refused)).toEqual([undefined, "bad_args"]);
    const numbers = ["n1", "n2"].map((id) => (shelf.values("note", id)["properties"] as JsonMap)["p-id-01"]);
    expect(numbers.sort()).toEqual([1, 2]);
    const again = await shelf.door([mutation("library.numberRows", { libraryId: "L", key: "p-id-01", ids: ["n1", "n2"] })]);
    expect(again.entries[0]?.touched.length).toBe(0);
  });
});
