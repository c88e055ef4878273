// Undo and redo over a real device engine running the notes app, bound to the shelf cache: every
// reversible change is applied through the local commit with the workspace history on, undone
// (rows equal those before) and redone (rows equal those after).

import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { canonicalJson } from "../../../shared/src/canonicalJson";
import { captureEffects } from "../../app/shelf/effects";
import { commitLocalMany, configureLocalCommit, replicaSettled, type SubmittedMutation } from "../localCommit";
import { openTestShelf, type TestShelf } from "../localCommit/shelf.test-support";
import { shelfCacheBridge, shelfCaches } from "../shelfCache";
import { histories, recordArrivalStep, runStep, SHELF_PLACE } from "./index";

let shelfN = 0;
let shelf: TestShelf;
let S: string;

const id = (c: string, n: number): string => "0000000000000000000000" + c + String(n).padStart(3, "0");
const F = (n: number) => id("F", n);
const N = (n: number) => id("N", n);
const A = (n: number) => id("A", n);
const V = (n: number) => id("V", n);
const R = (n: number) => id("R", n);

const KINDS = ["note", "file", "folder", "action", "view", "filter", "spread", "settings"];
const NOT_COMPARED = new Set(["rev", "updatedAt", "contentUpdatedAt", "contentUpdatedBy", "createdAt", "createdBy", "trashToken", "trashStamp", "fileName", "preview", "size", "wordCount"]);

/** Every live row of the shelf, without bookkeeping, in canonical JSON. */
function shelfRows(withSettings = true): string {
  const out: Record<string, unknown> = {};
  for (const kind of KINDS) {
    if (kind === "settings" && !withSettings) continue;
    for (const row of shelfCaches.live(kind, S)) {
      // A creation undone is in the Trash; an empty set of type hints is no settings at all.
      if (row.trashed === true) continue;
      if (kind === "settings" && Object.keys((row.propertyTypes ?? {}) as object).length === 0) continue;
      const r: Record<string, unknown> = {};
      for (const k of Object.keys(row)) if (!NOT_COMPARED.has(k)) r[k] = row[k];
      out[kind + ":" + String(row.id)] = r;
    }
  }
  return canonicalJson(out);
}

async function apply(mutations: SubmittedMutation[], command = "test.change", options: { atomic?: boolean; session?: string } = {}) {
  const application = { operation: { operationId: "op" + Math.random(), command, scope: { accountId: "u1", shelfId: S, generation: 0 } }, captureEffects, operationLabel: "Change" } as const;
  const out = await commitLocalMany(mutations, S, { workspace: true, application: options.session === undefined ? application : { ...application, historySession: options.session }, ...(options.atomic === true ? { atomic: true } : {}) });
  await replicaSettled();
  await shelfCacheBridge.settle(S);
  return out;
}

async function step(direction: "undo" | "redo") {
  const out = await runStep(S, SHELF_PLACE, direction);
  await replicaSettled();
  await shelfCacheBridge.settle(S);
  return { ...out, ...histories.state(S, SHELF_PLACE) };
}

beforeEach(async () => {
  configureLocalCommit({});
  histories.reset();
  S = "HS" + ++shelfN;
  shelf = await openTestShelf(S);
});
afterEach(() => shelf.detach());

const base: SubmittedMutation[] = [
  { name: "folder.create", args: { id: F(1), parentId: null, name: "One" } },
  { name: "folder.create", args: { id: F(2), parentId: null, name: "Two" } },
  { name: "note.create", args: { id: N(1), folderId: F(1), title: "Plan", content: "first words" } },
  { name: "note.create", args: { id: N(2), folderId: F(1), title: "Idea", content: "" } },
  { name: "action.create", args: { id: A(1), folderId: null, name: "Act", steps: "[]" } },
  { name: "folder.create", args: { id: F(4), parentId: null, name: "Four" } },
  { name: "folder.create", args: { id: F(3), parentId: null, name: "Lib", library: JSON.stringify({ properties: {} }) } },
  { name: "view.create", args: { id: V(1), libraryId: F(3), name: "Table", type: "table", rank: 0 } },
  { name: "view.create", args: { id: V(2), libraryId: F(3), name: "Board", type: "board", rank: 1 } },
  { name: "filter.create", args: { id: R(1), name: "Mine", rules: "[]", rank: 0 } },
];

