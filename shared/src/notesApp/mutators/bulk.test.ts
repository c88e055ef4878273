import { afterEach, describe, expect, it } from "vitest";
import type { JsonMap } from "../../engine/model";
import { relationLinksForIds } from "../../library/relations";
import { checkedFixtureApp, folderRow, mutation, noteRow, NotesShelf } from "../notesShelf.test-support";
import { makeTrashToken } from "../trashToken";
import { setBuryRoomForTests } from "./graves";

const lib = (properties: JsonMap): string => JSON.stringify({ properties });
const notes = (ids: string[]) => ({ items: { notes: ids } });
const ids = (prefix: string, n: number): string[] => Array.from({ length: n }, (_, i) => prefix + (i + 1));
const reader = (grants: Record<string, string>) => ({ uid: "r1", role: "reader", grants });

async function shelfWith(...rows: Parameters<NotesShelf["put"]>): Promise<NotesShelf> {
  const shelf = new NotesShelf(checkedFixtureApp);
  await shelf.put(...rows);
  return shelf;
}

afterEach(() => setBuryRoomForTests(undefined));

describe("bulk arguments", () => {
  it("6,001 rows are bad_args, repeats count once, and a revs repeat naming another rev is bad_args", async () => {
    const shelf = await shelfWith(folderRow("F"));
    const many = ids("n", 6_000);
    const { entries } = await shelf.door([
      mutation("bulk.archive", { ...notes([...many, "x"]), archived: true }),
      mutation("bulk.archive", { ...notes([...many, ...many.slice(0, 10)]), archived: true }),
      mutation("bulk.delete", { items: { notes: ["a", "a"] }, revs: { notes: [1, 2] } }),
      mutation("bulk.delete", { items: { notes: ["a", "a"] }, revs: { notes: [1, 1] } }),
      mutation("bulk.delete", { folders: ["F"], items: { notes: ["a"] }, rootRev: 1 }),
      mutation("bulk.move", { ...notes(["a"]) }),
      mutation("bulk.setProperties", { folders: ["F"], sets: { a: 1 } }),
      mutation("bulk.setProperties", { ...notes(["a"]) }),
    ]);
    expect(entries.map((e) => e.refused)).toEqual(["bad_args", undefined, "bad_args", undefined, "bad_args", "bad_args", "bad_args", "bad_args"]);
  });
});

describe("bulk reversals", () => {
  it("an Undo naming two rows with field guards is bad_args; one with an empty guard runs plainly only when whole", async () => {
    const shelf = await shelfWith(noteRow({ id: "n1", title: "One", extra: { trashed: true } }), noteRow({ id: "n2", title: "Two", extra: { trashed: true } }));
    const guard = (fields: JsonMap[]) => ({ workspaceGuard: { fields } });
    const { entries } = await shelf.door([
      mutation("bulk.restore", { ...notes(["n1", "n2"]), ...guard([{ path: ["title"], value: "One" }]) }),
      mutation("bulk.restore", { ...notes(["n1"]), ...guard([]) }),
      mutation("bulk.restore", { ...notes(["n1", "n2"]), whole: true, ...guard([]) }),
    ]);
    expect(entries.map((e) => e.refused)).toEqual(["bad_args", "bad_args", undefined]);
    expect([shelf.values("note", "n1")["trashed"], shelf.values("note", "n2")["trashed"]]).toEqual([undefined, undefined]);
  });
});

