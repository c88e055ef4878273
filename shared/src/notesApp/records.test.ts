import { describe, expect, it } from "vitest";
import { aliasTargetOfBody } from "../aliasBody";
import { fileNameStem, nameKey, normalizeFileExt, sanitizeName, fileStemFromTitle } from "../fileNames";
import { mimeForExt } from "../fileTypes";
import { NOTE_MAX_BYTES_DEFAULT, noteFitsMaxBytes, setNoteMaxBytesForTests } from "../noteSize";
import { chooseFolderFileName, uniqueFileFileName, uniqueViewFileName } from "../noteNames";
import { type FolderRecord, recordOf, valuesOf } from "../records";
import { reservedKindAt, reservedKindOf } from "../reservedFolders";
import { countWords, makePreview, normalizeIcon, normalizeTitle, normalizeViewType } from "../text";
import { folderChainHasArchived, folderChainHasTrashed, isNoteEffectivelyTrashed } from "../trash";
import { NOTES_KINDS, NOTE_DERIVED_KEYS } from "./kinds";
import { notesRow, notesShelf } from "./shelf.test-support";
import { buildNoteRecord, lastPathOf, titledAfter } from "./rowParts";
import { keptWordsForkId, tombstoneOf } from "./records";
import { makeTrashToken, personsToken } from "./trashToken";

const ID = "01JZZZZZZZZZZZZZZZZZZZZZZZ";
const ID2 = "01K00000000000000000000000";

