// Keeping 1,000 refusals ("no_grant", 20 KB notes) into Rescued, beside the floor it cannot go
// under: 1,000 puts of the very same entries into the same store plus 1,000 dismiss steps on the
// same engine disk. And `refusedWritingOf` on a shelf keeping 10,000 refusals of other notes,
// beside one keeping none. Each turn puts the refusals back on the disk first (both sides alike)
// and starts from an empty Rescued database. Run with NODE_OPTIONS=--expose-gc for the heap line.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { bench, describe } from "vitest";
import { ackRows, ackedNote, engineOn, MemoryDevice } from "../../../shared/src/engine/device/engine.test-support";
import type { Pend } from "../../../shared/src/engine/disk/contract";
import type { MemoryDisk } from "../../../shared/src/engine/disk/memory";
import { hashText } from "../../../shared/src/hash";
import { notesApp } from "../../../shared/src/notesApp/app";
import { AppDbs } from "../appDb";
import { signInAs } from "../localCommit/shelf.test-support";
import { RescuedStore, type RescuedEntry } from "../rescued";
import { shelfCacheBridge } from "../shelfCache";
import { cacheDeviceOf } from "../shelfCache/device.test-support";
import { configureKeeper, keepRefusals, refusedWritingOf } from "./index";

const N = 1_000;
const WORDS = 20 * 1024;

async function shelfWith(shelfId: string, notes: number, refusals: number, words: number): Promise<{ disk: MemoryDisk; pends: Pend[]; engine: Awaited<ReturnType<typeof engineOn>>["engine"] }> {
  const device = new MemoryDevice();
  const { engine, disk } = await engineOn(device, shelfId, notesApp);
  const id = (i: number): string => "0000000000000000000" + String(i).padStart(7, "0");
  ackRows(
    disk,
    Array.from({ length: notes }, (_, i) => ackedNote(id(i), "Note " + i + "\n", { folderId: null, deleted: false })),
  );
  await engine.setFacts(undefined);
  const filler = "w".repeat(words);
  const pends: Pend[] = Array.from({ length: refusals }, (_, i) => {
    const mine = "Note " + i + "\n" + filler;
    return {
      k: 1_000_000 + i,
      mid: engine.device + "." + (1_000_000 + i),
      name: "$text",
      args: {},
      state: "unsent",
      at: 1_800_000_000_000 + i,
      text: { kind: "note", id: id(i % notes), field: "body", mine, base: { rev: 1, hash: hashText("Note " + i + "\n") }, baseText: "Note " + i + "\n" },
      reason: "no_grant",
    };
  });
  shelfCacheBridge.attach(shelfId, cacheDeviceOf(engine));
  await shelfCacheBridge.hydrate(shelfId);
  return { disk, pends, engine };
}

const KEEP = "0BENCH0000001";
signInAs("u1", KEEP);
const kept = await shelfWith(KEEP, N, N, WORDS);
const putBack = (): Promise<void> => kept.disk.write(kept.pends.map((p) => ({ s: "refused", k: p.k, v: p })));
const freshStore = (): RescuedStore => {
  const factory = new IDBFactory();
  const dbs = new AppDbs(() => factory);
  return new RescuedStore(() => dbs, () => undefined);
};

// The entries the keeper writes, taken once, for the floor's puts.
const entries: RescuedEntry[] = [];
{
  const store = freshStore();
  const put = store.put.bind(store);
  store.put = (entry) => {
    entries.push(entry);
    return put(entry);
  };
  configureKeeper({ store, shelfName: () => "Bench" });
  await putBack();
  await keepRefusals(KEEP, kept.pends);
  if (entries.length !== N || kept.engine.refused().length !== 0) throw new Error("bench: the keeper did not keep every refusal");
}

const gc = (globalThis as { gc?: () => void }).gc;
if (gc !== undefined) {
  await putBack();
  configureKeeper({ store: freshStore(), shelfName: () => "Bench" });
  gc();
  const before = process.memoryUsage().heapUsed;
  let peak = before;
  const timer = setInterval(() => (peak = Math.max(peak, process.memoryUsage().heapUsed)), 5);
  await keepRefusals(KEEP, kept.pends);
  clearInterval(timer);
  peak = Math.max(peak, process.memoryUsage().heapUsed);
  gc();
  console.log(`[bench] keeping ${N} refusals of ${WORDS} B: heap peak +${peak - before} bytes, after +${process.memoryUsage().heapUsed - before} bytes`);
}

describe(`${N} refusals ("no_grant", ${WORDS / 1024} KB) kept into Rescued`, () => {
  bench(
    "the keeper",
    async () => {
      await putBack();
      configureKeeper({ store: freshStore(), shelfName: () => "Bench" });
      await keepRefusals(KEEP, kept.pends);
    },
    { iterations: 8, time: 0 },
  );
  bench(
    "the same puts and dismiss steps",
    async () => {
      await putBack();
      const store = freshStore();
      for (let i = 0; i < N; i++) {
        await store.put(entries[i] as RescuedEntry);
        await kept.engine.dismiss((kept.pends[i] as Pend).k);
      }
    },
    { iterations: 8, time: 0 },
  );
});

const MANY = "0BENCH0000002";
const NONE = "0BENCH0000003";
const many = await shelfWith(MANY, 10_001, 10_000, 16);
// The note asked about is the last; the 10,000 refusals name the others.
await many.disk.write(many.pends.map((p) => ({ s: "refused", k: p.k, v: p })));
await shelfWith(NONE, 10_001, 0, 16);
const asked = "0000000000000000000" + String(10_000).padStart(7, "0");

describe("refusedWritingOf a note", () => {
  bench("with 10,000 kept refusals of other notes", () => {
    refusedWritingOf(MANY, asked);
  });
  bench("with none", () => {
    refusedWritingOf(NONE, asked);
  });
});
