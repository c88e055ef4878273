import { describe, expect, it } from "vitest";
import type { JsonMap } from "../../engine/model";
import type { App, Mutator } from "../../engine/run";
import { recordOf } from "../../records";
import { viewFingerprint } from "../../viewFingerprint";
import { notesApp, wrapMutators } from "../app";
import { NOTES_KINDS } from "../kinds";
import { NOTES_MUTATORS } from "./index";
import { folderRow, fixtureApp, mutation, noteRow, NotesShelf } from "../notesShelf.test-support";
import { land } from "./land";

// Stand-ins for mutators built elsewhere: each plans its row from the live record, as the real ones do.
const setFields =
  (kind: string, fields: (args: JsonMap) => JsonMap): Mutator =>
  async (tx, args, ctx) => {
    const row = tx.get(kind, args["id"] as string);
    if (row === undefined) return;
    const before = recordOf(row, NOTES_KINDS.note);
    await land(tx, ctx, [{ kind, id: before.id, before, after: { ...before, ...fields(args) } }]);
  };
const nothing: Mutator = () => undefined;
const stubs: Record<string, Mutator> = {
  "note.rename": setFields("note", (a) => ({ title: a["title"], fileName: a["title"] })),
  "note.move": setFields("note", (a) => ({ folderId: a["folderId"] })),
  "note.setProperties": setFields("note", (a) => ({ properties: a["properties"] })),
  "note.setMeta": nothing,
  "folder.update": setFields("folder", (a) => ({ name: a["name"] })),
  "bulk.trash": async (tx, args, ctx) => {
    const ids = ((args["items"] as JsonMap)["notes"] as string[]) ?? [];
    const writes = ids.map((id) => {
      const before = recordOf(tx.get("note", id) as never, NOTES_KINDS.note);
      return { kind: "note", id, before, after: { ...before, trashed: true } };
    });
    await land(tx, ctx, writes);
  },
  "view.create": async (tx, args, ctx) => {
    const row = tx.get("view", args["id"] as string);
    const before = row === undefined ? undefined : recordOf(row);
    await land(tx, ctx, [{ kind: "view", id: args["id"] as string, before, after: { id: args["id"] as string, rev: 0, name: args["name"], libraryId: "L" } }]);
  },
};
const stubApp: App = { ...notesApp, check: undefined, mutators: { ...wrapMutators({ ...NOTES_MUTATORS, ...stubs }), "test.put": fixtureApp.mutators["test.put"] as Mutator } };

async function shelf(): Promise<NotesShelf> {
  const s = new NotesShelf(stubApp);
  await s.put(
    folderRow("A"),
    folderRow("T"),
    folderRow("L", { library: JSON.stringify({ properties: {} }) }),
    noteRow({ id: "n1", title: "One", folderId: "A", properties: { k: "v" } }),
    noteRow({ id: "n2", title: "Two", folderId: "A" }),
    { kind: "view", id: "v1", values: { deleted: true, lastFingerprint: viewFingerprint({ libraryId: "L", name: "Old" }) } },
  );
  return s;
}

const guard = (fields: JsonMap[], more: JsonMap = {}): JsonMap => ({ workspaceGuard: { fields, ...more } });

