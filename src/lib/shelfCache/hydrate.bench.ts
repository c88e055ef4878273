// Filling a shelf cache from a 10,000-note shelf, beside the reads hydration cannot do without
// (every acknowledged row and every live row of the same kinds, straight from the engine over its
// disk). Hydration reads the acknowledged rows and only the rows pending changes wrote. The
// settled cache's heap growth beside the rows' JSON bytes is printed once: run with
// node's --expose-gc for that figure (NODE_OPTIONS=--expose-gc).

import { bench, describe } from "vitest";
import { ackRows, ackedNote, engineOn, MemoryDevice } from "../../../shared/src/engine/device/engine.test-support";
import { CacheBridge } from "./bridge";
import { ShelfCaches } from "./cache";
import { cacheDeviceOf } from "./device.test-support";
import { CACHED_KINDS } from "./types";

const NOTES = 10_000;
const device = new MemoryDevice();
const { engine, disk } = await engineOn(device);
ackRows(
  disk,
  Array.from({ length: NOTES }, (_, i) => ackedNote(`n${i}`, `Note ${i}\nwords of note ${i}`, { folder: `f${i % 50}` })),
);
await engine.setFacts(undefined);
const cacheDevice = cacheDeviceOf(engine);

async function hydrated(): Promise<ShelfCaches> {
  const caches = new ShelfCaches();
  caches.setCurrentShelf("S");
  const bridge = new CacheBridge(caches);
  bridge.attach("S", cacheDevice);
  await bridge.hydrate("S");
  bridge.detach("S");
  return caches;
}

async function readDirect(): Promise<number> {
  let n = 0;
  for (const kind of CACHED_KINDS) {
    if (engine.app.kinds[kind] === undefined) continue;
    n += engine.ackedRows(kind).length;
    n += (await engine.rows(kind)).length;
  }
  return n;
}

// The first hydration also makes each row's record (later ones find them made), and what the
// settled cache holds is measured on it: printed once, the cache let go before the benchmarks.
async function firstHydration(): Promise<void> {
  const gc = (globalThis as { gc?: () => void }).gc;
  gc?.();
  const before = process.memoryUsage().heapUsed;
  const start = performance.now();
  const kept = await hydrated();
  const hydratedAt = performance.now();
  await readDirect();
  const readAt = performance.now();
  console.log(`[bench] first hydration of ${NOTES} notes, every record made: ${(hydratedAt - start).toFixed(1)} ms; the direct read: ${(readAt - hydratedAt).toFixed(1)} ms`);
  if (gc !== undefined) {
    gc();
    const growth = process.memoryUsage().heapUsed - before;
    const json = engine.ackedRows("note").reduce((bytes, row) => bytes + JSON.stringify(row).length, 0);
    console.log(`[bench] settled cache of ${NOTES} notes: heap +${growth} bytes, rows' JSON ${json} bytes, ratio ${(growth / json).toFixed(2)}, overlay entries ${kept.overlaySize("S")}`);
  }
}
await firstHydration();

// Paired turns (hydrate, then read directly, 40 times), so a loaded machine's swings fall on
// both sides alike: the medians and their ratio, printed once.
async function pairedTurns(): Promise<void> {
  const hydrate: number[] = [];
  const direct: number[] = [];
  for (let turn = 0; turn < 40; turn++) {
    let start = performance.now();
    await hydrated();
    hydrate.push(performance.now() - start);
    start = performance.now();
    await readDirect();
    direct.push(performance.now() - start);
  }
  const median = (list: number[]) => [...list].sort((a, b) => a - b)[list.length >> 1] ?? 0;
  console.log(`[bench] paired turns: hydrate ${median(hydrate).toFixed(1)} ms, direct read ${median(direct).toFixed(1)} ms, ratio ${(median(hydrate) / median(direct)).toFixed(2)}`);
}
await pairedTurns();

describe(`a shelf of ${NOTES} notes`, () => {
  bench("hydrate the cache", async () => {
    await hydrated();
  });
  bench("read the same rows from the engine directly", async () => {
    await readDirect();
  });
});