describe("bulk.trash and bulk.archive", () => {
  it("a named folder carries the note inside it; requireEmpty skips a folder holding an untrashed note", async () => {
    const shelf = await shelfWith(folderRow("F"), folderRow("E"), folderRow("G"), noteRow({ id: "n1", folderId: "F" }), noteRow({ id: "n2", folderId: "G" }));
    const { entries } = await shelf.door([mutation("bulk.trash", { folders: ["F"], ...notes(["n1"]) }), mutation("bulk.trash", { folders: ["E", "G"], requireEmpty: true })]);
    expect(entries[0]?.touched.map((t) => t.id)).toEqual(["F"]);
    expect(shelf.values("folder", "F")).toMatchObject({ trashed: true, trashToken: entries[0]?.mutation.id });
    expect(shelf.values("note", "n1")["trashed"]).toBeUndefined();
    expect(shelf.values("folder", "E")["trashed"]).toBe(true);
    expect(shelf.values("folder", "G")["trashed"]).toBeUndefined();
  });

  it("a token must be the person's own; an owner with an empty uid may pass any well-formed one", async () => {
    const shelf = await shelfWith(noteRow({ id: "n1" }), noteRow({ id: "n2" }));
    const theirs = makeTrashToken("someone else", "01JABCDEFGHJKMNPQRSTVWXYZ0");
    const { entries } = await shelf.door([mutation("bulk.trash", { ...notes(["n1"]), token: theirs })]);
    expect(entries[0]?.refused).toBe("bad_args");
    const anyone = await shelf.door([mutation("bulk.trash", { ...notes(["n2"]), token: theirs })], { actor: { uid: "", role: "owner" } });
    expect(anyone.entries[0]?.refused).toBeUndefined();
    expect(shelf.values("note", "n2")["trashToken"]).toBe(theirs);
  });

  it("unarchiving waits for an archived folder above, counting folders unarchived earlier in the change", async () => {
    const shelf = await shelfWith(folderRow("A", { archived: true }), folderRow("B", { parentId: "A", archived: true }), noteRow({ id: "n1", folderId: "B", extra: { archived: true } }), noteRow({ id: "n2", folderId: "A", extra: { archived: true } }));
    await shelf.door([mutation("bulk.archive", { folders: ["B"], ...notes(["n1"]), archived: false })]);
    expect(shelf.values("folder", "B")["archived"]).toBe(true);
    await shelf.door([mutation("bulk.archive", { folders: ["B", "A"], ...notes(["n2"]), archived: false })]);
    expect([shelf.values("folder", "A")["archived"], shelf.values("folder", "B")["archived"], shelf.values("note", "n2")["archived"]]).toEqual([undefined, undefined, undefined]);
  });
});

describe("bulk.restore", () => {
  it("a note whose folder was deleted for good lands at the root with a free name; a reader without a grant at the landing is no_grant", async () => {
    const shelf = await shelfWith(
      folderRow("T", { trashed: true }),
      noteRow({ id: "n1", title: "Plan", folderId: "gone", extra: { trashed: true, trashToken: "x" } }),
      noteRow({ id: "n0", title: "Plan" }),
      noteRow({ id: "n2", title: "Two", folderId: "T" }),
      { kind: "folder", id: "gone", values: { deleted: true } },
    );
    const { entries } = await shelf.door([mutation("bulk.restore", { ...notes(["n1", "n2"]) })], { actor: reader({ "": "none", T: "content", gone: "content" }) });
    expect(entries[0]?.partial).toEqual({ no_grant: [{ kind: "note", id: "n1" }, { kind: "note", id: "n2" }] });
    await shelf.door([mutation("bulk.restore", { ...notes(["n1", "n2"]) })]);
    expect(shelf.values("note", "n1")).toMatchObject({ folderId: null, fileName: "Plan 2" });
    expect(shelf.values("note", "n1")["trashed"]).toBeUndefined();
    expect(shelf.values("note", "n2")).toMatchObject({ folderId: null });
  });

  it("an Undo whose asked place no longer takes rows is destination_gone", async () => {
    const shelf = await shelfWith(folderRow("T", { trashed: true }), noteRow({ id: "n1", extra: { trashed: true } }));
    const { entries } = await shelf.door([mutation("bulk.restore", { ...notes(["n1"]), destination: "T", whole: true, workspaceGuard: { fields: [] } })]);
    expect(entries[0]?.refused).toBe("destination_gone");
  });
});

