// 1,000 mixed record changes at the door over a 10,000-row shelf (note creates, renames, moves
// and property sets), beside bare mutators that write the same fields through the transaction:
// what the record mutators' frame (base reads, naming, fitting, landing) costs over the write.
// Paired turns of each (see `pairedTurns`) are printed before tinybench's rows.

import { bench, describe } from "vitest";
import { pairedTurnCount, pairedTurns } from "../../bench/paired.test-support";
import { hashText } from "../../hash";
import { MemorySource } from "../../engine/memorySource.test-support";
import type { JsonMap, Mutation } from "../../engine/model";
import { runMutations, type App, type Mutator } from "../../engine/run";
import { notesApp } from "../app";
import { deriveNote, NOTES_KINDS } from "../kinds";

const ROWS = 10_000;
const CHANGES = 1_000;
const PER_REQUEST = 200;
const OWNER = { uid: "u1", role: "owner" };
const idOf = (i: number): string => "0000000000000000000" + String(i).padStart(7, "0");

function shelf(): MemorySource {
  const source = new MemorySource(NOTES_KINDS);
  for (const f of ["A", "B"]) source.putRow({ kind: "folder", id: f, values: { deleted: false, name: f, fileName: f, parentId: null }, mrev: 1, texts: {} });
  for (let i = 0; i < ROWS; i++) {
    const words = `note ${i}\n`;
    source.putRow({ kind: "note", id: idOf(i), values: { deleted: false, title: `Note ${i}`, fileName: `Note ${i}`, folderId: i % 2 === 0 ? "A" : "B", createdAt: 1, updatedAt: 1, properties: { x: 1 }, ...deriveNote({ body: words }) }, mrev: 1, texts: { body: { rev: 1, hash: hashText(words) } } });
    source.putText("note", idOf(i), "body", words);
  }
  return source;
}

function changes(run: number): Mutation[][] {
  const out: Mutation[][] = [];
  for (let r = 0; r < CHANGES / PER_REQUEST; r++) {
    const request: Mutation[] = [];
    for (let k = 0; k < PER_REQUEST; k++) {
      const n = r * PER_REQUEST + k;
      const id = idOf((n * 7) % ROWS);
      const mid = `r.${run}.${n}`;
      switch (n % 4) {
        case 0:
          request.push({ id: mid, name: "note.create", args: { id: "0000000000000" + String(run).padStart(6, "0") + String(n).padStart(7, "0"), title: "Made " + n, folderId: "A", content: "words\n" } });
          break;
        case 1:
          request.push({ id: mid, name: "note.rename", args: { id, title: `Renamed ${run} ${n}` } });
          break;
        case 2:
          request.push({ id: mid, name: "note.move", args: { id, folderId: run % 2 === 0 ? "A" : "B" } });
          break;
        default:
          request.push({ id: mid, name: "note.setProperties", args: { id, sets: { x: run * 10_000 + n } } });
      }
    }
    out.push(request);
  }
  return out;
}

// The reference: the same fields written through the transaction, without base reads, naming or landing.
const bareMutators: Record<string, Mutator> = {
  "note.create": (tx, args) => {
    tx.create("note", args["id"] as string, { deleted: false, title: args["title"], fileName: args["title"], folderId: args["folderId"], createdAt: tx.when.at, updatedAt: tx.when.at }, { body: args["content"] as string });
  },
  "note.rename": (tx, args) => tx.set("note", args["id"] as string, { title: args["title"], fileName: args["title"], updatedAt: tx.when.at }),
  "note.move": (tx, args) => tx.set("note", args["id"] as string, { folderId: args["folderId"], updatedAt: tx.when.at }),
  "note.setProperties": (tx, args) => tx.patch("note", args["id"] as string, "properties", { set: args["sets"] as JsonMap }),
};
const bareApp: App = { kinds: NOTES_KINDS, mutators: bareMutators };

async function door(app: App, source: MemorySource, requests: Mutation[][]): Promise<void> {
  let seq = 10;
  for (const mutations of requests) {
    const answer = await runMutations(app, source, { device: "bench", mutations }, OWNER, seq, 1_800_000_000_000, undefined, false);
    seq += mutations.length;
    if (answer.entries.some((e) => e.refused !== undefined)) throw new Error("a change was refused: " + answer.entries.find((e) => e.refused)?.refused);
  }
}

