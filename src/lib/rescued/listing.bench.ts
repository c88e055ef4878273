// The first Rescued listing of 5,000 entries of 20 KB beside the floor under it: a getAll of
// the same store (the listing reads it, then keeps only summaries). Paired turns on one
// database, each listing from a fresh cache. Run with NODE_OPTIONS=--expose-gc to print the
// listing's kept heap beside its summaries' JSON.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { bench, describe } from "vitest";
import { AppDbs } from "../appDb";
import { req } from "../engine/idb/idb";
import { RescuedListings } from "./listing";
import { RescuedStore } from "./store";
import type { RescuedEntry } from "./types";

const N = 5_000;
const WORDS = "w".repeat(20 * 1024);
const S = "0ABCDEFGHJKMN";

const dbs = new AppDbs(() => new IDBFactory());
const store = new RescuedStore(() => dbs, () => undefined);
const filled = (async () => {
  for (let i = 0; i < N; i++) {
    const entry: RescuedEntry = { person: "u1", shelfId: S, itemId: "N" + String(i).padStart(6, "0"), kind: "note", title: "Note " + i, shelfName: "Work", folderPath: "A / B", reason: "deleted", at: 1_000 + i, markdown: "Note " + i + "\n" + WORDS };
    await store.put(entry);
  }
})();

function heap(): number {
  (globalThis as { gc?: () => void }).gc?.();
  return process.memoryUsage().heapUsed;
}

let kept: unknown;
let measured = false;

describe("the first listing of 5,000 entries of 20 KB", () => {
  bench(
    "rescuedListing (fresh cache)",
    async () => {
      await filled;
      const before = heap();
      const listings = new RescuedListings(store);
      const summaries = await listings.load("u1");
      kept = summaries;
      if (!measured && (globalThis as { gc?: () => void }).gc !== undefined) {
        measured = true;
        const held = heap() - before;
        console.log(`[rescued bench] listing kept heap ${(held / 1024).toFixed(0)} KB, summaries' JSON ${(JSON.stringify(summaries).length / 1024).toFixed(0)} KB`);
      }
      listings.clear();
    },
    { time: 3_000, iterations: 5 },
  );

  bench(
    "getAll of the same store",
    async () => {
      await filled;
      const db = dbs.of("u1");
      kept = await db?.run("rescued", "readonly", (tx) => req(tx.objectStore("rescued").getAll()));
    },
    { time: 3_000, iterations: 5 },
  );
});

void kept;
