// The live view over a 10,000-row shelf in 50 folders with 200 pending changes, a tenth of
// which read a folder's rows by index key: one acked change reworked, and one new change
// applied, each beside a replay of the same state.

import { bench, describe } from "vitest";
import { pairedTurnCount, pairedTurns } from "../bench/paired.test-support";
import { hashText } from "../hash";
import { Live, type Acked, type Step } from "./live";
import { rowKey, textKey, type Row } from "./model";
import { DOOR_TIME, owner, testApp } from "./testApp.test-support";

const acked: Acked = { rows: new Map(), texts: new Map() };
for (let i = 0; i < 10_000; i++) {
  const body = `Note ${i}\nwords of note ${i}`;
  const row: Row = {
    kind: "note",
    id: `n${i}`,
    values: { folder: `f${i % 50}`, title: `Note ${i}`, lines: 2, editedAt: 1, editedBy: "u0" },
    mrev: 1,
    texts: { body: { rev: 1, hash: hashText(body) } },
    frev: { folder: 1, title: 1, lines: 1, editedAt: 1, editedBy: 1 },
  };
  acked.rows.set(rowKey("note", row.id), row);
  acked.texts.set(textKey("note", row.id, "body"), body);
}

const steps: Step[] = [];
for (let k = 1; k <= 200; k++) {
  const mutation =
    k % 10 === 0
      ? { id: `d.${k}`, name: "do", args: { steps: [{ op: "find", key: `f${(k / 10) % 10}` }] } }
      : { id: `d.${k}`, name: "set", args: { id: `n${(k * 37) % 10_000}`, values: { n: k } } };
  steps.push({ mutation, at: DOOR_TIME, k });
}

const live = await Live.replay(testApp, acked, steps, "d", owner);
// A note of folder f7 moves into f1, which two pending changes list (k 10 and 110).
const movedKey = rowKey("note", "n7");
const moved = acked.rows.get(movedKey) as Row;
const into: Row = { ...moved, values: { ...moved.values, folder: "f1" }, mrev: 2 };
let next = 201;
// Enough samples that a loaded machine's pauses average out of the mean the summary compares.
// Both sides are warmed with about the same number of unit runs: the replay's two warm-up
// rounds run 400 units, and a rework here reruns two, so it gets 200 warm-up rounds; with 20 it
// was measured while its code was still being compiled.
const once = { time: 0, iterations: 400, warmupIterations: 200 };

async function reworkMove(): Promise<void> {
  acked.rows.set(movedKey, into);
  live.begin();
  const undo = await live.rework(steps, { rows: new Map([[movedKey, moved]]) }, "d", owner);
  live.changes(new Map([[movedKey, { row: moved }]]));
  undo();
  acked.rows.set(movedKey, moved);
}

// Paired turns (see `pairedTurns`), printed before tinybench's rows: fifty reworks of (a) beside
// one replay, so a ratio under 1 is a rework more than fifty times faster than a replay. On a
// loaded machine a rework's mean in the rows below swings with the few iterations a pause lands
// in; a turn's median does not.
const REWORKS = 50;
const reworks = async (): Promise<void> => {
  for (let i = 0; i < REWORKS; i++) await reworkMove();
};
await pairedTurns(`live view: ${REWORKS} reworks of (a) beside one Live.replay`, reworks, () => Live.replay(testApp, acked, steps, "d", owner), pairedTurnCount(20), 4);

describe("the live view over 10,000 rows and 200 pending changes", () => {
  bench(
    "(a) an acked move into a listed folder: rework, then changes (undo included)",
    reworkMove,
    once,
  );

  bench(
    "(b) one new pending change: apply (its removal included)",
    async () => {
      const k = next++;
      await live.apply({ mutation: { id: `d.${k}`, name: "set", args: { id: "n123", values: { n: k } } }, at: DOOR_TIME, k }, "d", owner, true);
      const unit = live.units.get(k);
      if (unit !== undefined) live.remove(unit);
    },
    once,
  );

  bench(
    "Live.replay of the same state",
    async () => {
      await Live.replay(testApp, acked, steps, "d", owner);
    },
    { time: 0, iterations: 15, warmupIterations: 2 },
  );
});
