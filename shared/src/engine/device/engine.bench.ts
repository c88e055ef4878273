// The device engine over a memory disk holding 10,000 rows in 50 folders and 200 pending changes
// (a tenth of them listing a folder by index), each step beside its reference in the same run:
// (a) a keystroke's save joining its sitting's change of a 20 KB note, and (b) a gesture moving
// a note into a folder two pending changes list, each beside `Live.apply` of the same step plus
// one disk write of the same pend record; (c) boot beside `Live.replay` of the same state. The
// heap once 2,000 notes of 20 KB were read through `text` is printed at the end.

import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { afterAll, bench, describe } from "vitest";
import { hashText } from "../../hash";
import type { Pend } from "../disk/contract";
import { MemoryDevice } from "../disk/memory";
import { Live, type Step } from "../live";
import { rowKey, textKey, type Row } from "../model";
import type { App } from "../run";
import { owner, testApp } from "../testApp.test-support";
import { DeviceEngine } from "./device";
import { stepFor } from "./engine";
import { idsOf, noTransport } from "./engine.test-support";

// Notes as long as a shelf may hold: no cap of the test app's own.
const app: App = { ...testApp, kinds: { ...testApp.kinds, note: { ...testApp.kinds.note, textMaxBytes: undefined } } };
const NOTES = 10_000;
const BIG = "n0";
const bigBody = "A long note\n" + "words of a long note, line after line.\n".repeat(525);

const device = new MemoryDevice();
const disk = await device.open("shelf");
const DEVICE = "01JZ0000000000000000000000";
{
  const ops: { s: string; k: string | number; v: unknown }[] = [{ s: "meta", k: "meta", v: { device: DEVICE, nextN: 1, nextK: 201, cursor: 1, booted: true } }];
  for (let f = 0; f < 50; f++) ops.push({ s: "rows", k: rowKey("folder", `f${f}`), v: { kind: "folder", id: `f${f}`, values: {}, mrev: 1, texts: {} } satisfies Row });
  for (let i = 0; i < NOTES; i++) {
    const body = i === 0 ? bigBody : `Note ${i}\nwords of note ${i}`;
    const row: Row = {
      kind: "note",
      id: `n${i}`,
      values: { folder: `f${i % 50}`, title: `Note ${i}`, lines: 2, editedAt: 1, editedBy: "u0" },
      mrev: 1,
      texts: { body: { rev: 1, hash: hashText(body) } },
      frev: { folder: 1, title: 1, lines: 1, editedAt: 1, editedBy: 1 },
    };
    ops.push({ s: "rows", k: rowKey("note", row.id), v: row }, { s: "texts", k: textKey("note", row.id, "body"), v: body });
  }
  for (let k = 1; k <= 200; k++) {
    const args = k % 10 === 0 ? { steps: [{ op: "find", key: `f${(k / 10) % 10}` }] } : { id: `n${1 + ((k * 37) % (NOTES - 1))}`, values: { n: k } };
    const p: Pend = { k, mid: `${DEVICE}.${k}`, name: k % 10 === 0 ? "do" : "set", args, state: "unsent", at: device.now() };
    ops.push({ s: "pend", k, v: p });
  }
  disk.writeNow(ops);
}
const boot = (): Promise<DeviceEngine> => DeviceEngine.boot(disk, app, noTransport, { now: () => device.now(), newId: idsOf(device), actor: owner });
const engine = await boot();
const acked = { rows: disk.mem.rows as Map<string, Row>, texts: disk.mem.texts as Map<string, string> };
const pendSteps = (): Step[] => [...(disk.mem.pend as Map<number, Pend>).values()].sort((a, b) => a.k - b.k).map(stepFor);

// The reference: a view of the same state, and a disk of its own for the pend record's write.
const reference = await Live.replay(app, acked, pendSteps(), DEVICE, owner);
const refDisk = await new MemoryDevice().open("reference");

// A sitting's first save, so each keystroke after it joins that change.
let typed = bigBody;
await engine.saveText("note", BIG, "body", (typed += "x"), { sitting: "s" });
let refK = 100_000;
const once = { time: 0, iterations: 300, warmupIterations: 20 };

