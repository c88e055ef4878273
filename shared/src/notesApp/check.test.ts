import { describe, expect, it } from "vitest";
import { levelAt } from "../access";
import type { Row } from "../engine/model";
import type { Actor } from "../engine/run";
import { notesCheck } from "./check";

function row(kind: string, id: string, values: Record<string, unknown>): Row {
  return { kind, id, values, mrev: 1, texts: {} };
}

// Root ─ A ─ B ─ H (grant "none")
//      │         └ HH
//      └ C
//  note nA in A, nC in C, nR at the root, nH in HH; a cycle X <-> Y.
const rows = [
  row("folder", "A", { parentId: null }),
  row("folder", "B", { parentId: "A" }),
  row("folder", "H", { parentId: "B" }),
  row("folder", "HH", { parentId: "H" }),
  row("folder", "C", { parentId: null }),
  row("folder", "X", { parentId: "Y" }),
  row("folder", "Y", { parentId: "X" }),
  row("folder", "G", { parentId: null, deleted: true }),
  row("note", "nA", { folderId: "A", title: "a" }),
  row("note", "nC", { folderId: "C", title: "c" }),
  row("note", "nR", { folderId: null, title: "r" }),
  row("note", "nH", { folderId: "HH", title: "h" }),
  row("epitaph", "nE", {}),
  row("view", "v1", { libraryId: "A" }),
  row("spread", "s1", { folderId: "C" }),
  row("action", "a1", { folderId: "C" }),
];
const byKey = new Map(rows.map((r) => [r.kind + ":" + r.id, r]));
const read = { get: (kind: string, id: string): Row | undefined => byKey.get(kind + ":" + id) };

const reader: Actor = { uid: "r", role: "reader", grants: { "": "content", A: "structure", H: "none" } };
const owner: Actor = { uid: "o", role: "owner" };

const m = (name: string, args: Record<string, unknown>, over: Record<string, unknown> = {}) => ({ id: "m", name, args, ...over });
const text = (id: string, extra: Record<string, unknown> = {}) => m("$text", { kind: "note", field: "body", id, ...extra });

describe("notesCheck", () => {
  const cases: { name: string; mutation: ReturnType<typeof m>; actor?: Actor; word: string | undefined }[] = [
    { name: "the owner may do anything", mutation: m("settings.propertyTypes", {}), actor: owner, word: undefined },
    { name: "a reader renames a folder under its structure grant", mutation: m("folder.update", { id: "B" }), word: undefined },
    { name: "a reader renames the granted folder itself", mutation: m("folder.update", { id: "A" }), word: undefined },
    { name: "a reader cannot rename a folder with content only", mutation: m("folder.update", { id: "C" }), word: "no_grant" },
    { name: "a grant of none hides the structure grant above", mutation: m("folder.update", { id: "HH" }), word: "no_grant" },
    { name: "a reader edits a note elsewhere with content", mutation: m("note.rename", { id: "nC" }), word: undefined },
    { name: "a reader cannot edit a note under a none grant", mutation: m("note.rename", { id: "nH" }), word: "no_grant" },
    { name: "a note edit moving into an ungranted folder", mutation: text("nA", { folderId: "HH" }), word: "no_grant" },
    { name: "a note edit moving into a granted folder", mutation: text("nA", { folderId: "C" }), word: undefined },
    { name: "a body change for an id never made is bad_args before grants", mutation: text("ghost"), actor: owner, word: "bad_args" },
    { name: "a body change for an id with only an epitaph is checked", mutation: text("nE"), word: undefined },
    { name: "a body change of another field", mutation: m("$text", { kind: "note", field: "title", id: "nA" }), actor: owner, word: "bad_args" },
    { name: "filter.create needs structure on the root", mutation: m("filter.create", { id: "f1" }), word: "no_grant" },
    { name: "settings by a reader is owner_only", mutation: m("settings.propertyTypes", {}), word: "owner_only" },
    { name: "an ID counter lift by a reader is owner_only", mutation: m("library.liftSerial", { libraryId: "A" }), word: "owner_only" },
    { name: "note.create into a gone folder needs nothing", mutation: m("note.create", { id: "n9", folderId: "G" }), actor: { uid: "r", role: "reader", grants: {} }, word: undefined },
    { name: "note.create at the root with content there", mutation: m("note.create", { id: "n9", folderId: null }), word: undefined },
    { name: "note.create into an ungranted folder", mutation: m("note.create", { id: "n9", folderId: "HH" }), word: "no_grant" },
    { name: "a move needs content on the destination", mutation: m("note.move", { id: "nA", folderId: "HH" }), word: "no_grant" },
    { name: "folder.create needs structure on the parent", mutation: m("folder.create", { id: "f", parentId: "C" }), word: "no_grant" },
    { name: "an attachments folder needs content only", mutation: m("folder.create", { id: "f", parentId: "C", reserved: true, name: "Attachments" }), word: undefined },
    { name: "view.update needs structure on the view's library", mutation: m("view.update", { id: "v1" }), word: undefined },
    { name: "spread.update needs structure on its folder", mutation: m("spread.update", { id: "s1" }), word: "no_grant" },
    { name: "action.move needs structure on the landing folder", mutation: m("action.move", { id: "a1", folderId: "B" }), word: "no_grant" },
    { name: "bulk changes are checked row by row later", mutation: m("bulk.trash", {}), word: undefined },
    { name: "an argument that does not read is bad_args", mutation: m("note.move", { id: "nA", folderId: 42 }), word: "bad_args" },
    { name: "a mutation named after an inherited member", mutation: m("constructor", {}), word: "owner_only" },
  ];
  for (const c of cases) it(c.name, () => expect(notesCheck(c.mutation, c.actor ?? reader, read)).toBe(c.word));

  it("a folder chain with a cycle answers none", () => {
    const parents = (id: string) => {
      const r = read.get("folder", id);
      return r === undefined ? undefined : { parentId: (r.values["parentId"] as string | null) ?? null };
    };
    expect(levelAt(parents, new Map([["", "content" as const]]), "X")).toBe("none");
    expect(levelAt(parents, new Map([["", "content" as const]]), "B")).toBe("content");
  });

  it("grants that are no level are dropped", () => {
    expect(notesCheck(m("note.rename", { id: "nC" }), { uid: "r", role: "reader", grants: { "": "admin" } }, read)).toBe("no_grant");
  });
});