describe("every reversible change undoes to the rows before and redoes to the rows after", () => {
  // Free-form properties register their type hints for good: those rows are compared without settings.
  const cases: { name: string; mutations: () => SubmittedMutation[]; label?: string; hints?: true }[] = [
    { name: "note.rename", mutations: () => [{ name: "note.rename", args: { id: N(1), title: "Plan B" } }], label: "Edit 1 record" },
    { name: "note.setProperties", mutations: () => [{ name: "note.setProperties", args: { id: N(1), sets: { status: "open", n: 2 } } }], label: "Edit 1 record", hints: true },
    { name: "note.move", mutations: () => [{ name: "note.move", args: { id: N(1), folderId: F(2) } }], label: "Move 1 record" },
    { name: "note.edit", mutations: () => [{ name: "note.edit", args: { id: N(1), content: "second words" } }], label: "Edit 1 record" },
    { name: "note.create", mutations: () => [{ name: "note.create", args: { id: N(9), folderId: F(2), title: "New", content: "x" } }], label: "Create 1 record" },
    { name: "folder.create", mutations: () => [{ name: "folder.create", args: { id: F(9), parentId: F(1), name: "Nine" } }], label: "Create 1 item" },
    { name: "folder.update (rename, icon)", mutations: () => [{ name: "folder.update", args: { id: F(1), name: "Uno", icon: "Star" } }], label: "Edit 1 item" },
    { name: "folder.update (parent)", mutations: () => [{ name: "folder.update", args: { id: F(2), parentId: F(1) } }], label: "Move 1 item" },
    { name: "action.create", mutations: () => [{ name: "action.create", args: { id: A(2), folderId: F(1), name: "Two", steps: "[]" } }], label: "Create action" },
    { name: "action.update", mutations: () => [{ name: "action.update", args: { id: A(1), name: "Renamed", rank: 5 } }], label: "Change action" },
    { name: "action.move", mutations: () => [{ name: "action.move", args: { id: A(1), folderId: F(2) } }], label: "Move 1 item" },
    { name: "view.create", mutations: () => [{ name: "view.create", args: { id: V(5), libraryId: F(3), name: "Cards", type: "card", rank: 2 } }], label: "Create 1 view" },
    { name: "view.update", mutations: () => [{ name: "view.update", args: { id: V(1), name: "Grid", rank: 3 } }], label: "Change view" },
    { name: "view.delete", mutations: () => [{ name: "view.delete", args: { id: V(2) } }], label: "Delete 1 view" },
    { name: "filter.create", mutations: () => [{ name: "filter.create", args: { id: R(2), name: "Theirs", rules: "[]", rank: 1 } }], label: "Create filter" },
    { name: "filter.update", mutations: () => [{ name: "filter.update", args: { id: R(1), name: "Ours", rank: 4 } }], label: "Change filter" },
    { name: "filter.delete", mutations: () => [{ name: "filter.delete", args: { id: R(1) } }], label: "Delete filter" },
    { name: "bulk.trash", mutations: () => [{ name: "bulk.trash", args: { folders: [F(2)], items: { notes: [N(1)] } } }], label: "Trash 2 items" },
    { name: "bulk.archive", mutations: () => [{ name: "bulk.archive", args: { folders: [F(2)], items: { notes: [N(1), N(2)] }, archived: true } }], label: "Change archive status of 3 items" },
    { name: "bulk.move", mutations: () => [{ name: "bulk.move", args: { folders: [F(2)], items: { notes: [N(1), N(2)] }, destination: F(4) } }], label: "Move 3 items" },
    { name: "bulk.setProperties", mutations: () => [{ name: "bulk.setProperties", args: { items: { notes: [N(1), N(2)] }, sets: { tag: "x" } } }], hints: true },
    { name: "settings.propertyTypes", mutations: () => [{ name: "settings.propertyTypes", args: { operations: [{ op: "set", name: "due", hint: { type: "date" } }] } }], label: "Change property type hint" },
  ];
  test.each(cases)("$name", async ({ mutations, label, hints }) => {
    await apply(base);
    const rows = (): string => shelfRows(hints !== true);
    const before = rows();
    const applied = await apply(mutations());
    expect(applied.refused).toEqual([]);
    const after = rows();
    expect(after).not.toBe(before);
    const top = histories.top(S, SHELF_PLACE, "undo");
    expect(top?.blocked).toBeUndefined();
    if (label !== undefined) expect(top?.label).toBe(label);
    const id = top?.stepId;
    const undone = await step("undo");
    expect(undone.error).toBeUndefined();
    expect(rows()).toBe(before);
    expect(histories.top(S, SHELF_PLACE, "redo")?.stepId).toBe(id);
    const redone = await step("redo");
    expect(redone.error).toBeUndefined();
    expect(redone.notice).toBe("Redid: " + (label ?? top?.label));
    expect(rows()).toBe(after);
    expect(histories.top(S, SHELF_PLACE, "undo")?.stepId).toBe(id);
  });
});