describe("workspace guard", () => {
  const cases: { name: string; mutation: () => ReturnType<typeof mutation>; before?: (s: NotesShelf) => Promise<void>; refused?: string }[] = [
    { name: "bad_args: fields not a list", mutation: () => mutation("note.rename", { id: "n1", title: "X", workspaceGuard: { fields: {} } }), refused: "bad_args" },
    { name: "bad_args: a path step __proto__", mutation: () => mutation("note.rename", { id: "n1", title: "X", ...guard([{ path: ["__proto__"], value: 1 }]) }), refused: "bad_args" },
    { name: "bad_args: an empty path", mutation: () => mutation("note.rename", { id: "n1", title: "X", ...guard([{ path: [], value: 1 }]) }), refused: "bad_args" },
    { name: "a field guard that holds lands", mutation: () => mutation("note.rename", { id: "n1", title: "X", ...guard([{ path: ["title"], value: "One" }]) }) },
    { name: "workspace_changed: a guarded field changed since", mutation: () => mutation("note.rename", { id: "n1", title: "X", ...guard([{ path: ["title"], value: "Older" }]) }), refused: "workspace_changed" },
    { name: "workspace_changed: a map key compared by path", mutation: () => mutation("note.rename", { id: "n1", title: "X", ...guard([{ path: ["properties", "k"], value: "w" }]) }), refused: "workspace_changed" },
    { name: "a missing value compares as null", mutation: () => mutation("note.rename", { id: "n1", title: "X", ...guard([{ path: ["trashed"], value: null }]) }) },
    { name: "workspace_changed: the row is gone", mutation: () => mutation("note.rename", { id: "gone", title: "X", ...guard([]) }), refused: "workspace_changed" },
    { name: "bad_args: a plain bulk reversal without whole", mutation: () => mutation("bulk.trash", { items: { notes: ["n1"] }, ...guard([]) }), refused: "bad_args" },
    { name: "a plain bulk reversal with whole runs unguarded", mutation: () => mutation("bulk.trash", { items: { notes: ["n1", "n2"] }, whole: true, ...guard([]) }) },
    {
      name: "bad_args: a guarded bulk reversal naming two rows",
      mutation: () => mutation("bulk.trash", { items: { notes: ["n1", "n2"] }, ...guard([{ path: ["title"], value: "One" }]) }),
      refused: "bad_args",
    },
    { name: "a guarded bulk reversal of one row is checked as its row", mutation: () => mutation("bulk.trash", { items: { notes: ["n1"] }, ...guard([{ path: ["title"], value: "One" }]) }) },
    {
      name: "a lifecycle guard over the matching tombstone lands",
      mutation: () => mutation("view.create", { id: "v1", name: "Old", workspaceGuard: { fields: [], lifecycle: { expect: "tombstone", fingerprint: viewFingerprint({ libraryId: "L", name: "Old" }) } } }),
    },
    {
      name: "workspace_changed: a lifecycle guard over another tombstone",
      mutation: () => mutation("view.create", { id: "v1", name: "Old", workspaceGuard: { fields: [], lifecycle: { expect: "tombstone", fingerprint: "other" } } }),
      refused: "workspace_changed",
    },
    {
      name: "bad_args: a lifecycle guard on a note rename",
      mutation: () => mutation("note.rename", { id: "n1", title: "X", workspaceGuard: { fields: [], lifecycle: { expect: "tombstone", fingerprint: "f" } } }),
      refused: "bad_args",
    },
    {
      name: "destination_gone: an Undo of a move whose folder was trashed since",
      before: (s) => s.put(folderRow("T", { trashed: true })),
      mutation: () => mutation("note.move", { id: "n1", folderId: "T", ...guard([{ path: ["title"], value: "One" }]) }),
      refused: "destination_gone",
    },
    { name: "workspace_changed: a guarded mutator that lands nothing", mutation: () => mutation("note.setMeta", { id: "n1", ...guard([]) }), refused: "workspace_changed" },
    {
      name: "workspace_changed: a branch that changed",
      mutation: () => mutation("folder.update", { id: "A", name: "A2", ...guard([], { branch: [] }) }),
      refused: "workspace_changed",
    },
    { name: "bad_args: a body change of another field", mutation: () => mutation("$text", { kind: "note", field: "title", id: "n1", ...guard([]) }), refused: "bad_args" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const s = await shelf();
      await c.before?.(s);
      const { entries } = await s.door([c.mutation()]);
      expect(entries[0]?.refused).toBe(c.refused);
    });
  }
});

describe("fights by field base", () => {
  it("a move racing a rename lands both without a fight, the derived file name following both", async () => {
    const s = await shelf();
    const rev = s.rev("note", "n1");
    await s.door([mutation("note.rename", { id: "n1", baseRev: rev, title: "Renamed" })]);
    const { entries } = await s.door([mutation("note.move", { id: "n1", baseRev: rev, folderId: "T" })]);
    expect(entries[0]?.touched[0]?.fought).toBeUndefined();
    expect(s.values("note", "n1")).toMatchObject({ title: "Renamed", fileName: "Renamed", folderId: "T" });
  });

  it("two renames from one base: the later lands and the title is fought", async () => {
    const s = await shelf();
    const rev = s.rev("note", "n1");
    await s.door([mutation("note.rename", { id: "n1", baseRev: rev, title: "First" })]);
    const { entries } = await s.door([mutation("note.rename", { id: "n1", baseRev: rev, title: "Second" })]);
    expect(entries[0]?.touched[0]?.fought).toMatchObject({ title: "First" });
    expect(s.values("note", "n1")["title"]).toBe("Second");
  });
});
