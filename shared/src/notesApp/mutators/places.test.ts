import { describe, expect, it } from "vitest";
import type { JsonMap, Mutation } from "../../engine/model";
import { Overlay } from "../../engine/overlay";
import { Tx } from "../../engine/tx";
import { recordOf, type FolderRecord } from "../../records";
import { NOTES_KINDS } from "../kinds";
import { folderRow, noteRow, NotesShelf } from "../notesShelf.test-support";
import { rowsLeavingLibrary } from "./folderLeaves";
import { rowsPutBack } from "./folderRowsBack";
import { FolderWalk } from "./folders";
import { FolderNaming } from "./naming";
import { commandLanding, deleteDecided, destinationTakes, folderGone, landingFolder, libraryForFolder, moveTakes, placeTrashed } from "./places";
import { createdAsWritten } from "./shown";

const LIBRARY = JSON.stringify({ properties: { "p-status-01": { type: "text", name: "Status" } } });

async function shelfOf(...rows: { kind: string; id: string; values: JsonMap; texts?: Record<string, string> }[]): Promise<{ shelf: NotesShelf; tx: () => Tx }> {
  const shelf = new NotesShelf();
  await shelf.put(...rows);
  return { shelf, tx: () => new Tx({ overlay: new Overlay(shelf.source, NOTES_KINDS), seq: shelf.seq + 1, when: { at: 5, uid: "u1" } }) };
}

const person: Mutation = { id: "m1", name: "note.move", args: {} };
const command: Mutation = { id: "m2", name: "note.move", args: {}, cause: "import" };
const reversal: Mutation = { id: "m3", name: "note.move", args: { workspaceGuard: { fields: [] } } };

describe("places", () => {
  it("a trashed chain, a buried chain and a missing folder each place rows as the rules say", async () => {
    const { tx } = await shelfOf(
      folderRow("T", { trashed: true }),
      folderRow("T1", { parentId: "T" }),
      folderRow("T2", { parentId: "T1" }),
      folderRow("B", { burying: 3 }),
      folderRow("B1", { parentId: "B" }),
      folderRow("OK"),
    );
    const walk = new FolderWalk(tx());
    expect(placeTrashed(walk, "T2")).toBe(true);
    expect(destinationTakes(walk, "T2")).toBe(false);
    expect(moveTakes(walk, person, "T2")).toBe(false);
    expect(moveTakes(walk, reversal, "T2")).toBe(false);
    expect(moveTakes(walk, person, "OK")).toBe(true);
    expect(commandLanding(walk, command, "T2")).toBeNull();
    expect(commandLanding(walk, person, "T2")).toBe("T2");
    expect(landingFolder(walk, "B1")).toBeNull();
    expect(folderGone(walk, "B1")).toBe(true);
    expect(deleteDecided(walk, { folderId: "B1" })).toBe(true);
    expect(folderGone(walk, "missing")).toBe(true);
    expect(destinationTakes(walk, null)).toBe(true);
  });

  it("a note of a library keeps it in a folder directly inside the library; a note from outside gets none", async () => {
    const { tx } = await shelfOf(folderRow("L", { library: LIBRARY }), folderRow("Att", { parentId: "L", name: "Attachments" }), folderRow("P"));
    const walk = new FolderWalk(tx());
    expect(libraryForFolder(walk, "Att", "L")).toBe("L");
    expect(libraryForFolder(walk, "Att", undefined)).toBeUndefined();
    expect(libraryForFolder(walk, "L", undefined)).toBe("L");
    expect(libraryForFolder(walk, "P", "L")).toBeUndefined();
    expect(libraryForFolder(walk, "gone", "L")).toBe("L");
  });

  it("a create made while the device still showed a library lands plain properties under the column names", async () => {
    const { shelf, tx } = await shelfOf(folderRow("L", { library: LIBRARY }));
    const shown = shelf.rev("folder", "L");
    await shelf.put({ kind: "folder", id: "L", values: { library: "" } });
    const out = createdAsWritten(tx(), "L", "L", "L", { "p-status-01": "done" }, new Map([["L", shown]]));
    expect(out).toEqual({ libraryId: undefined, properties: { status: "done" } });
    expect(createdAsWritten(tx(), "L", "L", "L", { "p-status-01": "done" }, undefined).libraryId).toBe("L");
  });

  it("a plain folder leaving a library strips its notes' library, and the Undo puts back the exact properties", async () => {
    const notes = ["a", "b", "c"].map((id) => noteRow({ id, folderId: "P", libraryId: "L", properties: { "p-status-01": id + "!" } }));
    const { tx } = await shelfOf(folderRow("L", { library: LIBRARY }), folderRow("P", { parentId: "L" }), folderRow("Out"), ...notes);
    const t = tx();
    const walk = new FolderWalk(t);
    const folder = walk.folder("P") as FolderRecord;
    const leaving = rowsLeavingLibrary(t, folder, "Out", walk);
    if (!leaving.ok) throw new Error("refused");
    expect(leaving.writes.map((w) => [w.id, w.after["libraryId"], w.after["properties"]])).toEqual([
      ["a", undefined, { status: "a!" }],
      ["b", undefined, { status: "b!" }],
      ["c", undefined, { status: "c!" }],
    ]);
    // The Undo, once the rows stand as the move left them.
    const { tx: after } = await shelfOf(
      folderRow("L", { library: LIBRARY }),
      folderRow("P", { parentId: "Out" }),
      folderRow("Out"),
      ...["a", "b", "c"].map((id) => noteRow({ id, folderId: "P", properties: { status: id + "!" } })),
    );
    const u = after();
    const back = rowsPutBack(
      u,
      recordOf(u.get("folder", "P") as never, NOTES_KINDS.folder) as FolderRecord,
      "L",
      ["a", "b", "c"].map((id) => ({ kind: "note" as const, id, from: { libraryId: null, properties: { status: id + "!" } }, to: { libraryId: "L", properties: { "p-status-01": id + "!" } } })),
      new FolderWalk(u),
    );
    if (!back.ok) throw new Error(back.reason);
    expect(back.writes.map((w) => [w.id, w.after["libraryId"], w.after["properties"]])).toEqual([
      ["a", "L", { "p-status-01": "a!" }],
      ["b", "L", { "p-status-01": "b!" }],
      ["c", "L", { "p-status-01": "c!" }],
    ]);
    const changed = rowsPutBack(u, recordOf(u.get("folder", "P") as never, NOTES_KINDS.folder) as FolderRecord, "L", [{ kind: "note", id: "a", from: { libraryId: null, properties: { Status: "x" } }, to: { libraryId: "L" } }], new FolderWalk(u));
    expect(changed).toEqual({ ok: false, reason: "workspace_changed" });
  });

  it("two folders named Archive placed into one parent in one change are Archive and Archive 2; Trash is never given at the root", async () => {
    const { tx } = await shelfOf(folderRow("X"), folderRow("Y"), folderRow("Z"), folderRow("H", { name: "Archive", fileName: "Archive", parentId: "Q" }));
    const naming = new FolderNaming(tx());
    naming.ask([{ parentId: null, name: "Archive" }]);
    expect(naming.name(null, "Archive", "X")).toBe("Archive");
    expect(naming.name(null, "Archive", "Y")).toBe("Archive 2");
    expect(naming.name(null, "trash", "Z")).toBe("trash 2");
    // A folder holding the name and staying is passed; one holding it and being placed now frees it.
    expect(naming.name("Q", "Archive", "W")).toBe("Archive 2");
    expect(naming.name("Q", "Archive", "V", new Set(["H"]))).toBe("Archive");
  });
});
