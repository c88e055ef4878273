// Random sequences of reversible changes and bookmarks, undone all the way back and redone all
// the way forward, over a real notes shelf and a real marks writer: undoing everything gives
// the rows and bookmarks of the start, redoing everything those of the end.

import fc from "fast-check";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { canonicalJson } from "../../../shared/src/canonicalJson";
import { engineOn, MemoryDevice } from "../../../shared/src/engine/device/engine.test-support";
import { PersonMarks, personMarksActor } from "../../../shared/src/marks/personMarks";
import { marksApp } from "../../../shared/src/marksApp/app";
import { createShelfApplication, type ShelfApplication } from "../../app/shelf";
import { captureEffects } from "../../app/shelf/effects";
import { commitLocalMany, configureLocalCommit, replicaSettled, type SubmittedMutation } from "../localCommit";
import { openTestShelf, type TestShelf } from "../localCommit/shelf.test-support";
import { shelfCacheBridge, shelfCaches } from "../shelfCache";
import { attachPersonMarks, configureMarkClock, marksReducer, rankedOwners } from "../marks";
import { histories, runStep, SHELF_PLACE } from "./index";

const F = ["0000000000000000000000F001", "0000000000000000000000F002"];
const N = ["0000000000000000000000N001", "0000000000000000000000N002", "0000000000000000000000N003"];
const NOT_COMPARED = new Set(["rev", "updatedAt", "contentUpdatedAt", "contentUpdatedBy", "createdAt", "createdBy", "trashToken", "trashStamp", "fileName", "preview", "size", "wordCount"]);

type Op =
  | { t: "rename"; note: number; title: string }
  | { t: "props"; note: number; value: string | null }
  | { t: "move"; note: number; folder: number | null }
  | { t: "trash"; note: number }
  | { t: "restore"; note: number }
  | { t: "archive"; note: number; archived: boolean }
  | { t: "folder"; folder: number; name: string }
  | { t: "bookmark"; note: number; on: boolean };

const op: fc.Arbitrary<Op> = fc.oneof(
  fc.record({ t: fc.constant("rename" as const), note: fc.nat(2), title: fc.constantFrom("A", "B", "C") }),
  fc.record({ t: fc.constant("props" as const), note: fc.nat(2), value: fc.constantFrom("x", "y", null) }),
  fc.record({ t: fc.constant("move" as const), note: fc.nat(2), folder: fc.constantFrom(0, 1, null) }),
  fc.record({ t: fc.constant("trash" as const), note: fc.nat(2) }),
  fc.record({ t: fc.constant("restore" as const), note: fc.nat(2) }),
  fc.record({ t: fc.constant("archive" as const), note: fc.nat(2), archived: fc.boolean() }),
  fc.record({ t: fc.constant("folder" as const), folder: fc.nat(1), name: fc.constantFrom("P", "Q") }),
  fc.record({ t: fc.constant("bookmark" as const), note: fc.nat(2), on: fc.boolean() }),
);

function mutationOf(o: Exclude<Op, { t: "bookmark" }>): SubmittedMutation {
  switch (o.t) {
    case "rename":
      return { name: "note.rename", args: { id: N[o.note] as string, title: o.title } };
    case "props":
      return { name: "note.setProperties", args: o.value === null ? { id: N[o.note] as string, deletes: ["tag"] } : { id: N[o.note] as string, sets: { tag: o.value } } };
    case "move":
      return { name: "note.move", args: { id: N[o.note] as string, folderId: o.folder === null ? null : (F[o.folder] as string) } };
    case "trash":
      return { name: "bulk.trash", args: { items: { notes: [N[o.note] as string] } } };
    case "restore":
      return { name: "bulk.restore", args: { items: { notes: [N[o.note] as string] } } };
    case "archive":
      return { name: "bulk.archive", args: { items: { notes: [N[o.note] as string] }, archived: o.archived } };
    case "folder":
      return { name: "folder.update", args: { id: F[o.folder] as string, name: o.name } };
  }
}

let n = 0;
let shelf: TestShelf;
let S: string;
let app: ShelfApplication;
let marks: PersonMarks;
let detach: () => void;

beforeEach(() => configureLocalCommit({}));
afterEach(() => {
  detach?.();
  marks?.stop();
  shelf?.detach();
});

async function fresh(): Promise<void> {
  detach?.();
  marks?.stop();
  shelf?.detach();
  histories.reset();
  S = "HP" + ++n;
  shelf = await openTestShelf(S);
  await commitLocalMany(
    [
      ...F.map((id, i) => ({ name: "folder.create", args: { id, parentId: null, name: "F" + i } })),
      ...N.map((id, i) => ({ name: "note.create", args: { id, folderId: F[0] as string, title: "n" + i, content: "" } })),
    ],
    S,
  );
  await shelfCacheBridge.settle(S);
  const actor = personMarksActor("u1");
  const engine = (await engineOn(new MemoryDevice(), "USER#u1", marksApp, { actor })).engine;
  marks = new PersonMarks(engine, actor, { reducer: marksReducer(rankedOwners) });
  await marks.start();
  detach = attachPersonMarks("u1", marks);
  // Marks dated ahead of the memory device's clock keep their own times: the device dates a mark
  // with its transaction's time when that is later, and two marks of one key in one of its
  // milliseconds would tie.
  let tick = 0;
  configureMarkClock({ now: () => 1_900_000_000_000 + ++tick * 10 });
  app = createShelfApplication(S);
}

