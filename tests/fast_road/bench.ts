// The fast road's benchmark, run by a benchmark build of the program inside its real main
// window: a 16-byte ping, and whole reads of 8 MiB and 12 MiB stored files, over the fast
// road and the invoke road, beside a plain fetch of as many bytes from the same scheme (the
// webview's floor). Reports each mean through `bench_report`; the program then exits.

import { StoredFiles } from "../../src/lib/engine/transport/files";
import { InvokeRoad, type NativeBridge, type Road, SchemeRoad } from "../../src/lib/engine/transport/roads";
import { Method } from "../../src/lib/engine/transport/roadFrames";
import { standInBytes } from "./pattern";

type Row = { what: string; road: string; runs: number; meanMs: number; medianMs: number };

const bridge = (globalThis as { __TG_INTERNALS__?: NativeBridge }).__TG_INTERNALS__;
const MiB = 1024 * 1024;

type Timing = { meanMs: number; medianMs: number };

// Times each way of doing the same thing, taking turns run by run (in a rotating order), so
// that a busy machine slows all of them alike.
async function timeSideBySide(runs: number, ways: (() => Promise<void>)[]): Promise<Timing[]> {
  for (const once of ways) for (let i = 0; i < Math.min(5, runs); i += 1) await once(); // warm up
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
  const opened = await SchemeRoad.open(bridge, "/__tg/road/");
  if (opened.type === "error") throw new Error(opened.error);
  const roads: Road[] = [opened.road, new InvokeRoad(bridge)];
  const rows: Row[] = [];
  const names = [...roads.map((road) => road.kind), "fetch"];
  const ping = standInBytes(16, 1);
  const pings = await timeSideBySide(2000, [
    ...roads.map((road) => async () => must((await road.call(Method.ping, ping)).type === "ok", "ping")),
    async () => must((await fetch(`${location.origin}/__tg/bench/16`)).ok, "fetch"),
  ]);
  pings.forEach((t, k) => rows.push({ what: "ping 16 B", road: names[k] ?? "?", runs: 2000, ...t }));

  const store = new StoredFiles(opened.road, bridge);
  for (const size of [8 * MiB, 12 * MiB]) {
    const key = "b/" + size.toString(16).padStart(64, "0");
    must((await store.write(key, standInBytes(size, 4))).type === "ok", "write");
    const reads = await timeSideBySide(40, [
      ...roads.map((road) => {
        const files = new StoredFiles(road, bridge);
        return async () => must((await files.read(key)).type === "ok", "read");
      }),
      async () => {
        const response = await fetch(`${location.origin}/__tg/bench/${size}`);
        must((await response.arrayBuffer()).byteLength === size, "fetch");
      },
    ]);
    reads.forEach((t, k) => rows.push({ what: `read ${size / MiB} MiB`, road: names[k] ?? "?", runs: 40, ...t }));
  }
  await bridge.invoke("bench_report", { rows });
}

function start(): void {
  run().catch((error: unknown) => bridge?.invoke("bench_report", { error: String(error) }));
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