describe("names and titles", () => {
  it.each([
    ["report.txt", "report.txt"],
    [" . a . ", "a"],
    ["CON", "CON_"],
    ["com1.log", "com1_.log"],
    ["conin$", "conin$_"],
    ["LpT\u00b2", "LpT\u00b2_"],
    ["com0", "com0_"],
    ["console", "console"],
    ["a#b", "a b"],
    ["", "Untitled"],
    ["...", "Untitled"],
    ["a/b\\c:d*e?f\"g<h>i|j[k]l^m\u0001n\u007fo", "a b c d e f g h i j k l m n o"],
    ["tab\t\tand  spaces", "tab and spaces"],
    ["lone \ud800 surrogate", "lone surrogate"],
    ["e\u0301", "\u00e9"],
    ["x".repeat(199) + "\u00e9", "x".repeat(199)],
  ])("fileNameStem(%j) is %j", (raw, want) => {
    expect(fileNameStem(raw)).toBe(want);
  });

  it.each([
    ["Stra\u00dfe", "STRASSE"],
    ["\u00e9t\u00e9", "e\u0301te\u0301"],
    ["Plan", "plan"],
  ])("nameKey(%j) equals nameKey(%j)", (a, b) => {
    expect(nameKey(a)).toBe(nameKey(b));
  });

  it.each([
    ["  a/b  ", "a b"],
    ["", "Untitled"],
    ["a\u0000b", "a b"],
    ["\u00e9".repeat(200), "\u00e9".repeat(127)],
  ])("sanitizeName(%j) is %j", (raw, want) => {
    expect(sanitizeName(raw)).toBe(want);
  });

  it("titles, extensions, icons and view types", () => {
    expect(normalizeTitle("  ")).toBe("Untitled");
    expect(normalizeTitle(12)).toBe("12");
    expect(normalizeFileExt(" ..PDF ")).toBe("pdf");
    expect(normalizeFileExt("a".repeat(17))).toBe("");
    expect(fileStemFromTitle("Plan.PDF", "pdf")).toBe("Plan");
    expect(fileStemFromTitle(".pdf", "pdf")).toBe("pdf");
    expect(normalizeIcon(" star-1 !")).toBe("star-1");
    expect(normalizeIcon("!!")).toBeUndefined();
    expect(normalizeViewType(" Board ")).toBe("board");
    expect(normalizeViewType("grid")).toBe("table");
    expect(mimeForExt("docx")).toBe("application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    expect(mimeForExt("constructor")).toBe("application/octet-stream");
  });
});

describe("previews, words and the note cap", () => {
  it("a preview drops marks, skips fence lines and keeps what is inside the fence", () => {
    expect(makePreview("# Title\n\n> quote\n- item\n```js\ncode()\n```\nend")).toBe("Title quote item code() end");
  });
  it("a preview stops at 160 units and never splits a pair", () => {
    expect(makePreview("a".repeat(300))).toHaveLength(160);
    expect(makePreview("a".repeat(159) + "\u{1f600}")).toBe("a".repeat(159));
  });
  it.each([
    ["", 0],
    ["one  two\u00a0three\u3000four\ufefffive", 5],
    ["  \n\t ", 0],
    ["a\u2028b\u205fc", 3],
  ])("countWords(%j) is %i", (body, want) => {
    expect(countWords(body)).toBe(want);
  });
  it("the cap counts UTF-8 bytes and a test may lower it", () => {
    expect(noteFitsMaxBytes("a".repeat(NOTE_MAX_BYTES_DEFAULT + 1))).toBe(false);
    expect(noteFitsMaxBytes("\u20ac".repeat(1_747_627))).toBe(false);
    expect(noteFitsMaxBytes("\u20ac".repeat(1_747_626))).toBe(true);
    setNoteMaxBytesForTests(10);
    try {
      expect(noteFitsMaxBytes("a".repeat(11))).toBe(false);
      expect(NOTES_KINDS.note.textMaxBytes).toBe(10);
    } finally {
      setNoteMaxBytesForTests(undefined);
    }
    expect(NOTES_KINDS.note.textMaxBytes).toBe(NOTE_MAX_BYTES_DEFAULT);
  });
  it.each([
    [`  [[${ID}]]  \n`, ID],
    [`[[ ${ID} ]]`, ID],
    ["[[Plan]]", null],
    [`[[${ID}]] [[${ID}]]`, null],
    [`[[${ID}|label]]`, null],
  ])("aliasTargetOfBody(%j) is %j", (body, want) => {
    expect(aliasTargetOfBody(body)).toBe(want);
  });
});

function folder(id: string, values: Partial<FolderRecord>): FolderRecord {
  return { id, rev: 1, name: id, parentId: null, ...values };
}

describe("folders: reserved, trash and archive, paths", () => {
  const folders = new Map<string, FolderRecord>([
    ["lib", folder("lib", { library: "{}" })],
    ["att", folder("att", { name: " attachments ", parentId: "lib" })],
    ["tpl", folder("tpl", { name: "Templates" })],
    ["a", folder("a", { name: "A", trashed: true })],
    ["b", folder("b", { name: "B", parentId: "a" })],
    ["loop1", folder("loop1", { parentId: "loop2" })],
    ["loop2", folder("loop2", { parentId: "loop1" })],
    ["gone", folder("gone", { deleted: true, trashed: true })],
    ["c", folder("c", { parentId: "gone", archived: false })],
  ]);
  it("reserved folders", () => {
    expect(reservedKindOf("att", folders)).toBe("attachments");
    expect(reservedKindOf("tpl", folders)).toBe("templates");
    expect(reservedKindAt({ name: "Templates" }, "lib", folders)).toBe("templates");
    expect(reservedKindAt({ name: "Templates" }, "b", folders)).toBeNull();
    expect(reservedKindAt({ name: "Attachments" }, null, folders)).toBeNull();
    expect(reservedKindAt({ name: "Attachments", library: "{}" }, "lib", folders)).toBeNull();
  });
  it("effective flags stop at cycles, tombstones and missing folders", () => {
    expect(folderChainHasTrashed("b", folders)).toBe(true);
    expect(folderChainHasTrashed("loop1", folders)).toBe(false);
    expect(folderChainHasTrashed("c", folders)).toBe(false);
    expect(folderChainHasArchived("b", folders)).toBe(false);
    expect(isNoteEffectivelyTrashed({ folderId: "b" }, folders)).toBe(true);
    expect(isNoteEffectivelyTrashed({ trashed: true, folderId: null }, folders)).toBe(true);
  });
  it("lastPathOf", () => {
    expect(lastPathOf({ folderId: "b", fileName: "Plan" }, folders)).toEqual(["A", "B", "Plan"]);
    expect(lastPathOf({ folderId: "nowhere", fileName: "Plan" }, folders)).toBeUndefined();
    expect(lastPathOf({ folderId: "loop1", title: "Plan" }, folders)).toBeUndefined();
    expect(lastPathOf({ folderId: null, fileName: "x".repeat(17_000) }, folders)).toBeUndefined();
  });
});

describe("name claims and choosers", () => {
  it("two notes Plan are Plan and Plan 2; a folder Plan beside them keeps Plan; files clash by extension", () => {
    const first = buildNoteRecord({ reader: notesShelf().tx, id: ID, now: 5, title: "Plan", folderId: "f" });
    const reader = notesShelf([notesRow("note", ID, valuesOf(first))]).tx;
    const second = buildNoteRecord({ reader, id: ID2, now: 5, title: " plan ", folderId: "f" });
    expect([first["fileName"], second["fileName"]]).toEqual(["Plan", "plan 2"]);
    expect(chooseFolderFileName(reader, "f", "Plan")).toBe("Plan");
    const files = [{ id: "x", folderId: "f", ext: "pdf", fileName: "Plan" }];
    expect(uniqueFileFileName(files, "f", "Plan.pdf", "pdf")).toBe("Plan 2");
    expect(uniqueFileFileName(files, "f", "Plan.png", "png")).toBe("Plan");
    expect(uniqueViewFileName([{ id: "v", libraryId: "L", name: "Board" }], "L", "board")).toBe("board 2");
  });
  it("a folder named Trash at the root becomes Trash 2; not inside a folder", () => {
    const reader = notesShelf().tx;
    expect(chooseFolderFileName(reader, null, "trash")).toBe("trash 2");
    expect(chooseFolderFileName(reader, "f", "Trash")).toBe("Trash");
  });
  it("a tombstone is in no index", () => {
    const name = NOTES_KINDS.note.indexes?.["name"];
    expect(name?.({ folderId: null, fileName: "A" })).toBe("NAME##a");
    expect(name?.({ folderId: null, fileName: "A", deleted: true })).toBeNull();
    expect(NOTES_KINDS.folder.indexes?.["burying"]?.({ burying: 3 })).toBe("decided");
    expect(NOTES_KINDS.file.indexes?.["name"]?.({ folderId: "f", ext: "pdf", fileName: "P" })).toBe("FILENAME#f#pdf#p");
  });
});

describe("records", () => {
  it("recordOf takes the largest rev and drops derived keys of a tombstone; valuesOf is its reverse", () => {
    const row = { kind: "note", id: ID, mrev: 3, texts: { body: { rev: 7, hash: "h" } }, values: { title: "T", size: 4, deleted: true } };
    expect(recordOf(row, NOTES_KINDS.note)).toEqual({ id: ID, rev: 7, title: "T", deleted: true });
    const live = { ...row, values: JSON.parse('{"title":"T","size":4,"__proto__":1}') as Record<string, unknown> };
    const record = recordOf(live, NOTES_KINDS.note);
    expect(Object.getPrototypeOf(record)).toBe(Object.prototype);
    expect(Object.keys(valuesOf(record))).toEqual(["title", "size", "__proto__"]);
  });
  it("the note's derive answers all five keys", () => {
    expect(NOTE_DERIVED_KEYS).toEqual(["size", "preview", "wordCount", "contentHash", "aliasOf"]);
    const values = NOTES_KINDS.note.derive?.({ body: `[[${ID}]]` });
    expect(values?.["aliasOf"]).toBe(ID);
    expect(values?.["size"]).toBe(30);
  });
  it("buildNoteRecord writes its members in order", () => {
    const reader = notesShelf().tx;
    const note = buildNoteRecord({ reader, id: ID, now: 9, title: "", folderId: null, fileExt: "txt", body: "hi there", properties: { " ": 1, a: 2 }, createdBy: "u", meta: {} });
    expect(Object.keys(note)).toEqual(["id", "rev", "updatedAt", "deleted", "title", "fileName", "folderId", "fileExt", "size", "preview", "wordCount", "contentHash", "properties", "createdAt", "createdBy", "contentUpdatedAt", "contentUpdatedBy"]);
    expect(note["properties"]).toEqual({ a: 2 });
    expect(titledAfter(note, { title: "X" }, 10, true)).not.toHaveProperty("contentUpdatedBy");
    expect(titledAfter({ ...note, sha256: "0" }, {}, 10, true)["contentUpdatedAt"]).toBe(9);
  });
  it("tombstones keep a title, a name or a fingerprint", () => {
    expect(tombstoneOf("note", { id: ID, rev: 2, title: "T", serials: { a: 1 } }, 3)).toEqual({ id: ID, rev: 2, updatedAt: 3, deleted: true, lastTitle: "T", serials: { a: 1 } });
    const view = tombstoneOf("view", { id: "v", rev: 1, name: "V" }, 3);
    expect(view["lastFingerprint"]).toMatch(/^[0-9a-f]{64}$/);
    expect(keptWordsForkId(ID, "d.4")).toBe(`${ID}@kept-d.4`);
  });
  it("trash tokens", () => {
    const token = makeTrashToken("uid-1", ID);
    expect(personsToken(token, "uid-1")).toBe(true);
    expect(personsToken(token, "uid-2")).toBe(false);
    expect(personsToken(token, "")).toBe(true);
    expect(personsToken(token.slice(0, 7) + "nope", "")).toBe(false);
  });
});

describe("the notes kinds in the engine's transaction", () => {
  it("creates an alias note, derives all five keys and finds it by its name claim", () => {
    const { tx } = notesShelf();
    expect(tx.create("note", ID, { title: "A", fileName: "A", folderId: null }, { body: `[[${ID2}]]` })).toBe(true);
    const row = tx.get("note", ID);
    expect(row?.values).toMatchObject({ aliasOf: ID2, wordCount: 1, size: 30, updatedAt: 1_000, contentUpdatedBy: "u1" });
    expect(tx.taken("note", "name", "NAME##a")).toBe(true);
    expect(tx.taken("note", "name", "NAME##a", ID)).toBe(false);
    expect(tx.find("note", "folder", "").map((r) => r.id)).toEqual([ID]);
  });

  it("refuses a body past the cap as it stands at each use", () => {
    const { tx } = notesShelf();
    setNoteMaxBytesForTests(4);
    try {
      expect(() => tx.create("note", ID, { title: "A" }, { body: "12345" })).toThrow(/too_large/);
    } finally {
      setNoteMaxBytesForTests(undefined);
    }
    expect(tx.create("note", ID2, { title: "A" }, { body: "12345" })).toBe(true);
  });

  it("reads a kind by own member only", () => {
    const { tx } = notesShelf();
    expect(() => tx.get("constructor", ID)).toThrow(/kind/);
  });
});
