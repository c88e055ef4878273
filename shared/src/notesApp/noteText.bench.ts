// 1,000 body saves at the door over a 10,000-row shelf, beside a bare mutator that writes the
// same rows through the transaction (the words, and the property sets as one patch): what the
// notes app's frame costs over the engine's own write. Three shelves: plain notes saved fresh,
// plain notes saved from an older base (a three-way merge), and notes of a 50-column library
// with a mirrored relation and an ID column, saved with property sets.

import { bench, describe } from "vitest";
import { hashText } from "../hash";
import { MemorySource } from "../engine/memorySource.test-support";
import type { JsonMap, Mutation, Row } from "../engine/model";
import { runMutations, type App, type Mutator } from "../engine/run";
import { TEXT_MUTATION } from "../engine/text";
import { relationLinksForIds } from "../library/relations";
import { notesApp } from "./app";
import { deriveNote, NOTES_KINDS } from "./kinds";

const ROWS = 10_000;
const SAVES = 1_000;
const PER_REQUEST = 200;
const OWNER = { uid: "u1", role: "owner" };

const idOf = (i: number): string => "0000000000000000000" + String(i).padStart(7, "0");

const columns: JsonMap = {
  "p-id-01": { type: "serial", name: "ID" },
  "p-rel-01": { type: "relation", name: "Linked", relation: { libraryId: "L", mirrorKey: "p-back-01", multi: true } },
  "p-back-01": { type: "relation", name: "Back", relation: { libraryId: "L", mirrorKey: "p-rel-01", multi: true } },
};
for (let c = 0; c < 47; c++) columns["p-c" + String(c).padStart(2, "0") + "-01"] = { type: "text", name: "Column " + c };
const LIBRARY = JSON.stringify({ properties: columns });

function paragraphs(i: number, edit: string): string {
  return `# Note ${i}\n\nfirst paragraph of note ${i}${edit}\n\nmiddle words\n\nlast paragraph of note ${i}\n`;
}

/** A shelf of 10,000 notes whose bodies changed once at seq 2 (the first words kept in the past). */
function shelf(inLibrary: boolean): MemorySource {
  const source = new MemorySource(NOTES_KINDS);
  if (inLibrary) {
    source.putRow({ kind: "folder", id: "L", values: { deleted: false, name: "L", fileName: "L", parentId: null, library: LIBRARY }, mrev: 1, texts: {} });
    source.putRow({ kind: "serial", id: "L#p-id-01", values: { last: ROWS }, mrev: 1, texts: {} });
  }
  for (let i = 0; i < ROWS; i++) {
    const id = idOf(i);
    const values: JsonMap = { deleted: false, title: `Note ${i}`, fileName: `Note ${i}`, folderId: inLibrary ? "L" : null, createdAt: 1, updatedAt: 1 };
    if (inLibrary) {
      const properties: JsonMap = { "p-id-01": i + 1, "p-c00-01": "x" };
      if (i % 2 === 0) properties["p-rel-01"] = relationLinksForIds([idOf(i + 1)]);
      else properties["p-back-01"] = relationLinksForIds([idOf(i - 1)]);
      values["libraryId"] = "L";
      values["properties"] = properties;
      values["serials"] = { "L#p-id-01": i + 1 };
    }
    const first = paragraphs(i, "");
    const second = paragraphs(i, " (edited)");
    const row = (words: string, rev: number): Row => ({ kind: "note", id, values: { ...values, ...deriveNote({ body: words }) }, mrev: 1, texts: { body: { rev, hash: hashText(words) } } });
    source.putRow(row(first, 1));
    source.putText("note", id, "body", first);
    source.putRow(row(second, 2));
    source.putText("note", id, "body", second);
  }
  return source;
}

type Kind = "fresh" | "stale" | "library";

function saves(kind: Kind): Mutation[][] {
  const out: Mutation[][] = [];
  for (let r = 0; r < SAVES / PER_REQUEST; r++) {
    const request: Mutation[] = [];
    for (let k = 0; k < PER_REQUEST; k++) {
      const i = (r * PER_REQUEST + k) * 7 % ROWS;
      const id = idOf(i);
      const stale = kind === "stale";
      const words = paragraphs(i, stale ? "" : " (edited)");
      const at = words.indexOf("last paragraph");
      const args: JsonMap = { kind: "note", field: "body", id, baseRev: stale ? 1 : 2, change: { base: { rev: stale ? 1 : 2, hash: hashText(words) }, edits: [[at, "last", "LAST"]] } };
      if (kind === "library") args["sets"] = { "p-c01-01": "set " + k, "p-rel-01": relationLinksForIds([idOf((i + 3) % ROWS)]) };
      request.push({ id: `b.${kind}.${r}.${k}`, name: TEXT_MUTATION, args });
    }
    out.push(request);
  }
  return out;
}

// The reference: the same rows written by a bare mutator, the words as a text change and the
// property sets as one patch, without the frame, the check or the landing's extras.
const bare: Mutator = (tx, args) => {
  tx.editText("note", args["id"] as string, "body", args["change"] as never);
  if (args["sets"] !== undefined) tx.patch("note", args["id"] as string, "properties", { set: args["sets"] as JsonMap }, { base: args["baseRev"] as number });
};
const bareApp: App = { kinds: NOTES_KINDS, mutators: { [TEXT_MUTATION]: bare } };

async function door(app: App, source: MemorySource, requests: Mutation[][]): Promise<void> {
  for (const mutations of requests) {
    const answer = await runMutations(app, source, { device: "bench", mutations }, OWNER, 10, 1_800_000_000_000, undefined, false);
    if (answer.entries.some((e) => e.refused !== undefined)) throw new Error("a save was refused: " + answer.entries.find((e) => e.refused)?.refused);
  }
}

const plain = shelf(false);
const library = shelf(true);
const options = { time: 0, iterations: 5, warmupIterations: 1 };

for (const kind of ["fresh", "stale", "library"] as const) {
  const source = kind === "library" ? library : plain;
  const requests = saves(kind);
  describe(`1,000 $text saves at the door over 10,000 rows: ${kind}`, () => {
    bench("bare mutator through Tx (reference)", () => door(bareApp, source, requests), options);
    bench("notes app $text", () => door(notesApp, source, requests), options);
  });
}
