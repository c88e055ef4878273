import { describe, expect, it } from "vitest";
import type { JsonMap } from "../../engine/model";
import { DOOR_TIME } from "../../engine/testApp.test-support";
import { folderRow, mutation, noteRow, NotesShelf } from "../notesShelf.test-support";
import { storedMime } from "./fileMime";
import { hashText } from "../../hash";

const SHA = "a".repeat(64);
const landed = { blobLanded: () => true };

async function shelfWith(...rows: Parameters<NotesShelf["put"]>): Promise<NotesShelf> {
  const shelf = new NotesShelf();
  if (rows.length > 0) await shelf.put(...rows);
  return shelf;
}

const create = (id: string, args: JsonMap = {}) => mutation("note.create", { id, title: id, folderId: null, content: "", ...args });
const fileCreate = (id: string, args: JsonMap = {}) => mutation("file.create", { id, title: "Plan.pdf", folderId: null, sha256: SHA, size: 3, ext: "pdf", mime: "application/pdf", ...args });

describe("note.create", () => {
  it("makes a note with its words, the writer and a fresh time for a future or zero createdAt; md stores no extension", async () => {
    const shelf = await shelfWith();
    await shelf.door([create("n1", { content: "hello\n", createdAt: DOOR_TIME + 10_000, fileExt: "md" }), create("n2", { createdAt: 0, fileExt: "txt" }), create("n3", { createdAt: 5 })]);
    const n1 = shelf.values("note", "n1");
    expect(shelf.body("n1")).toBe("hello\n");
    expect(n1).toMatchObject({ title: "n1", fileName: "n1", folderId: null, createdAt: DOOR_TIME, createdBy: "u1", contentUpdatedBy: "u1", size: 6 });
    expect(n1["fileExt"]).toBeUndefined();
    expect(shelf.values("note", "n2")).toMatchObject({ createdAt: DOOR_TIME, fileExt: "txt" });
    expect(shelf.values("note", "n3")["createdAt"]).toBe(5);
  });

  it("names Plan, Plan 2 beside a folder Plan, and refuses a live id, a gone folder and words past the cap", async () => {
    const shelf = await shelfWith(folderRow("F"), folderRow("Plan"));
    await shelf.door([create("a", { title: "Plan" }), create("b", { title: "Plan" })]);
    expect([shelf.values("note", "a")["fileName"], shelf.values("note", "b")["fileName"]]).toEqual(["Plan", "Plan 2"]);
    const { entries } = await shelf.door([create("a"), create("c", { folderId: "missing" }), create("d", { title: 5 }), create("e", { id: "__proto__/x" })]);
    expect(entries.map((e) => e.refused)).toEqual(["exists", "deleted", "bad_args", "bad_args"]);
  });

  it("makes a note again over one whose delete for good is decided, at its rev", async () => {
    const shelf = await shelfWith(noteRow({ id: "a", title: "Old", extra: { burying: 1 } }));
    const rev = shelf.rev("note", "a");
    const { entries } = await shelf.door([create("a", { title: "New", content: "fresh" })]);
    expect(entries[0]?.refused).toBeUndefined();
    expect(shelf.values("note", "a")).toMatchObject({ title: "New" });
    expect(shelf.values("note", "a")["burying"]).toBeUndefined();
    expect(shelf.body("a")).toBe("fresh");
    expect(shelf.rev("note", "a")).toBeGreaterThan(rev);
  });

  it("takes the library of the folder it lands in and stays out of one otherwise", async () => {
    const library = JSON.stringify({ properties: { "p-st-01": { type: "Text", name: "Status" } } });
    const shelf = await shelfWith(folderRow("L", { library }));
    await shelf.door([create("in", { folderId: "L", properties: { "p-st-01": "open" } }), create("out", { libraryId: "L", properties: { x: 1 } })]);
    expect(shelf.values("note", "in")).toMatchObject({ libraryId: "L", properties: { "p-st-01": "open" } });
    expect(shelf.values("note", "out")["libraryId"]).toBeUndefined();
  });
});