describe("bulk.move", () => {
  it("three notes titled Idea into a folder holding Idea become Idea 2, 3 and 4; folders land beside a library, two Archives apart", async () => {
    const shelf = await shelfWith(
      folderRow("D"),
      folderRow("L", { library: lib({}) }),
      folderRow("X"),
      folderRow("Y"),
      folderRow("A1", { parentId: "X", name: "Archive", fileName: "Archive" }),
      folderRow("A2", { parentId: "Y", name: "Archive", fileName: "Archive" }),
      noteRow({ id: "n0", title: "Idea", folderId: "D" }),
      ...["n1", "n2", "n3"].map((id) => noteRow({ id, title: "Idea" })),
    );
    await shelf.door([mutation("bulk.move", { ...notes(["n1", "n2", "n3"]), destination: "D" }), mutation("bulk.move", { folders: ["A1", "A2"], destination: "L" })]);
    expect(["n1", "n2", "n3"].map((id) => shelf.values("note", id)["fileName"])).toEqual(["Idea 2", "Idea 3", "Idea 4"]);
    expect([shelf.values("folder", "A1"), shelf.values("folder", "A2")].map((f) => [f["parentId"], f["fileName"]])).toEqual([
      [null, "Archive"],
      [null, "Archive 2"],
    ]);
  });

  it("10 rows with 2 denied land 8 and name 2 no_grant; with whole the move is refused no_grant", async () => {
    const ten = ids("n", 10);
    const shelf = await shelfWith(folderRow("D"), folderRow("H"), ...ten.map((id, i) => noteRow({ id, folderId: i < 2 ? "H" : null })));
    const as = reader({ "": "content", H: "none" });
    const whole = await shelf.door([mutation("bulk.move", { ...notes(ten), destination: "D", whole: true })], { actor: as });
    expect(whole.entries[0]?.refused).toBe("no_grant");
    const { entries } = await shelf.door([mutation("bulk.move", { ...notes(ten), destination: "D" })], { actor: as });
    expect(entries[0]?.partial).toEqual({ no_grant: [{ kind: "note", id: "n1" }, { kind: "note", id: "n2" }] });
    expect(ten.filter((id) => shelf.values("note", id)["folderId"] === "D").length).toBe(8);
  });

  it("a move into the Trash names every row destination_unavailable; its Undo is destination_gone", async () => {
    const shelf = await shelfWith(folderRow("T", { trashed: true }), folderRow("F"), noteRow({ id: "n1" }), noteRow({ id: "n2", folderId: "F" }));
    const { entries } = await shelf.door([
      mutation("bulk.move", { folders: ["F"], ...notes(["n1"]), destination: "T" }),
      mutation("bulk.move", { ...notes(["n2"]), destination: "T", from: "F", whole: true, workspaceGuard: { fields: [] } }),
      mutation("bulk.move", { ...notes(["n2"]), destination: null, whole: true, workspaceGuard: { fields: [] } }),
    ]);
    expect(entries[0]?.partial).toEqual({ destination_unavailable: [{ kind: "folder", id: "F" }, { kind: "note", id: "n1" }] });
    expect(entries[0]?.touched).toEqual([]);
    expect(entries[1]?.refused).toBe("destination_gone");
    expect(entries[2]?.refused).toBe("bad_args");
  });

  it("an Undo naming a row no longer where it was is workspace_changed; in place it moves back", async () => {
    const shelf = await shelfWith(folderRow("F"), folderRow("G"), noteRow({ id: "n1", folderId: "G" }), noteRow({ id: "n2", folderId: "F" }));
    const back = (items: string[]) => mutation("bulk.move", { ...notes(items), destination: null, from: "F", whole: true, workspaceGuard: { fields: [] } });
    const { entries } = await shelf.door([back(["n1", "n2"]), back(["n2"])]);
    expect(entries.map((e) => e.refused)).toEqual(["workspace_changed", undefined]);
    expect(shelf.values("note", "n2")["folderId"]).toBeNull();
  });

  it("a note leaving its library takes plain properties; a file into a library's attachments folder takes the library", async () => {
    const shelf = await shelfWith(
      folderRow("L", { library: lib({ "p-st-01": { type: "text", name: "Status" } }) }),
      folderRow("AT", { parentId: "L", name: "Attachments" }),
      noteRow({ id: "n1", folderId: "L", libraryId: "L", properties: { "p-st-01": "done" } }),
      { kind: "file", id: "f1", values: { deleted: false, title: "Plan.pdf", fileName: "Plan", folderId: null, ext: "pdf", sha256: "a".repeat(64), size: 1, mime: "application/pdf" } },
    );
    await shelf.door([mutation("bulk.move", { ...notes(["n1"]), destination: null }), mutation("bulk.move", { items: { files: ["f1"] }, destination: "AT" })]);
    expect(shelf.values("note", "n1")).toMatchObject({ folderId: null, properties: { status: "done" } });
    expect(shelf.values("note", "n1")["libraryId"]).toBeUndefined();
    expect(shelf.values("file", "f1")).toMatchObject({ folderId: "AT", libraryId: "L" });
  });
});

