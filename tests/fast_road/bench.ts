// The fast road's benchmark, run by a benchmark build of the program inside its real main
// window. Side by side, taking turns run by run: a 16-byte ping over each road; whole reads of
// 8 MiB and 64 MiB stored files over the fast road's shared buffers (into a fresh buffer, and
// into one the page reuses), over its scheme carrier and over the invoke road, beside the page
// merely filling a fresh buffer of that size (the floor). Each sample times a batch of calls
// lasting well above the page clock's step; figures are medians of at least 21 samples.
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

// Times each way of doing the same thing, taking turns sample by sample (in a rotating order),
// so that a busy machine slows all of them alike. Each way runs in batches sized from its own
// warm-up so that a sample lasts about kSampleMs.
async function timeSideBySide(runs: number, ways: (() => Promise<void>)[]): Promise<Timing[]> {
  const batches: number[] = [];
  for (const once of ways) {
    let fastest = Infinity;
    for (let i = 0; i < 3; i += 1) {
      const start = performance.now();
      await once();
      fastest = Math.min(fastest, performance.now() - start);
    }
    batches.push(Math.max(1, Math.ceil(kSampleMs / Math.max(fastest, 0.01))));
  }
  const samples: number[][] = ways.map(() => []);
  for (let i = 0; i < runs; i += 1) {
    for (let k = 0; k < ways.length; k += 1) {
      const which = (i + k) % ways.length;
      const way = ways[which];
      const batch = batches[which] ?? 1;
      if (!way) continue;
      const start = performance.now();
      for (let b = 0; b < batch; b += 1) await way();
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
  const pings = await timeSideBySide(40, roads.map(([, road]) => async () => must((await road.call(Method.ping, ping)).type === "ok", "ping")));
  pings.forEach((t, k) => rows.push({ what: "ping 16 B", way: roads[k]?.[0] ?? "?", bytes: 16, runs: 40, ...t }));
  await bridge.invoke("bench_report", { rows: rows.splice(0), more: true });

  for (const [size, runs] of [
    [8 * MiB, 21],
    [64 * MiB, 21],
  ] as const) {
    const key = "b/" + size.toString(16).padStart(64, "0");
    must((await new StoredFiles(shared.road, bridge).write(key, standInBytes(size, 4))).type === "ok", "write");
    const reused = new Uint8Array(size);
    const ways: [string, () => Promise<void>][] = [
      ...roads.map(([name, road]): [string, () => Promise<void>] => {
        const files = new StoredFiles(road, bridge);
        return [name, async () => must((await files.read(key)).type === "ok", "read")];
      }),
      [
        "shared, reused buffer",
        async () => {
          const files = new StoredFiles(shared.road, bridge);
          const read = await files.read(key, reused);
          must(read.type === "ok" && read.value.buffer === reused.buffer, "read into a reused buffer");
        },
      ],
      ["fresh buffer filled (floor)", async () => must(new Uint8Array(size).fill(0x5a).length === size, "fill")],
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