describe("file.create and the stored type", () => {
  it("names Plan.pdf Plan, then Plan 2, and refuses bytes not yet at the service", async () => {
    const shelf = await shelfWith();
    await shelf.door([fileCreate("f1"), fileCreate("f2")], { facts: landed });
    expect([shelf.values("file", "f1")["fileName"], shelf.values("file", "f2")["fileName"]]).toEqual(["Plan", "Plan 2"]);
    expect(shelf.values("file", "f1")).toMatchObject({ ext: "pdf", mime: "application/pdf", sha256: SHA, size: 3 });
    expect(shelf.values("file", "f1")["bytesChange"]).toBeTypeOf("string");
    const { entries } = await shelf.door([fileCreate("f3")]);
    expect(entries[0]?.refused).toBe("no_bytes");
  });

  it.each([
    ["pdf", "text/html", "application/pdf"],
    ["weird", "text/html", "application/octet-stream"],
    ["weird", "image/svg+xml", "application/octet-stream"],
    ["weird", "application/xhtml+xml", "application/octet-stream"],
    ["weird", "multipart/mixed", "application/octet-stream"],
    ["weird", "text/javascript", "application/octet-stream"],
    ["weird", "image/x-foo", "image/x-foo"],
    ["weird", undefined, "application/octet-stream"],
    ["weird", "not a type", "application/octet-stream"],
  ])("an .%s file given %s is stored as %s", async (ext, given, stored) => {
    expect(storedMime(ext, given)).toBe(stored);
    const shelf = await shelfWith();
    await shelf.door([fileCreate("f", { ext, mime: given, title: "x." + ext })], { facts: landed });
    expect(shelf.values("file", "f")["mime"]).toBe(stored);
  });
});

describe("rename", () => {
  it("renames Plan to plan over its own claim; md removes txt", async () => {
    const shelf = await shelfWith(noteRow({ id: "a", title: "Plan", extra: { fileExt: "txt" } }));
    await shelf.door([mutation("note.rename", { id: "a", baseRev: shelf.rev("note", "a"), title: "plan", fileExt: "md" })]);
    expect(shelf.values("note", "a")).toMatchObject({ title: "plan", fileName: "plan" });
    expect(shelf.values("note", "a")["fileExt"]).toBeUndefined();
  });

  it("a stale rename against another rename is fought on the title; against a move both stand with the file name unfought", async () => {
    const shelf = await shelfWith(noteRow({ id: "a", title: "Start" }), noteRow({ id: "b", title: "Other" }), folderRow("F"));
    const revA = shelf.rev("note", "a");
    const revB = shelf.rev("note", "b");
    await shelf.door([mutation("note.rename", { id: "a", baseRev: revA, title: "Theirs" }), mutation("note.move", { id: "b", baseRev: revB, folderId: "F" })]);
    const { entries } = await shelf.door([mutation("note.rename", { id: "a", baseRev: revA, title: "Mine" }), mutation("note.rename", { id: "b", baseRev: revB, title: "Renamed" })]);
    expect(shelf.values("note", "a")["title"]).toBe("Mine");
    expect(entries[0]?.touched.find((t) => t.id === "a")?.fought).toMatchObject({ title: "Theirs" });
    expect(entries[0]?.annotations?.["merged"]).toBeDefined();
    expect(shelf.values("note", "b")).toMatchObject({ title: "Renamed", folderId: "F", fileName: "Renamed" });
    expect(entries[1]?.touched.find((t) => t.id === "b")?.fought).toBeUndefined();
  });

  it("a file's new extension sets its type from the extension; a missing row or the same title lands nothing", async () => {
    const shelf = await shelfWith();
    await shelf.door([fileCreate("f", { title: "photo.png", ext: "png", mime: "image/png" })], { facts: landed });
    await shelf.door([mutation("file.rename", { id: "f", baseRev: shelf.rev("file", "f"), title: "photo.jpg", ext: "jpg" })]);
    expect(shelf.values("file", "f")).toMatchObject({ ext: "jpg", mime: "image/jpeg", title: "photo.jpg" });
    const { entries } = await shelf.door([mutation("note.rename", { id: "nope", title: "x" }), mutation("file.rename", { id: "f", baseRev: shelf.rev("file", "f"), title: "photo.jpg" })]);
    expect(entries.map((e) => [e.refused, e.touched.length])).toEqual([
      [undefined, 0],
      [undefined, 0],
    ]);
  });
});

