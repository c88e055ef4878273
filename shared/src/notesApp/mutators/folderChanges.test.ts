import { describe, expect, it } from "vitest";
import type { JsonMap } from "../../engine/model";
import { jsonBytes } from "../../engine/jsonBytes";
import { PROPERTIES_MAX_BYTES } from "../../propertySize";
import { folderRow, mutation, noteRow, NotesShelf } from "../notesShelf.test-support";

const make = (id: string, args: JsonMap = {}) => mutation("folder.create", { id, name: id, parentId: null, ...args });
const update = (id: string, args: JsonMap) => mutation("folder.update", { id, ...args });
const lib = (properties: JsonMap): string => JSON.stringify({ properties });

describe("folder.create", () => {
  it("names a folder Trash at the root Trash 2, and refuses a live id, a gone parent, reserved ids and stray definition keys", async () => {
    const shelf = new NotesShelf();
    const { entries } = await shelf.door([
      make("t", { name: "Trash" }),
      make("t"),
      make("c", { parentId: "missing" }),
      make("trash"),
      make("all-notes"),
      make("s", { library: lib({ "not a key!": { type: "Text", name: "X" } }) }),
    ]);
    expect(shelf.values("folder", "t")).toMatchObject({ name: "Trash", fileName: "Trash 2", parentId: null });
    expect(entries.map((e) => e.refused)).toEqual([undefined, "exists", "deleted", "bad_args", "bad_args", "bad_args"]);
  });

  it("refuses Templates at the root without reserved at the press, and lands it at the door", async () => {
    const shelf = new NotesShelf();
    const press = await shelf.door([make("tp", { name: "Templates" })], { atPress: true, land: false });
    expect(press.entries[0]?.refused).toBe("reserved_name");
    const door = await shelf.door([make("tp", { name: "Templates" }), make("tq", { name: "Templates", reserved: true })], { atPress: true });
    expect(door.entries.map((e) => e.refused)).toEqual(["reserved_name", undefined]);
    await shelf.door([make("tp", { name: "Templates" })]);
    expect(shelf.values("folder", "tp")["name"]).toBe("Templates");
  });
});

describe("folder.update", () => {
  it("refuses a blank library, moves a folder beside a library rather than into it, and never into its own child", async () => {
    const shelf = new NotesShelf();
    await shelf.put(folderRow("L", { library: lib({}) }), folderRow("A"), folderRow("B", { parentId: "A" }));
    const { entries } = await shelf.door([update("A", { library: "" }), update("A", { parentId: "B" }), update("B", { parentId: "L" })]);
    expect(entries[0]?.refused).toBe("bad_args");
    expect(entries[1]?.touched.length).toBe(0);
    expect(shelf.values("folder", "B")["parentId"]).toBeNull();
  });

  it("giving a folder of five notes a definition re-types them in one entry; one note past 64 KiB refuses it", async () => {
    const shelf = new NotesShelf();
    await shelf.put(folderRow("F"), ...[1, 2, 3, 4, 5].map((n) => noteRow({ id: "n" + n, folderId: "F", properties: { Status: "s" + n } })));
    const definition = lib({ "p-st-01": { type: "Text", name: "Status" } });
    const { entries } = await shelf.door([update("F", { library: definition })]);
    expect(entries[0]?.refused).toBeUndefined();
    expect(entries[0]?.touched.filter((t) => t.kind === "note").length).toBe(5);
    expect(shelf.values("note", "n3")).toMatchObject({ libraryId: "F", properties: { "p-st-01": "s3" } });

    // Plain names take a few bytes more as column ids: a map just under 64 KiB grows past it.
    const big = new NotesShelf();
    const wide: JsonMap = {};
    for (let i = 0; i < 9; i++) wide["k" + i] = "x".repeat(7_000);
    wide["k8"] = "x".repeat(7_000 + (PROPERTIES_MAX_BYTES - 20 - jsonBytes(wide)));
    expect(jsonBytes(wide)).toBe(PROPERTIES_MAX_BYTES - 20);
    await big.put(folderRow("G"), noteRow({ id: "w", folderId: "G", properties: wide }), noteRow({ id: "v", folderId: "G" }));
    const columns: JsonMap = {};
    for (let i = 0; i < 9; i++) columns["p-k" + i + "-01"] = { type: "Text", name: "k" + i };
    const refused = await big.door([update("G", { library: lib(columns) })]);
    expect(refused.entries[0]?.refused).toBe("properties_too_large");
    expect(big.values("folder", "G")["library"]).toBeUndefined();
    expect(big.values("note", "v")["libraryId"]).toBeUndefined();
  });

  it("two devices add columns to one library at once: both stand, annotated merged", async () => {
    const shelf = new NotesShelf();
    await shelf.put(folderRow("L", { library: lib({ "p-a-01": { type: "Text", name: "A" } }) }));
    const rev = shelf.rev("folder", "L");
    await shelf.door([update("L", { baseRev: rev, library: lib({ "p-a-01": { type: "Text", name: "A" }, "p-b-01": { type: "Text", name: "B" } }) })]);
    const { entries } = await shelf.door([update("L", { baseRev: rev, library: lib({ "p-a-01": { type: "Text", name: "A" }, "p-c-01": { type: "Number", name: "C" } }) })]);
    const columns = Object.keys((JSON.parse(shelf.values("folder", "L")["library"] as string) as { properties: JsonMap }).properties);
    expect(columns.sort()).toEqual(["p-a-01", "p-b-01", "p-c-01"]);
    expect(entries[0]?.annotations?.["merged"]).toBeDefined();
  });

  it("renaming a library's Attachments folder lands nothing; a missing folder lands nothing", async () => {
    const shelf = new NotesShelf();
    await shelf.put(folderRow("L", { library: lib({}) }), folderRow("At", { parentId: "L", name: "Attachments", fileName: "Attachments" }));
    const { entries } = await shelf.door([update("At", { name: "Other" }), update("zz", { name: "x" })]);
    expect(entries.map((e) => [e.refused, e.touched.length])).toEqual([
      [undefined, 0],
      [undefined, 0],
    ]);
  });
});
