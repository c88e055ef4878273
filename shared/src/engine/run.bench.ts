// A thousand small mutations at the door over a 10,000-row shelf, their entries landed on a
// replica, beside the floor: putting the same resulting rows and words into plain maps.

import { bench, describe } from "vitest";
import { noteText } from "../bench/texts.test-support";
import { hashText } from "../hash";
import { applyEntry } from "./apply";
import { MemorySource, PlainStore } from "./memorySource.test-support";
import { DOOR_LIMITS, type Mutation, type Row } from "./model";
import { runMutations } from "./run";
import { DOOR_TIME, owner, testApp, testKinds } from "./testApp.test-support";

const ROWS = 10_000;
const source = new MemorySource(testKinds);
const bodies: string[] = [];
for (let i = 0; i < ROWS; i++) {
  const body = `Note ${i}\n` + noteText(2_000, i);
  bodies.push(body);
  const row: Row = {
    kind: "note",
    id: `n${i}`,
    values: { folder: `f${i % 50}`, title: `Note ${i}`, lines: body.split("\n").length, editedAt: 1, editedBy: "u0", props: { k: i } },
    mrev: 1,
    texts: { body: { rev: 1, hash: hashText(body) } },
    frev: { folder: 1, title: 1, lines: 1, editedAt: 1, editedBy: 1, "props.k": 1 },
  };
  source.putRow(row);
  source.putText("note", row.id, "body", body);
}

const mutations: Mutation[] = [];
for (let i = 0; i < 1_000; i++) {
  const id = `n${(i * 37) % ROWS}`;
  const words = bodies[(i * 37) % ROWS] as string;
  switch (i % 4) {
    case 0:
      mutations.push({ id: `d.${i}`, name: "create", args: { id: `new${i}`, values: { folder: "f1" }, texts: { body: `New ${i}\nsome words` } } });
      break;
    case 1:
      mutations.push({ id: `d.${i}`, name: "set", args: { id, values: { folder: `f${i % 7}` } }, base: { rev: 1 } });
      break;
    case 2:
      mutations.push({ id: `d.${i}`, name: "patch", args: { id, patch: { set: { k: -i, [`x${i}`]: true } } } });
      break;
    default:
      mutations.push({
        id: `d.${i}`,
        name: "$text",
        args: { kind: "note", id, field: "body", change: { base: { rev: 1, hash: hashText(words) }, edits: [[words.length >> 1, "", " typed"]] } },
      });
  }
}

/** A replica that starts as the source: its own writes over the source's rows, made in no time. */
class Replica extends PlainStore {
  override row(kind: string, id: string): Row | undefined {
    return super.row(kind, id) ?? source.row(kind, id);
  }
  override text(kind: string, id: string, field: string): string | undefined {
    return super.text(kind, id, field) ?? source.text(kind, id, field);
  }
}
const once = { time: 0, iterations: 10, warmupIterations: 2 };

describe("1,000 small mutations over 10,000 rows", () => {
  bench(
    "runMutations at the door, entries landed on a replica",
    async () => {
      const { entries } = await runMutations(testApp, source, { device: "d", mutations, limits: DOOR_LIMITS }, owner, 1, DOOR_TIME, undefined, false);
      const replica = new Replica();
      for (const entry of entries) applyEntry(replica, entry, testKinds);
    },
    once,
  );

  // The floor: the rows and words the run leaves, put into plain maps.
  let results: [string, Row | null][] = [];
  let words: [string, string][] = [];
  bench(
    "floor: the same resulting rows into a plain Map",
    () => {
      const rows = new Map<string, Row>();
      const texts = new Map<string, string>();
      for (const [key, row] of results) if (row !== null) rows.set(key, row);
      for (const [key, text] of words) texts.set(key, text);
    },
    {
      ...once,
      setup: async () => {
        const { overlay } = await runMutations(testApp, source, { device: "d", mutations, limits: DOOR_LIMITS }, owner, 1, DOOR_TIME, undefined, false);
        results = [...overlay.rows.entries()];
        words = [...overlay.texts.entries()];
      },
    },
  );
});
