// Undo and redo over a real device engine running the notes app, bound to the shelf cache: every
// reversible change is applied through the local commit with the workspace history on, undone
// (rows equal those before) and redone (rows equal those after).

import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { canonicalJson } from "../../../shared/src/canonicalJson";
import { captureEffects } from "../../app/shelf/effects";
import { commitLocalMany, configureLocalCommit, replicaSettled, type SubmittedMutation } from "../localCommit";
import { openTestShelf, type TestShelf } from "../localCommit/shelf.test-support";
import { shelfCacheBridge, shelfCaches } from "../shelfCache";
import { histories, runStep, SHELF_PLACE } from "./index";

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
