// The fast road's benchmark, run by a benchmark build of the program inside its real main
// window. Side by side, taking turns run by run: a 16-byte ping over each road; whole reads of
// 8 MiB and 64 MiB stored files over the fast road's shared buffers (into a fresh buffer, and
// into one the page reuses), over its scheme carrier and over the invoke road, beside the page
// merely filling a fresh buffer of that size (the floor). Reports each median through
// `bench_report`; the program then runs its loopback HTTP reference and exits.

import { StoredFiles } from "../../src/lib/engine/transport/files";
import { InvokeRoad, type NativeBridge, type Road, SchemeRoad } from "../../src/lib/engine/transport/roads";
import { SharedRoad, sharedBuffers } from "../../src/lib/engine/transport/shared";
import { Method } from "../../src/lib/engine/transport/roadFrames";
import { standInBytes } from "./pattern";

type Row = { what: string; way: string; bytes: number; runs: number; meanMs: number; medianMs: number };

const bridge = (globalThis as { __TG_INTERNALS__?: NativeBridge }).__TG_INTERNALS__;
const MiB = 1024 * 1024;

type Timing = { meanMs: number; medianMs: number };

// Times each way of doing the same thing, taking turns run by run (in a rotating order), so
// that a busy machine slows all of them alike.
async function timeSideBySide(runs: number, ways: (() => Promise<void>)[]): Promise<Timing[]> {
  for (const once of ways) for (let i = 0; i < Math.min(3, runs); i += 1) await once(); // warm up
  const samples: number[][] = ways.map(() => []);
  for (let i = 0; i < runs; i += 1) {
    for (let k = 0; k < ways.length; k += 1) {
      const which = (i + k) % ways.length;
      const start = performance.now();
      await ways[which]?.();
      samples[which]?.push(performance.now() - start);
    }
  }
  return samples.map((taken) => {
    taken.sort((a, b) => a - b);
    return { meanMs: taken.reduce((sum, s) => sum + s, 0) / runs, medianMs: taken[runs >> 1] ?? 0 };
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
  const pings = await timeSideBySide(1000, roads.map(([, road]) => async () => must((await road.call(Method.ping, ping)).type === "ok", "ping")));
  pings.forEach((t, k) => rows.push({ what: "ping 16 B", way: roads[k]?.[0] ?? "?", bytes: 16, runs: 1000, ...t }));
  await bridge.invoke("bench_report", { rows: rows.splice(0), more: true });

  for (const [size, runs] of [
    [8 * MiB, 20],
    [64 * MiB, 10],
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
