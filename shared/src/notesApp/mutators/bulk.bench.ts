// Bulk changes and burials at the door beside bare mutators writing the same rows through the
// transaction: what reading places, naming, refusing row by row and weighing pages costs over
// the writes themselves. The runs answer from an overlay, so every iteration starts from the
// same shelf.

import { bench, describe } from "vitest";
import { applyEntry } from "../../engine/apply";
import { MemorySource } from "../../engine/memorySource.test-support";
import type { JsonMap, Mutation } from "../../engine/model";
import { runMutations, type App, type Mutator } from "../../engine/run";
import { hashText } from "../../hash";
import { burialApp, buryRoot, BURIER, type BurialCommit } from "../burial";
import { deriveNote, NOTES_KINDS } from "../kinds";
import { notesApp } from "../app";

const OWNER = { uid: "u1", role: "owner" };
const AT = 1_800_000_000_000;
const idOf = (prefix: string, i: number): string => prefix + String(i).padStart(8, "0");

function note(source: MemorySource, id: string, title: string, folderId: string | null): void {
  const words = "words of " + id + "\n";
  source.putRow({ kind: "note", id, values: { deleted: false, title, fileName: title, folderId, createdAt: 1, updatedAt: 1, ...deriveNote({ body: words }) }, mrev: 1, texts: { body: { rev: 1, hash: hashText(words) } } });
  source.putText("note", id, "body", words);
}

function folder(source: MemorySource, id: string, parentId: string | null, extra: JsonMap = {}): void {
  source.putRow({ kind: "folder", id, values: { deleted: false, name: id, fileName: id, parentId, ...extra }, mrev: 1, texts: {} });
}

/** `rows` notes spread over 60 folders four deep, and a destination (holding Idea to Idea 3000 when asked). */
function moveShelf(rows: number, idea: boolean): { source: MemorySource; ids: string[] } {
  const source = new MemorySource(NOTES_KINDS);
  folder(source, "DEST", null);
  const leaves: string[] = [];
  for (let t = 0; t < 15; t++) {
    let parent: string | null = null;
    for (let d = 0; d < 4; d++) {
      const id: string = "F" + t + "-" + d;
      folder(source, id, parent);
      leaves.push(id);
      parent = id;
    }
  }
  const ids: string[] = [];
  for (let i = 0; i < rows; i++) {
    const id = idOf("N", i);
    note(source, id, idea ? "Idea" : "Note " + i, leaves[i % leaves.length] as string);
    ids.push(id);
  }
  if (idea) for (let i = 1; i <= 3_000; i++) note(source, idOf("D", i), i === 1 ? "Idea" : "Idea " + i, "DEST");
  return { source, ids };
}

// The reference: the folder and file name of every row set in one mutation, nothing read or named.
const bareMove: Mutator = (tx, args) => {
  for (const id of args["ids"] as string[]) tx.set("note", id, { folderId: "DEST", fileName: "moved " + id, updatedAt: tx.when.at });
};
const bareApp: App = { kinds: NOTES_KINDS, mutators: { "bare.move": bareMove, "bare.bury": (tx, args) => buryBare(tx, args) } };

async function once(app: App, source: MemorySource, mutation: Mutation, actor = OWNER): Promise<void> {
  const answer = await runMutations(app, source, { device: "bench", mutations: [mutation] }, actor, 10, AT, undefined, false);
  if (answer.entries[0]?.refused !== undefined) throw new Error("refused: " + answer.entries[0].refused);
}

const options = { time: 0, iterations: 5, warmupIterations: 1 };

for (const [label, rows, idea] of [
  ["6,000 distinct titles", 6_000, false],
  ["3,000 distinct titles", 3_000, false],
  ["6,000 titled Idea into a folder holding Idea to Idea 3000", 6_000, true],
] as const) {
  const { source, ids } = moveShelf(rows, idea);
  describe(`bulk.move of ${label} from 60 folders four deep into one folder`, () => {
    bench("bare mutator setting folderId and fileName (reference)", () => once(bareApp, source, { id: "b", name: "bare.move", args: { ids } }), options);
    bench("bulk.move", () => once(notesApp, source, { id: "m", name: "bulk.move", args: { items: { notes: ids }, destination: "DEST" } }), options);
  });
}

/** A trashed branch of 10,000 rows decided for burial: 100 folders of 99 notes under the root. */
function branchShelf(): MemorySource {
  const source = new MemorySource(NOTES_KINDS);
  folder(source, "R", null, { trashed: true, burying: 1 });
  for (let f = 0; f < 100; f++) {
    folder(source, "S" + f, "R");
    for (let n = 0; n < 99; n++) note(source, idOf("B" + f + "-", n), "Note " + n, "S" + f);
  }
  return source;
}

// The reference: the same tombstones and epitaphs written bare, a page of 500 rows a mutation.
function buryBare(tx: Parameters<Mutator>[0], args: JsonMap): void {
  for (const row of args["rows"] as { kind: string; id: string; title: string }[]) {
    const words = tx.getText(row.kind, row.id, "body");
    tx.set(row.kind, row.id, { deleted: true, lastTitle: row.title, title: undefined, fileName: undefined, folderId: undefined, parentId: undefined, name: undefined, updatedAt: tx.when.at });
    if (words !== "") tx.editText(row.kind, row.id, "body", { base: { text: words, hash: hashText(words) }, whole: "" });
    tx.create("epitaph", row.id, { lastTitle: row.title, at: tx.when.at });
  }
}

/** Runs a burial over a door that lands each page in the shelf, so the next page sees it. */
async function buryAtDoor(source: MemorySource, app: App, bare: boolean): Promise<void> {
  const working = source.reordered();
  let seq = 10;
  const land = async (mutation: Mutation, actor: typeof OWNER): Promise<JsonMap> => {
    const answer = await runMutations(app, working, { device: "BURY", mutations: [mutation] }, actor, seq, AT, undefined, false);
    for (const entry of answer.entries) {
      applyEntry(working, entry, NOTES_KINDS);
      seq = entry.seq;
    }
    return (answer.entries[0] ?? {}) as JsonMap;
  };
  if (bare) {
    const rows: { kind: string; id: string; title: string }[] = [];
    for (let f = 0; f < 100; f++) {
      for (let n = 0; n < 99; n++) rows.push({ kind: "note", id: idOf("B" + f + "-", n), title: "Note " + n });
      rows.push({ kind: "folder", id: "S" + f, title: "S" + f });
    }
    rows.push({ kind: "folder", id: "R", title: "R" });
    for (let at = 0; at < rows.length; at += 500) await land({ id: "b" + at, name: "bare.bury", args: { rows: rows.slice(at, at + 500) } }, OWNER);
    return;
  }
  const commit: BurialCommit = async (name, args) => (await land({ id: "BURY." + seq, name, args }, BURIER)) as never;
  await buryRoot("R", working, commit);
}

const branch = branchShelf();
describe("burying a 10,000-row branch at the door", () => {
  bench("bare tombstone and epitaph writes in pages of 500 (reference)", () => buryAtDoor(branch, bareApp, true), options);
  bench("folder.bury pages through buryRoot", () => buryAtDoor(branch, burialApp, false), options);
});
