// The first Rescued listing of 5,000 entries of 20 KB beside the floor under it: a getAll of
// the same store (the listing reads it, then keeps only summaries). Each listing starts from a
// fresh cache, on one database. Paired turns (see pairedOwnTimes); TG_RESCUED_TURNS sets them (8).
// Run with NODE_OPTIONS=--expose-gc to print the listing's kept heap beside its summaries' JSON.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { appendFileSync } from "node:fs";
import { bench, describe } from "vitest";
import { AppDbs } from "../appDb";
import { req } from "../engine/idb/idb";
import { RescuedListings } from "./listing";
import { pairedOwnTimes } from "../../../shared/src/bench/paired.test-support";
import { RescuedStore } from "./store";
import type { RescuedEntry } from "./types";

const N = 5_000;
const WORDS = "w".repeat(20 * 1024);
const S = "0ABCDEFGHJKMN";
const TURNS = Number(process.env.TG_RESCUED_TURNS ?? 8);

const dbs = new AppDbs(() => new IDBFactory());
const store = new RescuedStore(() => dbs, () => undefined);
const filled = (async () => {
  for (let i = 0; i < N; i++) {
    const entry: RescuedEntry = { person: "u1", shelfId: S, itemId: "N" + String(i).padStart(6, "0"), kind: "note", title: "Note " + i, shelfName: "Work", folderPath: "A / B", reason: "deleted", at: 1_000 + i, markdown: "Note " + i + "\n" + WORDS };
    await store.put(entry);
  }
})();

const gc = (globalThis as { gc?: () => void }).gc;

function heap(): number {
  // Twice: the first pass may leave what its finalizers freed for the next.
  gc?.();
  gc?.();
  return process.memoryUsage().heapUsed;
}

let kept: unknown;

async function listing(): Promise<number> {
  await filled;
  const listings = new RescuedListings(store);
  const start = performance.now();
  kept = await listings.load("u1");
  const took = performance.now() - start;
  listings.clear();
  return took;
}

async function getAll(): Promise<number> {
  await filled;
  const db = dbs.of("u1");
  const start = performance.now();
  kept = await db?.run("rescued", "readonly", (tx) => req(tx.objectStore("rescued").getAll()));
  return performance.now() - start;
}

/** What the listing keeps once it has read: its summaries' heap beside their JSON. */
async function keptHeap(): Promise<void> {
  if (gc === undefined) return;
  await filled;
  kept = undefined;
  const before = heap();
  const listings = new RescuedListings(store);
  const summaries = await listings.load("u1");
  const held = heap() - before;
  const json = JSON.stringify(summaries).length;
  const line = `[bench] the listing of ${N} entries keeps ${(held / 1024).toFixed(0)} KB of heap, its summaries' JSON is ${(json / 1024).toFixed(0)} KB, ratio ${(held / json).toFixed(2)}\n`;
  console.log(line.trimEnd());
  appendFileSync(process.env.TG_BENCH_OUT ?? "build/bench-rescued.txt", line);
  listings.clear();
}

await pairedOwnTimes(`the first listing of ${N} entries of 20 KB: rescuedListing beside getAll`, listing, getAll, TURNS, 2);
await keptHeap();

describe(`the first listing of ${N} entries of 20 KB`, () => {
  bench("rescuedListing (fresh cache)", async () => void (await listing()), { time: 3_000, iterations: 5 });
  bench("getAll of the same store", async () => void (await getAll()), { time: 3_000, iterations: 5 });
});

void kept;