describe("properties and meta", () => {
  it("merges a stale set with what landed since, key by key; a text set on a missing note is refused", async () => {
    const shelf = await shelfWith(noteRow({ id: "a", properties: { x: 1, y: 1 } }));
    const rev = shelf.rev("note", "a");
    await shelf.door([mutation("note.setProperties", { id: "a", baseRev: rev, sets: { y: 2 } })]);
    const { entries } = await shelf.door([mutation("note.setProperties", { id: "a", baseRev: rev, sets: { x: 5 }, deletes: [] }), mutation("note.setProperties", { id: "gone", sets: { t: "text" } })]);
    expect(shelf.values("note", "a")["properties"]).toEqual({ x: 5, y: 2 });
    expect(entries[0]?.touched.find((t) => t.id === "a")?.fought).toBeUndefined();
    expect(entries[1]?.refused).toBe("bad_args");
  });

  it("converts a stale set into the library the note moved to before merging", async () => {
    const library = JSON.stringify({ properties: { "p-st-01": { type: "Text", name: "Status" } } });
    const shelf = await shelfWith(folderRow("L", { library }), noteRow({ id: "a", properties: { Status: "old" } }));
    const rev = shelf.rev("note", "a");
    await shelf.door([mutation("note.move", { id: "a", baseRev: rev, folderId: "L" })]);
    expect(shelf.values("note", "a")).toMatchObject({ libraryId: "L", properties: { "p-st-01": "old" } });
    await shelf.door([mutation("note.setProperties", { id: "a", baseRev: rev, sets: { Status: "new" } })]);
    expect(shelf.values("note", "a")["properties"]).toEqual({ "p-st-01": "new" });
  });

  it("sets meta, refuses meta past 8 KiB and lands nothing for the same meta", async () => {
    const shelf = await shelfWith(noteRow({ id: "a" }));
    await shelf.door([mutation("note.setMeta", { id: "a", baseRev: shelf.rev("note", "a"), meta: { collapsed: [1, 2] } })]);
    const meta = shelf.values("note", "a")["meta"];
    expect(meta).toBeDefined();
    const { entries } = await shelf.door([mutation("note.setMeta", { id: "a", baseRev: shelf.rev("note", "a"), meta }), mutation("note.setMeta", { id: "a", meta: { big: "x".repeat(9000) } })]);
    expect(entries.map((e) => e.refused ?? e.touched.length)).toEqual([0, "meta_too_large"]);
  });
});

describe("move", () => {
  it("moves to the folder asked, lands nothing into the same folder, and refuses a trashed destination", async () => {
    const shelf = await shelfWith(folderRow("F"), folderRow("T", { trashed: true }), noteRow({ id: "a" }));
    const { entries } = await shelf.door([
      mutation("note.move", { id: "a", folderId: null }),
      mutation("note.move", { id: "a", folderId: "T" }),
      mutation("note.move", { id: "a", folderId: "F" }),
    ]);
    expect(entries[0]?.touched.length).toBe(0);
    expect(entries[1]?.partial).toEqual({ destination_unavailable: [{ kind: "note", id: "a" }] });
    expect(shelf.values("note", "a")["folderId"]).toBe("F");
  });
});

describe("libraries as shown and the cap", () => {
  const library = JSON.stringify({ properties: { "p-st-01": { type: "Text", name: "Status" } } });

  it("a stale set made in a library deleted since is read through the library as the device showed it", async () => {
    const shelf = await shelfWith(folderRow("L", { library }), noteRow({ id: "a", folderId: "L", libraryId: "L", properties: { "p-st-01": "old" } }));
    const rev = shelf.rev("note", "a");
    const shownRev = shelf.rev("folder", "L");
    await shelf.door([mutation("note.move", { id: "a", folderId: null })]);
    await shelf.put({ kind: "folder", id: "L", values: { deleted: true } });
    await shelf.door([mutation("note.setProperties", { id: "a", baseRev: rev, sets: { "p-st-01": "new" }, libraryRevs: { L: shownRev } })]);
    expect(shelf.values("note", "a")["properties"]).toEqual({ status: "new" });
  });

  it("a stale move whose merge grows past the cap lands the device's own properties as a fight", async () => {
    // The other device shrank every value and added as many large ones; this one rewrote every
    // value at its size: merged, the large values of both pass 64 KiB, while its own do not grow.
    const big = (c: string): string => c.repeat(7_500);
    const base: JsonMap = {};
    const theirs: JsonMap = {};
    const mine: JsonMap = {};
    for (let i = 0; i < 7; i++) {
      base["a" + i] = big("a");
      theirs["a" + i] = "s";
      theirs["t" + i] = big("t");
      mine["a" + i] = big("m");
    }
    const shelf = await shelfWith(folderRow("F"), noteRow({ id: "n", properties: base }));
    const rev = shelf.rev("note", "n");
    await shelf.door([mutation("note.setProperties", { id: "n", properties: theirs })]);
    const { entries } = await shelf.door([mutation("note.move", { id: "n", folderId: "F", baseRev: rev, properties: mine })]);
    expect(entries[0]?.refused).toBeUndefined();
    expect(shelf.values("note", "n")["folderId"]).toBe("F");
    expect(shelf.values("note", "n")["properties"]).toEqual(mine);
    expect(entries[0]?.annotations).toMatchObject({ conflict: { id: "n" } });
  });
});