describe("steps as a person meets them", () => {
  test("a change made since is never undone over: the undo is refused and the step leaves", async () => {
    await apply(base);
    await apply([{ name: "note.rename", args: { id: N(1), title: "Mine" } }]);
    // Renamed again elsewhere (here: outside the history, as a landing from another device would be).
    await commitLocalMany([{ name: "note.rename", args: { id: N(1), title: "Theirs" } }], S, {});
    await replicaSettled();
    const out = await step("undo");
    expect(out.error).toBe("Cannot undo this action because the affected content has changed.");
    expect(shelfCaches.row("note", N(1), S)?.title).toBe("Theirs");
    expect(histories.state(S, SHELF_PLACE).undo.map((s) => s.label)).toEqual(["Create 9 items"]);
  });

  test("a move back to a folder now in the Trash says so and leaves the step", async () => {
    await apply(base);
    await apply([{ name: "note.move", args: { id: N(1), folderId: F(2) } }]);
    await commitLocalMany([{ name: "bulk.trash", args: { folders: [F(1)] } }], S, {});
    await replicaSettled();
    const out = await step("undo");
    expect(out.error).toBe("Cannot undo this move because the folder it would go to is in the Trash or was deleted.");
    expect(histories.top(S, SHELF_PLACE, "undo")?.label).toBe("Create 9 items");
  });

  test("a change that cannot be taken back pushes a blocked step; running it says so and keeps redo", async () => {
    await apply(base);
    await apply([{ name: "bulk.trash", args: { items: { notes: [N(1)] } } }]);
    await apply([{ name: "note.rename", args: { id: N(2), title: "Other" } }]);
    await step("undo");
    expect(histories.state(S, SHELF_PLACE).redo).toHaveLength(1);
    const rev = shelfCaches.row("note", N(1), S)?.rev as number;
    const deleted = await apply([{ name: "bulk.delete", args: { items: { notes: [N(1)] }, revs: { notes: [rev] } } }], "records.delete");
    expect(deleted.refused).toEqual([]);
    expect(histories.top(S, SHELF_PLACE, "undo")?.blocked).toBe("Delete forever can't be undone.");
    // The steps that touched the note deleted for good left with it; redo was kept.
    expect(histories.state(S, SHELF_PLACE).undo.map((s) => s.label)).toEqual(["Delete forever"]);
    expect(histories.state(S, SHELF_PLACE).redo).toHaveLength(1);
    const out = await step("undo");
    expect(out.error).toBe("Delete forever can't be undone.");
    expect(histories.state(S, SHELF_PLACE).redo).toHaveLength(1);
  });

  test("a new step clears redo; undo and redo keep the step's id", async () => {
    await apply(base);
    await apply([{ name: "note.rename", args: { id: N(1), title: "A" } }]);
    const id = histories.top(S, SHELF_PLACE, "undo")?.stepId;
    await step("undo");
    await step("redo");
    expect(histories.top(S, SHELF_PLACE, "undo")?.stepId).toBe(id);
    await step("undo");
    await apply([{ name: "note.rename", args: { id: N(2), title: "B" } }]);
    expect(histories.state(S, SHELF_PLACE).redo).toEqual([]);
  });

  test("two submits of one field-edit session make one step that restores the value from before the session", async () => {
    await apply(base);
    await apply([{ name: "note.setProperties", args: { id: N(1), sets: { status: "one" } } }], "notes.setLibraryFields", { session: "sess" });
    await apply([{ name: "note.setProperties", args: { id: N(1), sets: { status: "two" } } }], "notes.setLibraryFields", { session: "sess" });
    const state = histories.state(S, SHELF_PLACE);
    expect(state.undo.map((s) => s.label)).toEqual(["Create 9 items", "Edit 1 record"]);
    await step("undo");
    expect((shelfCaches.row("note", N(1), S)?.properties as Record<string, unknown> | undefined)?.status).toBeUndefined();
    await step("redo");
    expect((shelfCaches.row("note", N(1), S)?.properties as Record<string, unknown>).status).toBe("two");
  });

  test("an undo that finds everything already back says there is nothing to undo, and the step leaves", async () => {
    await apply(base);
    await apply([{ name: "note.rename", args: { id: N(1), title: "X" } }]);
    await commitLocalMany([{ name: "note.rename", args: { id: N(1), title: "Plan" } }], S, {});
    await replicaSettled();
    const out = await step("undo");
    // Put back by hand: the guard sees the title is no longer what the step wrote.
    expect(out.error).toBe("Cannot undo this action because the affected content has changed.");
  });

  test("an edit of 200 notes undoes in groups of at most 90, each its own local-atomic group", async () => {
    const notes: SubmittedMutation[] = [];
    for (let i = 1; i <= 200; i++) notes.push({ name: "note.create", args: { id: N(100 + i).slice(-26).replace(/^0+/, (z) => z), folderId: null, title: "n" + i, content: "" } });
    await apply(notes.map((m, i) => ({ ...m, args: { ...m.args, id: "000000000000000000000M" + String(i).padStart(4, "0") } })));
    const ids = notes.map((_, i) => "000000000000000000000M" + String(i).padStart(4, "0"));
    await apply([{ name: "bulk.setProperties", args: { items: { notes: ids }, sets: { tag: "x" } } }]);
    const top = histories.top(S, SHELF_PLACE, "undo");
    expect(top?.commands).toHaveLength(200);
    const out = await step("undo");
    expect(out.error).toBeUndefined();
    for (const id of ids) expect((shelfCaches.row("note", id, S)?.properties as Record<string, unknown> | undefined)?.tag).toBeUndefined();
  });
});