const source = shelf();
const options = { time: 0, iterations: 5, warmupIterations: 1 };
const PAIRED = pairedTurnCount(8);
// Each call makes notes of its own: run 0's first id would be row 0's.
let run = 1;
const mixedBare = (): Promise<void> => door(bareApp, source, changes(run++));
const mixedNotes = (): Promise<void> => door(notesApp, source, changes(run++));

await pairedTurns("1,000 mixed record changes at the door over 10,000 rows, record mutators beside bare ones", mixedNotes, mixedBare, PAIRED);

describe("1,000 mixed record changes at the door over 10,000 rows", () => {
  bench("bare mutators through Tx (reference)", mixedBare, options);
  bench("notes app record mutators", mixedNotes, options);
});

// A definition of 200 columns (50 of them selects whose options carry ids) given to a plain folder
// of 2,000 notes: every note's plain properties re-typed onto the columns in the same entry.
const COLUMNS = 200;
const SELECTS = 50;
const NOTES_IN_FOLDER = 2_000;

function definitionOf(): string {
  const properties: JsonMap = {};
  for (let c = 0; c < COLUMNS; c++) {
    const select = c < SELECTS;
    properties[`p-col${c}-01`] = select ? { type: "select", name: `Col ${c}`, options: ["one", "two", "three", "four"] } : { type: "text", name: `Col ${c}` };
  }
  return JSON.stringify({ properties });
}

function folderShelf(): MemorySource {
  const out = new MemorySource(NOTES_KINDS);
  out.putRow({ kind: "folder", id: "LIB", values: { deleted: false, name: "LIB", fileName: "LIB", parentId: null }, mrev: 1, texts: {} });
  for (let i = 0; i < NOTES_IN_FOLDER; i++) {
    const words = `note ${i}\n`;
    const properties: JsonMap = {};
    for (let c = 0; c < 20; c++) properties[`Col ${(i + c * 7) % COLUMNS}`] = (i + c * 7) % COLUMNS < SELECTS ? ["one", "two", "three", "four"][c % 4] : `value ${c}`;
    out.putRow({ kind: "note", id: idOf(i), values: { deleted: false, title: `Note ${i}`, fileName: `Note ${i}`, folderId: "LIB", createdAt: 1, updatedAt: 1, properties, ...deriveNote({ body: words }) }, mrev: 1, texts: { body: { rev: 1, hash: hashText(words) } } });
    out.putText("note", idOf(i), "body", words);
  }
  return out;
}

const definitionSource = folderShelf();
const definitionChange: Mutation = { id: "def", name: "folder.update", args: { id: "LIB", library: definitionOf() } };
// The converted properties the real change writes, computed once: the reference writes them bare.
const converted = await (async () => {
  const answer = await runMutations(notesApp, definitionSource, { device: "bench", mutations: [definitionChange] }, OWNER, 10, 1_800_000_000_000, undefined, false);
  const folder = answer.overlay.rows.get("folder\0LIB");
  const notes: [string, JsonMap][] = [];
  for (let i = 0; i < NOTES_IN_FOLDER; i++) notes.push([idOf(i), (answer.overlay.rows.get("note\0" + idOf(i))?.values["properties"] ?? {}) as JsonMap]);
  return { library: folder?.values["library"], notes };
})();
const bareDefinition: App = {
  kinds: NOTES_KINDS,
  mutators: {
    "folder.update": (tx) => {
      tx.set("folder", "LIB", { library: converted.library, updatedAt: tx.when.at });
      for (const [id, properties] of converted.notes) tx.set("note", id, { libraryId: "LIB", properties, updatedAt: tx.when.at });
    },
  },
};

const definitionBare = (): Promise<void> => door(bareDefinition, definitionSource, [[definitionChange]]);
const definitionNotes = (): Promise<void> => door(notesApp, definitionSource, [[definitionChange]]);

await pairedTurns("a definition of 200 columns given to a folder of 2,000 notes, folder.update beside bare writes", definitionNotes, definitionBare, PAIRED);

describe("a definition of 200 columns (50 selects with option ids) given to a folder of 2,000 notes", () => {
  bench("bare writes of the converted properties (reference)", definitionBare, options);
  bench("folder.update", definitionNotes, options);
});