describe("bulk.delete", () => {
  it("a note outside the Trash is needs_trash, an older rev stale, a trashed one a tombstone with an epitaph", async () => {
    const shelf = await shelfWith(folderRow("T", { trashed: true }), noteRow({ id: "n1", title: "Kept" }), noteRow({ id: "n2", folderId: "T" }), noteRow({ id: "n3", title: "Gone", folderId: "T" }));
    const rev = (id: string) => shelf.rev("note", id);
    const { entries } = await shelf.door([mutation("bulk.delete", { ...notes(["n1", "n2", "n3"]), revs: { notes: [rev("n1"), rev("n2") - 1, rev("n3")] } })]);
    expect(entries[0]?.partial).toEqual({ needs_trash: [{ kind: "note", id: "n1" }], stale: [{ kind: "note", id: "n2" }] });
    expect(shelf.values("note", "n3")).toMatchObject({ deleted: true, lastTitle: "Gone" });
    expect(shelf.values("epitaph", "n3")).toMatchObject({ lastTitle: "Gone", lastPath: ["T", "Gone"] });
  });

  it("notes whose versions outweigh what is left of the page are only decided", async () => {
    setBuryRoomForTests({ bytes: 38_000 });
    const heavy = "w".repeat(9_000);
    const rows = ids("n", 5).flatMap((id) => [noteRow({ id, extra: { trashed: true } }), { kind: "fork", id: id + "@v1", values: { deleted: false, noteId: id, seq: 1 }, texts: { body: heavy } }]);
    const shelf = await shelfWith(...rows);
    const five = ids("n", 5);
    await shelf.door([mutation("bulk.delete", { ...notes(five), revs: { notes: five.map((id) => shelf.rev("note", id)) } })]);
    const deleted = five.filter((id) => shelf.values("note", id)["deleted"] === true);
    const decided = five.filter((id) => typeof shelf.values("note", id)["burying"] === "number");
    expect([deleted.length, decided.length]).toEqual([3, 2]);
    for (const id of deleted) expect(shelf.values("fork", id + "@v1")["deleted"]).toBe(true);
  });

  it("a branch must be trashed and at the rev seen, and a reader needs structure with nothing hidden inside", async () => {
    const shelf = await shelfWith(folderRow("B", { trashed: true }), folderRow("C", { parentId: "B" }), folderRow("P"));
    const branch = (id: string, rootRev: number) => mutation("bulk.delete", { folders: [id], rootRev });
    const { entries } = await shelf.door([branch("P", shelf.rev("folder", "P")), branch("B", shelf.rev("folder", "B") - 1)]);
    expect(entries.map((e) => e.refused)).toEqual(["branch", "branch"]);
    const hidden = await shelf.door([branch("B", shelf.rev("folder", "B"))], { actor: reader({ "": "structure", C: "content" }) });
    expect(hidden.entries[0]?.refused).toBe("no_grant");
    const rev = shelf.rev("folder", "B");
    await shelf.door([branch("B", rev)]);
    expect(shelf.values("folder", "B")["burying"]).toBe(rev);
  });
});