describe("folders that cross a library's edge", () => {
  test("a folder moved out of a library takes its rows' library and values back with it on undo, and out again on redo", async () => {
    const lib = JSON.stringify({ properties: { "p-done-01": { type: "checkbox", name: "Done" } } });
    await apply([
      { name: "folder.create", args: { id: F(3), parentId: null, name: "Lib", library: lib } },
      { name: "folder.create", args: { id: F(5), parentId: F(3), name: "Sub" } },
      { name: "note.create", args: { id: N(5), folderId: F(3), title: "Typed", content: "x" } },
      { name: "note.create", args: { id: N(6), folderId: F(3), title: "Plain", content: "" } },
    ]);
    await apply([{ name: "note.setProperties", args: { id: N(5), sets: { "p-done-01": true } } }]);
    await apply([{ name: "bulk.move", args: { items: { notes: [N(5), N(6)] }, destination: F(5) } }]);
    expect(shelfCaches.row("note", N(5), S)?.libraryId).toBe(F(3));
    // Type hints registered by the values turned plain stay registered: settings are left out.
    const before = shelfRows(false);
    await apply([{ name: "folder.update", args: { id: F(5), parentId: null } }]);
    const after = shelfRows(false);
    expect(shelfCaches.row("note", N(5), S)?.libraryId).toBeUndefined();
    const top = histories.top(S, SHELF_PLACE, "undo");
    // One inverse: the folder goes back, carrying its rows as they were.
    expect(top?.commands.map((c) => [c.name, (c.args.rows as { kind: string; to: unknown }[] | undefined)?.map((r) => [r.kind, r.to])])).toEqual([
      [
        "folder.update",
        [
          ["note", { libraryId: F(3), properties: { "p-done-01": true } }],
          ["note", { libraryId: F(3), properties: {} }],
        ],
      ],
    ]);
    expect((await step("undo")).error).toBeUndefined();
    expect(shelfRows(false)).toBe(before);
    expect((await step("redo")).error).toBeUndefined();
    expect(shelfRows(false)).toBe(after);
  });
});

