// The fast road's benchmark, run by a benchmark build of the program inside its real main
// window: a 16-byte ping, and whole reads of 8 MiB and 12 MiB stored files, over the fast
// road and the invoke road, beside a plain fetch of as many bytes from the same scheme (the
// webview's floor). Reports each mean through `bench_report`; the program then exits.

import { StoredFiles } from "../../src/lib/engine/transport/files";
import { InvokeRoad, type NativeBridge, type Road, SchemeRoad } from "../../src/lib/engine/transport/roads";
import { Method } from "../../src/lib/engine/transport/wire";
import { standInBytes } from "./pattern";

type Row = { what: string; road: string; runs: number; meanMs: number; medianMs: number };

const bridge = (globalThis as { __TG_INTERNALS__?: NativeBridge }).__TG_INTERNALS__;
const MiB = 1024 * 1024;

async function time(runs: number, once: () => Promise<void>): Promise<{ meanMs: number; medianMs: number }> {
  for (let i = 0; i < Math.min(5, runs); i += 1) await once(); // warm up
  const samples: number[] = [];
  for (let i = 0; i < runs; i += 1) {
    const start = performance.now();
    await once();
    samples.push(performance.now() - start);
  }
  samples.sort((a, b) => a - b);
  const meanMs = samples.reduce((sum, s) => sum + s, 0) / runs;
  return { meanMs, medianMs: samples[runs >> 1] ?? 0 };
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
  const ping = standInBytes(16, 1);
  for (const road of roads) {
    const t = await time(2000, async () => must((await road.call(Method.ping, ping)).type === "ok", "ping"));
    rows.push({ what: "ping 16 B", road: road.kind, runs: 2000, ...t });
  }
  const pingFloor = await time(2000, async () => {
    must((await fetch(`${location.origin}/__tg/bench/16`)).ok, "fetch");
  });
  rows.push({ what: "ping 16 B", road: "fetch", runs: 2000, ...pingFloor });

  const store = new StoredFiles(opened.road, bridge);
  for (const size of [8 * MiB, 12 * MiB]) {
    const key = "b/" + size.toString(16).padStart(64, "0");
    must((await store.write(key, standInBytes(size, 4))).type === "ok", "write");
    for (const road of roads) {
      const files = new StoredFiles(road, bridge);
      const t = await time(30, async () => must((await files.read(key)).type === "ok", "read"));
      rows.push({ what: `read ${size / MiB} MiB`, road: road.kind, runs: 30, ...t });
    }
    const floor = await time(30, async () => {
      const response = await fetch(`${location.origin}/__tg/bench/${size}`);
      must((await response.arrayBuffer()).byteLength === size, "fetch");
    });
    rows.push({ what: `read ${size / MiB} MiB`, road: "fetch", runs: 30, ...floor });
  }
  await bridge.invoke("bench_report", { rows });
}

function start(): void {
  run().catch((error: unknown) => bridge?.invoke("bench_report", { error: String(error) }));
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