describe("bulk.setProperties and bulk.setValues", () => {
  const T1 = "0000000000000000000000T001";
  const T2 = "0000000000000000000000T002";
  const P = "0000000000000000000000P001";
  const Q = "0000000000000000000000Q001";
  const tasks = lib({ "p-proj-01": { type: "relation", relation: { libraryId: "PL", mirrorKey: "p-task-01", multi: true } } });
  const projects = lib({ "p-task-01": { type: "relation", relation: { libraryId: "TL", mirrorKey: "p-proj-01", multi: true } } });

  it("a property set that pushes one related note past 64 KiB refuses only the notes that caused it", async () => {
    const filler: JsonMap = {};
    for (let i = 0; i < 8; i++) filler["f" + i] = "x".repeat(8_179);
    const shelf = await shelfWith(
      folderRow("TL", { library: tasks }),
      folderRow("PL", { library: projects }),
      noteRow({ id: T1, folderId: "TL", libraryId: "TL" }),
      noteRow({ id: T2, folderId: "TL", libraryId: "TL" }),
      noteRow({ id: P, folderId: "PL", libraryId: "PL", properties: filler }),
      noteRow({ id: Q, folderId: "PL", libraryId: "PL" }),
    );
    const { entries } = await shelf.door([mutation("bulk.setProperties", { items: { notes: [T1, T2] }, sets: { "p-proj-01": relationLinksForIds([P, Q]) } })]);
    expect(entries[0]?.partial).toEqual({ properties_too_large: [{ kind: "note", id: T1 }, { kind: "note", id: T2 }] });
    const one = await shelf.door([mutation("bulk.setProperties", { items: { notes: [T1, T2] }, sets: { "p-proj-01": relationLinksForIds([Q]) } })]);
    expect(one.entries[0]?.partial).toBeUndefined();
    expect((shelf.values("note", Q)["properties"] as JsonMap)["p-task-01"]).toEqual(relationLinksForIds([T1, T2]));
  });

  it("renames free-form keys, moves a value into a standing column, and leaves a library's own keys to it", async () => {
    const shelf = await shelfWith(
      folderRow("L", { library: lib({ "p-st-01": { type: "text", name: "Status" } }) }),
      noteRow({ id: "n1", folderId: "L", libraryId: "L", properties: { state: "open", old: 1 } }),
      noteRow({ id: "n2", properties: { old: 2, "p-st-01": "x" } }),
    );
    await shelf.door([mutation("bulk.setProperties", { ...notes(["n1", "n2"]), renames: { old: "older" }, intoColumn: { libraryId: "L", name: "state", column: "p-st-01" }, deletes: ["p-st-01"], freeformKeys: ["p-st-01"] })]);
    expect(shelf.values("note", "n1")["properties"]).toEqual({ "p-st-01": "open", older: 1 });
    expect(shelf.values("note", "n2")["properties"]).toEqual({ older: 2 });
  });

  it("bulk.setValues is all or nothing: a note changed under the key meanwhile refuses it workspace_changed", async () => {
    const shelf = await shelfWith(folderRow("L", { library: lib({ "p-id-01": { type: "text", name: "ID" } }) }), noteRow({ id: "n1", folderId: "L", libraryId: "L", properties: { "p-id-01": "1" } }), noteRow({ id: "n2", folderId: "L", libraryId: "L", properties: { "p-id-01": "9" } }));
    const set = (n2From: string) => mutation("bulk.setValues", { libraryId: "L", key: "p-id-01", values: { n1: { from: "1", to: 1 }, n2: { from: n2From, to: 2 } } });
    const { entries } = await shelf.door([set("2"), set("9"), mutation("bulk.setValues", { libraryId: "L", key: "__proto__", values: { n1: { to: 1 } } })]);
    expect(entries.map((e) => e.refused)).toEqual(["workspace_changed", undefined, "bad_args"]);
    expect(shelf.values("note", "n2")["properties"]).toEqual({ "p-id-01": 2 });
  });
});
