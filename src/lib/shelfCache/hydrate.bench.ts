// Filling a shelf cache from a 10,000-note shelf, beside the reads hydration cannot do without
// (every acknowledged row and every live row of the same kinds, straight from the engine over its
// disk). The settled cache's heap growth beside the rows' JSON bytes is printed once: run with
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

const gc = (globalThis as { gc?: () => void }).gc;
if (gc !== undefined) {
  gc();
  const before = process.memoryUsage().heapUsed;
  const kept = await hydrated();
  gc();
  const growth = process.memoryUsage().heapUsed - before;
  const json = engine.ackedRows("note").reduce((bytes, row) => bytes + JSON.stringify(row).length, 0);
  console.log(`[bench] settled cache of ${NOTES} notes: heap +${growth} bytes, rows' JSON ${json} bytes, ratio ${(growth / json).toFixed(2)}, overlay entries ${kept.overlaySize("S")}`);
}

describe(`a shelf of ${NOTES} notes`, () => {
  bench("hydrate the cache", async () => {
    await hydrated();
  });
  bench("read the same rows from the engine directly", async () => {
    await readDirect();
  });
});
