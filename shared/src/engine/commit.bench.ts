// 1,000 mutations through the door as five requests of 200 (the most a request may carry) over a
// 2,000-row shelf, claimed page by page into the in-memory store, beside the same 1,000 run in
// one `runMutations` over the same rows without landing.

import { bench, describe } from "vitest";
import { noteText } from "../bench/texts.test-support";
import { hashText } from "../hash";
import { commit } from "./commit";
import { MemoryDoor } from "./memoryDoor.test-support";
import type { Mutation, Row } from "./model";
import { runMutations } from "./run";
import { DOOR_TIME, owner, testApp, testKinds } from "./testApp.test-support";

const ROWS = 2_000;
const door = new MemoryDoor(testKinds);
for (let i = 0; i < ROWS; i++) {
  const body = `Note ${i}\n` + noteText(2_000, i);
  const row: Row = {
    kind: "note",
    id: `n${i}`,
    values: { folder: `f${i % 50}`, title: `Note ${i}`, lines: body.split("\n").length, editedAt: 1, editedBy: "u0" },
    mrev: 1,
    texts: { body: { rev: 1, hash: hashText(body) } },
    frev: { folder: 1, title: 1, lines: 1, editedAt: 1, editedBy: 1 },
  };
  door.source.putRow(row);
  door.source.putText("note", row.id, "body", body);
}
door.seq = 1;

let round = 0;
function thousand(): Mutation[] {
  round++;
  const out: Mutation[] = [];
  for (let i = 0; i < 1_000; i++) {
    const id = `n${(i * 37) % ROWS}`;
    if (i % 3 === 0) out.push({ id: `r${round}.${i}`, name: "create", args: { id: `new${round}.${i}`, values: { folder: "f1" }, texts: { body: `New ${i}\nsome words` } } });
    else if (i % 3 === 1) out.push({ id: `r${round}.${i}`, name: "set", args: { id, values: { folder: `f${i % 7}` } } });
    else out.push({ id: `r${round}.${i}`, name: "patch", args: { id, patch: { set: { k: -i } } } });
  }
  return out;
}

describe("1,000 mutations at the door", () => {
  bench(
    "commit: five requests of 200",
    async () => {
      const ms = thousand();
      const device = `dev${round}`;
      for (let n = 1; n <= 5; n++) {
        const request = { device, n, mutations: ms.slice((n - 1) * 200, n * 200) };
        await commit(door, testApp, request, owner, hashText(`${device}:${n}`), () => DOOR_TIME, undefined);
      }
    },
    { time: 3000, warmupTime: 500 },
  );
  bench(
    "runMutations: one run of 1,000, not landed",
    async () => {
      await runMutations(testApp, door.source, { device: "x", mutations: thousand() }, owner, door.seq, DOOR_TIME, undefined, false);
    },
    { time: 3000, warmupTime: 500 },
  );
});