describe("a keystroke's save joining its sitting's change of a 20 KB note", () => {
  bench(
    "(a) saveText",
    async () => {
      await engine.saveText("note", BIG, "body", (typed += "y"), { sitting: "s" });
    },
    once,
  );
  bench(
    "(a) reference: Live.apply of the step + one write of its pend record",
    async () => {
      const p = engine.pending().find((q) => q.text !== undefined) as Pend;
      const k = ++refK;
      const record: Pend = { ...p, k, text: { ...(p.text as NonNullable<Pend["text"]>), mine: typed + "z" } };
      const step = stepFor(record);
      await reference.apply(step, DEVICE, owner, true, true);
      const unit = reference.units.get(k);
      if (unit !== undefined) reference.remove(unit);
      refDisk.writeNow([{ s: "pend", k: 1, v: record }]);
    },
    once,
  );
});

let moves = 0;
describe("a gesture moving a note into a folder two pending changes list", () => {
  bench(
    "(b) mutate",
    async () => {
      // Notes of folder f7 move into f1 (which changes 10 and 110 list), then on into f2 (20 and 120).
      const m = moves++;
      await engine.mutate("move", { id: `n${7 + 50 * (m % 199)}`, folder: Math.floor(m / 199) % 2 === 0 ? "f1" : "f2" });
    },
    once,
  );
  bench(
    "(b) reference: Live.apply of the step + one write of its pend record",
    async () => {
      const k = ++refK;
      const record: Pend = { k, mid: `${DEVICE}.${k}`, name: "move", args: { id: `n${7 + 50 * (k % 150)}`, folder: "f1" }, state: "unsent", at: device.now(), base: { acked: true, row: acked.rows.get(rowKey("note", "n7")) as Row } };
      await reference.apply(stepFor(record), DEVICE, owner, true, true);
      refDisk.writeNow([{ s: "pend", k: 2, v: record }]);
    },
    once,
  );
});

describe("boot over 10,000 rows and the pending queue", () => {
  bench(
    "(c) DeviceEngine.boot",
    async () => {
      await boot();
    },
    { time: 0, iterations: 20, warmupIterations: 2 },
  );
  bench(
    "(c) reference: Live.replay of the same state",
    async () => {
      await Live.replay(app, acked, pendSteps(), DEVICE, owner);
    },
    { time: 0, iterations: 20, warmupIterations: 2 },
  );
});

afterAll(async () => {
  // 2,000 notes of 20 KB on a disk that keeps words out of RAM, read through `text`.
  const cold = new MemoryDevice({ wordsInRam: false });
  const coldDisk = await cold.open("words");
  const ops: { s: string; k: string; v: unknown }[] = [];
  for (let i = 0; i < 2_000; i++) {
    const body = `Note ${i}\n` + `${i} `.padEnd(20_480, "w");
    ops.push({ s: "rows", k: rowKey("note", `w${i}`), v: { kind: "note", id: `w${i}`, values: { title: `Note ${i}` }, mrev: 1, texts: { body: { rev: 1, hash: hashText(body) } } } });
    ops.push({ s: "texts", k: textKey("note", `w${i}`, "body"), v: body });
  }
  coldDisk.writeNow(ops);
  const reader = await DeviceEngine.boot(coldDisk, app, noTransport, { now: () => cold.now(), newId: idsOf(cold) });
  // A collection before each figure, so the heap holds what is kept rather than garbage.
  setFlagsFromString("--expose-gc");
  const gc = runInNewContext("gc") as (() => void) | undefined;
  gc?.();
  const before = process.memoryUsage().heapUsed;
  let chars = 0;
  for (let i = 0; i < 2_000; i++) chars += (await reader.text("note", `w${i}`, "body"))?.length ?? 0;
  gc?.();
  const read = process.memoryUsage().heapUsed;
  const counted = reader.words.bytes;
  await reader.setFacts(reader.facts);
  gc?.();
  const stepped = process.memoryUsage().heapUsed;
  const mb = (n: number): string => (n / 1_048_576).toFixed(1) + " MB";
  console.log(
    `heap with 2,000 notes of 20 KB read through text (${chars.toLocaleString("en")} characters${gc === undefined ? "; no --expose-gc, so figures hold garbage" : ""}): ` +
      `before ${mb(before)}, after the reads ${mb(read)} (words budget ${counted.toLocaleString("en")} counted bytes), after the next step ${mb(stepped)} (${reader.words.bytes.toLocaleString("en")})`,
  );
});