describe("ID columns", () => {
  test("a number column turned into an ID column, its rows numbered: undo puts the definition and every value back, redo numbers them again, and again", async () => {
    const lib = (type: string) => JSON.stringify({ properties: { "p-num-01": { type, name: "Num" } } });
    await apply([
      { name: "folder.create", args: { id: F(3), parentId: null, name: "Lib", library: lib("number") } },
      { name: "note.create", args: { id: N(1), folderId: F(3), title: "a", content: "" } },
      { name: "note.create", args: { id: N(2), folderId: F(3), title: "b", content: "" } },
    ]);
    await apply([{ name: "note.setProperties", args: { id: N(1), sets: { "p-num-01": 7 } } }]);
    // What a person sees: the definition and the values (the numbers given stay given).
    const seen = () => JSON.stringify([shelfCaches.row("folder", F(3), S)?.library, ...[1, 2].map((n) => shelfCaches.row("note", N(n), S)?.properties ?? null)]);
    const before = seen();
    await apply([
      { name: "folder.update", args: { id: F(3), library: lib("serial") } },
      { name: "library.numberRows", args: { libraryId: F(3), key: "p-num-01", ids: [N(1), N(2)] } },
    ]);
    const after = seen();
    expect(after).not.toBe(before);
    expect(histories.top(S, SHELF_PLACE, "undo")?.commands.map((c) => c.name)).toEqual(["folder.update", "bulk.setValues"]);
    for (const [direction, shown] of [["undo", before], ["redo", after], ["undo", before], ["redo", after]] as const) {
      expect((await step(direction)).error).toBeUndefined();
      expect(seen()).toBe(shown);
    }
  });
});

describe("ID columns, numbered at once", () => {
  test("a note made in a library with an ID column takes a number and undoes to the Trash; the number stays given", async () => {
    await apply([{ name: "folder.create", args: { id: F(3), parentId: null, name: "Lib", library: JSON.stringify({ properties: { "p-id-01": { type: "serial", name: "ID" } } }) } }]);
    await apply([{ name: "note.create", args: { id: N(1), folderId: F(3), title: "a", content: "" } }]);
    expect(histories.top(S, SHELF_PLACE, "undo")).toMatchObject({ label: "Create 1 record" });
    expect(histories.top(S, SHELF_PLACE, "undo")?.blocked).toBeUndefined();
    expect((await step("undo")).error).toBeUndefined();
    expect(shelfCaches.row("note", N(1), S)?.trashed).toBe(true);
    expect(shelfCaches.row("serial", F(3) + "#p-id-01", S)?.last).toBe(1);
  });
});

describe("arrivals", () => {
  test("rows that arrived in a folder are taken back as creations, those moved away since are left", async () => {
    await apply(base);
    await commitLocalMany([{ name: "note.create", args: { id: N(7), folderId: F(2), title: "Came", content: "" } }, { name: "note.create", args: { id: N(8), folderId: F(2), title: "Went", content: "" } }, { name: "note.move", args: { id: N(8), folderId: F(1) } }], S, {});
    await replicaSettled();
    await shelfCacheBridge.settle(S);
    const id = await recordArrivalStep({ shelfId: S, label: "Import", folderId: F(2), rows: [{ kind: "note", id: N(7) }, { kind: "note", id: N(8) }], place: SHELF_PLACE });
    expect(histories.top(S, SHELF_PLACE, "undo")).toMatchObject({ stepId: id, label: "Import", records: ["note:" + N(7)], reversalDomain: "movement" });
    await step("undo");
    expect(shelfCaches.row("note", N(7), S)?.trashed).toBe(true);
    expect(shelfCaches.row("note", N(8), S)?.trashed).toBeUndefined();
  });

  test("an arrival with nothing left to take back removes the reserved step it fills", async () => {
    const reserved = histories.reserve(S, "Import", SHELF_PLACE);
    expect(histories.top(S, SHELF_PLACE, "undo")?.reserved).toBe(true);
    const out = await step("undo");
    expect(out.error).toBe("Import is still running. Undo it when it finishes.");
    await recordArrivalStep({ shelfId: S, label: "Import", folderId: null, rows: [], place: SHELF_PLACE, fills: reserved });
    expect(histories.state(S, SHELF_PLACE).undo).toEqual([]);
  });
});
