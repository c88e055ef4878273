import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { applyEntry } from "../../engine/apply";
import { PlainStore, resultOf, type MemorySource } from "../../engine/memorySource.test-support";
import { DOOR_LIMITS, RequestError, type JsonMap, type Mutation } from "../../engine/model";
import { runMutations } from "../../engine/run";
import { NOTES_KINDS } from "../kinds";
import { fixtureApp, folderRow, mutation, noteRow, NotesShelf, OWNER } from "../notesShelf.test-support";

const NOTES = ["n1", "n2", "__proto__", "constructor"];
const FOLDERS = [null, "A", "L", "T", "gone"];
const lib = JSON.stringify({ properties: { "p-st-01": { type: "Text", name: "Status" } } });

const change: fc.Arbitrary<(shelf: NotesShelf) => Mutation> = fc.oneof(
  fc.record({ id: fc.constantFrom(...NOTES), title: fc.constantFrom("Plan", "plan", " x ", ""), folderId: fc.constantFrom(...FOLDERS) }).map((a) => () => mutation("note.create", { ...a, content: "words" })),
  fc.record({ id: fc.constantFrom(...NOTES), title: fc.constantFrom("Plan", "Other", ""), stale: fc.boolean() }).map((a) => (shelf: NotesShelf) => mutation("note.rename", { id: a.id, title: a.title, ...baseOf(shelf, "note", a.id, a.stale) })),
  fc.record({ id: fc.constantFrom(...NOTES), key: fc.constantFrom("Status", "p-st-01", "x"), value: fc.constantFrom("a", 1, null), stale: fc.boolean() }).map(
    (a) => (shelf: NotesShelf) => mutation("note.setProperties", { id: a.id, sets: a.value === null ? {} : { [a.key]: a.value }, deletes: a.value === null ? [a.key] : [], ...baseOf(shelf, "note", a.id, a.stale) }),
  ),
  fc.record({ id: fc.constantFrom(...NOTES), folderId: fc.constantFrom(...FOLDERS), stale: fc.boolean() }).map((a) => (shelf: NotesShelf) => mutation("note.move", { id: a.id, folderId: a.folderId, ...baseOf(shelf, "note", a.id, a.stale) })),
  fc.record({ id: fc.constantFrom("F1", "F2", "A"), name: fc.constantFrom("Trash", "Plan", "Templates"), parentId: fc.constantFrom(...FOLDERS) }).map((a) => () => mutation("folder.create", a)),
  fc.record({ id: fc.constantFrom("A", "F1"), parentId: fc.constantFrom(...FOLDERS), library: fc.constantFrom(undefined, lib) }).map((a) => () => mutation("folder.update", a as JsonMap)),
);

function baseOf(shelf: NotesShelf, kind: string, id: string, stale: boolean): JsonMap {
  const row = shelf.source.row(kind, id);
  if (row === undefined) return {};
  const rev = shelf.rev(kind, id);
  return { baseRev: stale && rev > 1 ? rev - 1 : rev };
}

function copyOf(source: MemorySource): PlainStore {
  const out = new PlainStore();
  for (const [k, r] of source.rows) out.rows.set(k, r);
  for (const [k, t] of source.texts) out.texts.set(k, t);
  return out;
}

describe("record mutators at the door", () => {
  it("entries landed one by one give the door's rows, for mixes of creates, renames, property sets, moves and folder changes", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(change, { minLength: 1, maxLength: 6 }), async (plans) => {
        const shelf = new NotesShelf();
        await shelf.put(folderRow("A"), folderRow("L", { library: lib }), folderRow("T", { trashed: true }), noteRow({ id: "n1", title: "Plan", properties: { Status: "s" } }), noteRow({ id: "n2", folderId: "L", libraryId: "L" }));
        await shelf.door([mutation("note.rename", { id: "n1", title: "Plan again" })]);
        const mutations = plans.map((plan) => plan(shelf));
        let answer;
        try {
          answer = await runMutations(fixtureApp, shelf.source, { device: "dev", mutations, limits: DOOR_LIMITS }, OWNER, shelf.seq, 1_800_000_000_000, undefined, false);
        } catch (e) {
          if (e instanceof RequestError && e.code === "needs_base") return;
          throw e;
        }
        const want = resultOf(shelf.source, answer.overlay).dump();
        const oneByOne = copyOf(shelf.source);
        for (const entry of answer.entries) applyEntry(oneByOne, entry, NOTES_KINDS);
        expect(oneByOne.dump()).toBe(want);
      }),
      { numRuns: 150 },
    );
  });
});