describe("file.setBytes", () => {
  const SHA2 = "b".repeat(64);
  const SHA3 = "c".repeat(64);
  it("replaced on two devices from one base: the later wins the file and the earlier's bytes become a conflicted copy", async () => {
    const shelf = await shelfWith();
    await shelf.door([fileCreate("f", { title: "photo.jpg", ext: "jpg", mime: "image/jpeg" })], { facts: landed });
    const rev = shelf.rev("file", "f");
    await shelf.door([mutation("file.setBytes", { id: "f", baseRev: rev, baseSha256: SHA, sha256: SHA2, size: 4, device: "Laptop" })], { facts: landed });
    const { entries } = await shelf.door([mutation("file.setBytes", { id: "f", baseRev: rev, baseSha256: SHA, sha256: SHA3, size: 5, day: "2026-03-04", device: "Desk" })], { facts: landed });
    expect(shelf.values("file", "f")).toMatchObject({ sha256: SHA3, size: 5, mime: "image/jpeg", bytesDevice: "Desk" });
    const copy = entries[0]?.touched.find((t) => t.kind === "file" && t.id !== "f");
    expect(copy).toBeDefined();
    expect(shelf.values("file", copy?.id as string)).toMatchObject({ title: "photo (conflicted copy, Laptop, 2026-03-04).jpg", sha256: SHA2, size: 4, bytesDevice: "Laptop", ext: "jpg" });
    expect(entries[0]?.annotations?.["merged"]).toBeDefined();
  });

  it("lands nothing for the same bytes, refuses bytes not at the service and a malformed base digest", async () => {
    const shelf = await shelfWith();
    await shelf.door([fileCreate("f")], { facts: landed });
    const { entries } = await shelf.door([
      mutation("file.setBytes", { id: "f", baseSha256: SHA, sha256: SHA, size: 3 }),
      mutation("file.setBytes", { id: "f", baseSha256: SHA, sha256: SHA2, size: 3 }),
      mutation("file.setBytes", { id: "f", baseSha256: "xyz", sha256: SHA2, size: 3 }),
    ]);
    expect(entries.map((e) => e.refused ?? e.touched.length)).toEqual([0, "no_bytes", "bad_args"]);
  });
});

describe("note.keepWords", () => {
  it("keeps refused words as a fork, and a second keep naming the first and holding its words overwrites it", async () => {
    const shelf = await shelfWith(noteRow({ id: "a", title: "T", body: "now" }));
    const first = await shelf.door([mutation("note.keepWords", { id: "a", content: "one two", reason: "too_large", from: "m-x" })]);
    const forkId = first.entries[0]?.touched.find((t) => t.kind === "fork")?.id as string;
    expect(shelf.values("fork", forkId)).toMatchObject({ noteId: "a", refused: true, refusedFor: "too_large", refusedChange: "m-x", title: "T", seq: 0 });
    expect(shelf.source.text("fork", forkId, "body")).toBe("one two");
    const second = await shelf.door([mutation("note.keepWords", { id: "a", content: "one and two", reason: "too_large", over: forkId })]);
    expect(second.entries[0]?.touched.map((t) => t.id)).toEqual([forkId]);
    expect(shelf.source.text("fork", forkId, "body")).toBe("one and two");
    const third = await shelf.door([mutation("note.keepWords", { id: "a", content: "other", reason: "too_large", over: forkId }), mutation("note.keepWords", { id: "a" }), mutation("note.keepWords", { id: "zz", content: "x" })]);
    expect(third.entries[0]?.touched.map((t) => t.id)).not.toContain(forkId);
    expect(third.entries.slice(1).map((e) => e.refused)).toEqual(["bad_args", "bad_args"]);
  });
});

describe("note.restoreVersion", () => {
  it("sets the words, title and properties back, merging words typed since; refuses a patch that does not apply", async () => {
    const shelf = await shelfWith(noteRow({ id: "a", title: "Now", body: "one\ntwo\nthree\n", properties: { x: 2, y: 1 } }));
    const rev = shelf.rev("note", "a");
    await shelf.door([mutation("$text", { kind: "note", field: "body", id: "a", baseRev: rev, change: { base: { rev, hash: hashText("one\ntwo\nthree\n") }, whole: "one\ntwo\nthree\nfour\n" } })]);
    const { entries } = await shelf.door([
      mutation("note.restoreVersion", { id: "a", baseRev: rev, content: "ONE\ntwo\nthree\n", title: "Then", properties: { x: 1 } }),
      mutation("note.restoreVersion", { id: "a", baseRev: shelf.rev("note", "a") + 1, patch: { type: "splice", start: 0, remove: "zzz", insert: "" } }),
      mutation("note.restoreVersion", { id: "a", baseRev: rev }),
    ]);
    expect(entries[0]?.refused).toBeUndefined();
    expect(shelf.body("a")).toBe("ONE\ntwo\nthree\nfour\n");
    expect(shelf.values("note", "a")).toMatchObject({ title: "Then", properties: { x: 1 } });
    expect(entries.slice(1).map((e) => e.refused)).toEqual(["patch_mismatch", "no_body"]);
  });
});