async function settle(): Promise<void> {
  await replicaSettled();
  await shelfCacheBridge.settle(S);
  await marks.idle();
}

/** The shelf's rows (type hints left out: they stay registered) and its bookmarks. */
function snapshot(): string {
  const rows: Record<string, unknown> = {};
  for (const kind of ["note", "folder"]) {
    for (const row of shelfCaches.live(kind, S)) {
      const r: Record<string, unknown> = {};
      for (const k of Object.keys(row)) if (!NOT_COMPARED.has(k)) r[k] = row[k];
      rows[kind + ":" + String(row.id)] = r;
    }
  }
  const bookmarks = (app.query("bookmarks.list").bookmarks as { id: string }[]).map((b) => b.id).sort();
  return canonicalJson({ rows, bookmarks });
}

async function runAll(direction: "undo" | "redo"): Promise<void> {
  for (let i = 0; i < 100; i++) {
    if (histories.top(S, SHELF_PLACE, direction) === undefined) return;
    await runStep(S, SHELF_PLACE, direction);
    await settle();
    expect(histories.state(S, SHELF_PLACE).error).toBeUndefined();
  }
}

describe("undo all, redo all", () => {
  test("random reversible changes and bookmarks go back to the start and forward to the end", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(op, { minLength: 1, maxLength: 8 }), async (ops) => {
        await fresh();
        const start = snapshot();
        for (const o of ops) {
          if (o.t === "bookmark") await app.execute("bookmarks.set", { subjects: [{ kind: "note", id: N[o.note] }], bookmarked: o.on });
          else {
            const application = { operation: { operationId: "op" + Math.random(), command: "test.change", scope: { accountId: "u1", shelfId: S, generation: 0 } }, captureEffects };
            await commitLocalMany([mutationOf(o)], S, { workspace: true, application });
          }
          await settle();
        }
        const end = snapshot();
        await runAll("undo");
        expect(snapshot()).toBe(start);
        await runAll("redo");
        expect(snapshot()).toBe(end);
      }),
      { numRuns: 40 },
    );
  }, 120_000);

  test("with another writer renaming meanwhile, every undo applies or says why, and what the other wrote after a step survives its undo", async () => {
    const TEXTS = new Set(["Cannot undo this action because the affected content has changed.", "Cannot undo this move because the folder it would go to is in the Trash or was deleted.", "Cannot undo this action. The folder its items would come back to is in the Trash or was deleted."]);
    const step = fc.oneof(op.map((o) => ({ by: "A" as const, o })), fc.record({ by: fc.constant("B" as const), note: fc.nat(2), title: fc.constantFrom("B1", "B2") }));
    await fc.assert(
      fc.asyncProperty(fc.array(step, { minLength: 1, maxLength: 10 }), async (steps) => {
        await fresh();
        const lastTitle = new Map<number, "A" | "B">();
        for (const s of steps) {
          if (s.by === "B") {
            await commitLocalMany([{ name: "note.rename", args: { id: N[s.note] as string, title: s.title } }], S, {});
            lastTitle.set(s.note, "B");
          } else if (s.o.t === "bookmark") await app.execute("bookmarks.set", { subjects: [{ kind: "note", id: N[s.o.note] }], bookmarked: s.o.on });
          else {
            const application = { operation: { operationId: "op" + Math.random(), command: "test.change", scope: { accountId: "u1", shelfId: S, generation: 0 } }, captureEffects };
            const out = await commitLocalMany([mutationOf(s.o)], S, { workspace: true, application });
            if (s.o.t === "rename" && out.applied.length > 0) lastTitle.set(s.o.note, "A");
          }
          await settle();
        }
        const bTitles = N.map((id) => shelfCaches.row("note", id, S)?.title);
        for (let i = 0; i < 100 && histories.top(S, SHELF_PLACE, "undo") !== undefined; i++) {
          await runStep(S, SHELF_PLACE, "undo");
          await settle();
          const error = histories.state(S, SHELF_PLACE).error;
          if (error !== undefined) expect(TEXTS.has(error), error).toBe(true);
        }
        N.forEach((id, i) => {
          const title = shelfCaches.row("note", id, S)?.title as string;
          expect(["A", "B", "C"]).not.toContain(title);
          if (lastTitle.get(i) === "B") expect(title).toBe(bTitles[i]);
        });
      }),
      { numRuns: 40 },
    );
  }, 120_000);
});
