import { describe, expect, it } from "vitest";
import { Overlay } from "../engine/overlay";
import { Tx } from "../engine/tx";
import { sha256HexUtf8 } from "../hash";
import { NOTES_KINDS } from "./kinds";
import { ArgError, fileBytesArgs, folderIdArg, idArg, libraryRevsArg, newFolderIdArg, revArg, structuralSteps } from "./args";
import { bulkArgs } from "./bulkArgs";
import { BULK_MAX_ENTRIES } from "./bulkLimit";
import { joinTextArgs } from "./joinTextArgs";
import { applyBodyPatch, suppliedBodyText } from "./mutators/reads";
import { noteRow, NotesShelf } from "./notesShelf.test-support";
import { suppliedRowArg } from "./rowBase";

const message = (fn: () => unknown): string => {
  try {
    fn();
  } catch (e) {
    if (e instanceof ArgError) return e.message;
    throw e;
  }
  return "read";
};

describe("argument readers", () => {
  const cases: [string, () => unknown, string][] = [
    ["an id is required", () => idArg(""), "id is required"],
    ["an id of 65 characters", () => idArg("a".repeat(65)), "id is not an id"],
    ["an id with a slash", () => idArg("a/b"), "id is not an id"],
    ["an id of 64 characters reads", () => idArg("a".repeat(64)), "read"],
    ["trash is reserved for a new folder", () => newFolderIdArg("trash"), "id is reserved"],
    ["all-notes is reserved for a new folder", () => newFolderIdArg("all-notes"), "id is reserved"],
    ["a folder of another type", () => folderIdArg(5), "folderId must be a string or null"],
    ["null is the root", () => folderIdArg(null), "read"],
    ["a negative rev", () => revArg(-1), "baseRev is required"],
    ["NaN is no rev", () => revArg(Number.NaN), "baseRev is required"],
    ["five libraries shown", () => libraryRevsArg({ a: 1, b: 1, c: 1, d: 1, e: 1 }), "libraryRevs names too many libraries"],
    ["a library rev that is not whole", () => libraryRevsArg({ a: 1.5 }), "libraryRevs holds no rev"],
    ["libraryRevs as a list", () => libraryRevsArg([1]), "libraryRevs is not a map"],
    ["a sha256 of 63 digits", () => fileBytesArgs({ sha256: "a".repeat(63), size: 1 }), "sha256 must be 64 hex characters"],
    ["a negative size", () => fileBytesArgs({ sha256: "A".repeat(64), size: -1 }), "size must be a non-negative integer"],
    ["a base row whose title is a number", () => suppliedRowArg({ id: "n", title: 5 }), "base row title"],
    ["a base row whose folder is no id", () => suppliedRowArg({ id: "n", folderId: "a/b" }), "base row folderId"],
    ["a base row with a __proto__ property", () => suppliedRowArg(JSON.parse('{"id":"n","properties":{"__proto__":1}}')), "base row properties"],
    ["a bulk request past the limit", () => bulkArgs({ items: { notes: Array.from({ length: BULK_MAX_ENTRIES + 1 }, (_, i) => "n" + i) } }, ["note"]), "rows"],
    ["a bulk request naming a kind it does not take", () => bulkArgs({ items: { actions: ["a"] } }, ["note"]), "items"],
    ["an empty bulk request", () => bulkArgs({}, ["note"]), "rows"],
  ];
  for (const [name, fn, want] of cases) it(name, () => expect(message(fn)).toBe(want));

  it("a bulk request of exactly the limit counts repeats once", () => {
    const ids = Array.from({ length: BULK_MAX_ENTRIES }, (_, i) => "n" + i);
    expect(bulkArgs({ items: { notes: [...ids, ids[0]] } }, ["note"]).items.length).toBe(BULK_MAX_ENTRIES);
    expect(bulkArgs({ items: { notes: ids.slice(1) }, folders: ["f", "f"] }, ["note"]).folders).toEqual(["f"]);
    expect(message(() => bulkArgs({ items: { notes: ids }, folders: ["f", "f"] }, ["note"]))).toBe("rows");
  });

  it("file bytes read trimmed, in lower case, with a default type", () => {
    expect(fileBytesArgs({ sha256: " " + "AB".repeat(32) + " ", size: 3, ext: ".PNG" })).toEqual({ sha256: "ab".repeat(32), size: 3, mime: "application/octet-stream", ext: "png" });
  });

  it("an action's steps are a JSON list of bounded length", () => {
    expect(structuralSteps("[1]")).toBe("[1]");
    expect(structuralSteps("{}")).toBeNull();
    expect(structuralSteps("[" + " ".repeat(65_536) + "]")).toBeNull();
  });
});

describe("body patches and supplied words", () => {
  it("applies, and names what is wrong", () => {
    expect(applyBodyPatch("hello", { type: "splice", start: 0, remove: "he", insert: "je" })).toEqual({ ok: true, text: "jello" });
    expect(applyBodyPatch("hello", { type: "move" })).toEqual({ ok: false, error: "unknown patch type: move" });
    expect(applyBodyPatch("hello", { type: "splice", start: 4, remove: "oo", insert: "" })).toEqual({ ok: false, error: "patch range out of bounds" });
    expect(applyBodyPatch("hello", { type: "splice", start: 0, remove: "xx", insert: "" })).toEqual({ ok: false, error: "patch does not match its base" });
  });

  it("a supplied patch whose removed text does not match the base gives no supplied body", async () => {
    const shelf = new NotesShelf();
    await shelf.put(noteRow({ id: "n1", body: "base words" }));
    const rev = shelf.rev("note", "n1");
    const read = new Tx({ overlay: new Overlay(shelf.source, NOTES_KINDS), seq: 99, when: { at: 1, uid: "u" } });
    expect(suppliedBodyText(read, "n1", rev, { rev, patch: { type: "splice", start: 0, remove: "base", insert: "my" } })).toBe("my words");
    expect(suppliedBodyText(read, "n1", rev, { rev, patch: { type: "splice", start: 0, remove: "nope", insert: "my" } })).toBeUndefined();
    expect(suppliedBodyText(read, "n1", rev, { rev, content: "x", hash: sha256HexUtf8("y") })).toBeUndefined();
  });
});

describe("joining pending saves", () => {
  it("sets a, deletes b, then deletes a, sets b: sets {b} and deletes [a]", () => {
    expect(joinTextArgs({ sets: { a: 1 }, deletes: ["b"] }, { deletes: ["a"], sets: { b: 2 } })).toEqual({ sets: { b: 2 }, deletes: ["a"] });
  });
  it("a newer save without property changes keeps the earlier ones", () => {
    expect(joinTextArgs({ sets: { a: 1 }, title: "old" }, { title: "new" })).toEqual({ title: "new", sets: { a: 1 } });
  });
});
