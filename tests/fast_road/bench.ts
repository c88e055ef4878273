// The fast road's benchmark, run by a benchmark build of the program inside its real main
// window. Side by side, taking turns run by run: a 16-byte ping over each road; whole reads of
// 8 MiB and 64 MiB stored files over the fast road's shared buffers (into a fresh buffer, and
// into one the page reuses), over its scheme carrier and over the invoke road, beside the page
// merely copying bytes it holds into a fresh buffer of that size (the floor). Each sample times a batch of calls
// lasting well above the page clock's step (the fresh-buffer read and the floor in batches of
// one size); figures are medians of at least 21 samples.
// Reports each median through `bench_report`; the program then runs its loopback HTTP
// reference and exits.

import { StoredFiles } from "../../src/lib/engine/transport/files";
import { InvokeRoad, type NativeBridge, type Road, SchemeRoad } from "../../src/lib/engine/transport/roads";
import { SharedRoad, sharedBuffers } from "../../src/lib/engine/transport/shared";
import { Method } from "../../src/lib/engine/transport/roadFrames";
import { standInBytes } from "./pattern";

type Row = { what: string; way: string; bytes: number; runs: number; meanMs: number; medianMs: number; batch: number };

const bridge = (globalThis as { __TG_INTERNALS__?: NativeBridge }).__TG_INTERNALS__;
const MiB = 1024 * 1024;

type Timing = { meanMs: number; medianMs: number; batch: number };

// The page's clock steps in whole milliseconds here, so each sample times a batch of calls long
// enough to be well above that step; a figure is the batch's time divided by its size.
const kSampleMs = 50;

// A way of doing the thing measured; ways that share a `batch` name run in batches of one size.
type Way = { run: () => Promise<void>; batch?: string };

// Times each way of doing the same thing, taking turns sample by sample (in a rotating order),
// so that a busy machine slows all of them alike. Each way runs in batches sized from its
// fastest warm-up so that a sample lasts at least about kSampleMs. Ways that each get a
// fresh buffer and are compared with one another share one batch size, the largest among them:
// what a fresh buffer costs depends on how many the page made since its collector last ran
// (memory it gives back is reused without a page fault; more than that comes fresh from the
// system, a fault a page), so ways timed over batches of different sizes would meet different
// costs for the same allocation.
async function timeSideBySide(runs: number, ways: Way[]): Promise<Timing[]> {
  const batches: number[] = [];
  for (const way of ways) {
    let fastest = Infinity;
    for (let i = 0; i < 3; i += 1) {
      const start = performance.now();
      await way.run();
      fastest = Math.min(fastest, performance.now() - start);
    }
    batches.push(Math.max(1, Math.ceil(kSampleMs / Math.max(fastest, 0.01))));
  }
  const shared = new Map<string, number>();
  ways.forEach((way, k) => {
    if (way.batch !== undefined) shared.set(way.batch, Math.max(shared.get(way.batch) ?? 1, batches[k] ?? 1));
  });
  ways.forEach((way, k) => {
    if (way.batch !== undefined) batches[k] = shared.get(way.batch) ?? batches[k] ?? 1;
  });
  const samples: number[][] = ways.map(() => []);
  for (let i = 0; i < runs; i += 1) {
    for (let k = 0; k < ways.length; k += 1) {
      const which = (i + k) % ways.length;
      const way = ways[which];
      const batch = batches[which] ?? 1;
      if (!way) continue;
      const start = performance.now();
      for (let b = 0; b < batch; b += 1) await way.run();
      samples[which]?.push((performance.now() - start) / batch);
    }
  }
  return samples.map((taken, k) => {
    taken.sort((a, b) => a - b);
    const middle = taken.length >> 1;
    const median = taken.length % 2 === 1 ? (taken[middle] ?? 0) : ((taken[middle - 1] ?? 0) + (taken[middle] ?? 0)) / 2;
    return { meanMs: taken.reduce((sum, s) => sum + s, 0) / runs, medianMs: median, batch: batches[k] ?? 1 };
  });
}

function must(ok: boolean, what: string): void {
  if (!ok) throw new Error(`${what} failed`);
}

async function run(): Promise<void> {
  if (!bridge || location.pathname.endsWith("tray.html")) return;
  const buffers = sharedBuffers();
  if (!buffers) throw new Error("this page has no shared buffers");
  const shared = await SharedRoad.open(buffers);
  if (shared.type === "error") throw new Error(shared.error);
  const scheme = await SchemeRoad.open(bridge, "/__tg/road/");
  if (scheme.type === "error") throw new Error(scheme.error);
  const roads: [string, Road][] = [
    ["shared", shared.road],
    ["scheme", scheme.road],
    ["invoke", new InvokeRoad(bridge)],
  ];
  const rows: Row[] = [];
  const ping = standInBytes(16, 1);
  const pings = await timeSideBySide(
    40,
    roads.map(([, road]) => ({ run: async () => must((await road.call(Method.ping, ping)).type === "ok", "ping") })),
  );
  pings.forEach((t, k) => rows.push({ what: "ping 16 B", way: roads[k]?.[0] ?? "?", bytes: 16, runs: 40, ...t }));
  await bridge.invoke("bench_report", { rows: rows.splice(0), more: true });

  for (const [size, runs] of [
    [8 * MiB, 21],
    [64 * MiB, 21],
  ] as const) {
    const key = "b/" + size.toString(16).padStart(64, "0");
    must((await new StoredFiles(shared.road, bridge).write(key, standInBytes(size, 4))).type === "ok", "write");
    const reused = new Uint8Array(size);
    // The floor: the page copying bytes it already holds into a fresh buffer, as a read into a
    // fresh buffer must at least. (Filling the buffer is no floor: the engine's fill of a typed
    // array runs slower than a copy, so a road could look faster than its floor.)
    const source = standInBytes(size, 4);
    // The shared road's read into a fresh buffer and the floor are timed in batches of one size.
    const ways: [string, Way][] = [
      ...roads.map(([name, road]): [string, Way] => {
        const files = new StoredFiles(road, bridge);
        const way: Way = { run: async () => must((await files.read(key)).type === "ok", "read") };
        return [name, name === "shared" ? { ...way, batch: "fresh" } : way];
      }),
      [
        "shared, reused buffer",
        {
          run: async () => {
            const files = new StoredFiles(shared.road, bridge);
            const read = await files.read(key, reused);
            must(read.type === "ok" && read.value.buffer === reused.buffer, "read into a reused buffer");
          },
        },
      ],
      [
        "fresh buffer copied (floor)",
        {
          run: async () => {
            const fresh = new Uint8Array(size);
            fresh.set(source);
            must(fresh[size - 1] === source[size - 1], "copy");
          },
          batch: "fresh",
        },
      ],
    ];
    const reads = await timeSideBySide(runs, ways.map(([, way]) => way));
    reads.forEach((t, k) => rows.push({ what: `read ${size / MiB} MiB`, way: ways[k]?.[0] ?? "?", bytes: size, runs, ...t }));
    await bridge.invoke("bench_report", { rows: rows.splice(0), more: true });
  }
  await bridge.invoke("bench_report", { rows });
}

function start(): void {
  run().catch((error: unknown) => bridge?.invoke("bench_report", { error: String(error) }));
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
