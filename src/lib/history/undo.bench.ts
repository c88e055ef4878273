// Undoing a move of 6,000 notes beside the move itself, paired in each turn on one IndexedDB
// disk (fake-indexeddb): the move through the local commit with the workspace history on, then
// the undo of the step it pushed; and the reversal's build alone over the move's writes. Each
// turn's phases are timed apart and their medians printed after the run.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { writeFileSync } from "node:fs";
import { bench, describe } from "vitest";
import { MemoryDevice } from "../../../shared/src/engine/disk/memory";
import { captureEffects } from "../../app/shelf/effects";
import { IdbDisks } from "../engine/idb/idbDisks";
import { commitLocalMany, replicaSettled, type AppliedChange } from "../localCommit";
import { openTestShelf, type TestShelf } from "../localCommit/shelf.test-support";
import { shelfCacheBridge } from "../shelfCache";
import { buildReversal, histories, runStep, SHELF_PLACE } from "./index";

const NOTES = 6_000;
const A = "0000000000000000000000F001";
const B = "0000000000000000000000F002";
const ids = Array.from({ length: NOTES }, (_, i) => "00000000000000000000N" + String(i).padStart(5, "0"));
const times = { move: [] as number[], undo: [] as number[], build: [] as number[] };
let shelf: TestShelf | undefined;
let S = "";

async function fresh(): Promise<void> {
  S = "UB" + Date.now();
  const device = new MemoryDevice();
  const disk = await new IdbDisks({ factory: new IDBFactory(), channel: undefined, now: () => device.now() }).open(S);
  shelf = await openTestShelf(S, { device, disk });
  await shelf.engine.mutate("folder.create", { id: A, parentId: null, name: "A" });
  await shelf.engine.mutate("folder.create", { id: B, parentId: null, name: "B" });
  for (const id of ids) await shelf.engine.mutate("note.create", { id, folderId: A, title: id, content: "" });
  await shelfCacheBridge.refresh(S);
  await shelfCacheBridge.settle(S);
}

/** Writes the turns so far (the bench reporter keeps the console to itself): a file beside the build. */
function report(): void {
  const m = median(times.move);
  const u = median(times.undo);
  const line = `[bench] turns ${times.move.length}: move ${m.toFixed(0)} ms, undo ${u.toFixed(0)} ms (${(u / m).toFixed(2)}× the move), reversal build alone ${median(times.build).toFixed(1)} ms; move ${times.move.map((t) => t.toFixed(0)).join(", ")}; undo ${times.undo.map((t) => t.toFixed(0)).join(", ")}\n`;
  writeFileSync(process.env.TG_BENCH_OUT ?? "build/bench-undo.txt", line);
}

const median = (xs: number[]): number => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? NaN;

describe("undo of a 6,000-note move", () => {
  bench(
    "move 6,000 notes, then undo it (paired)",
    async () => {
      const application = { operation: { operationId: "op" + Math.random(), command: "records.move", scope: { accountId: "u1", shelfId: S, generation: 0 } }, captureEffects };
      const t0 = performance.now();
      const moved = await commitLocalMany([{ name: "bulk.move", args: { items: { notes: ids }, destination: B } }], S, { workspace: true, application });
      await replicaSettled();
      const t1 = performance.now();
      if (moved.applied.length !== 1) throw new Error("the move answered " + JSON.stringify(moved.refused));
      const out = await runStep(S, SHELF_PLACE, "undo");
      await replicaSettled();
      const t2 = performance.now();
      if (!out.ran || histories.state(S, SHELF_PLACE).error !== undefined) throw new Error("the undo said " + String(histories.state(S, SHELF_PLACE).error));
      const writes = ids.map((id) => ({ kind: "note", id, before: { id, folderId: A, title: id }, after: { id, folderId: B, title: id } }));
      const change: AppliedChange = { mutationId: "m", name: "bulk.move", args: {}, writes };
      const t3 = performance.now();
      buildReversal([change]);
      const t4 = performance.now();
      times.move.push(t1 - t0);
      times.undo.push(t2 - t1);
      times.build.push(t4 - t3);
      report();
    },
    { iterations: 5, warmupIterations: 0, time: 0, warmupTime: 0, setup: fresh },
  );
});
