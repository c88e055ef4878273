// Where a second start's time goes on its way to My Shelf, in the real window with no network:
// the page's steps from its document's start (first frame, DOMContentLoaded once the scripts
// ran, the frame's main region, the workspace, "Start here" listed, fonts ready) and every
// IndexedDB open with when it was asked and answered. Each start is a fresh home whose first
// start makes My Shelf; the second start is the one recorded. With TG_OLD_PROBE, that build is
// recorded in turns beside TG_WINDOW_PROBE, each first every other time. Run by hand:
//   TG_WINDOW_PROBE=build/release/native/tests/shell_probe [TG_OLD_PROBE=...] npx vitest run --config tests/window/vitest.measure.config.ts tests/window/shelvesStart.measure.ts

import { loadavg } from "node:os";
import { resolve } from "node:path";

import { expect, it } from "vitest";

import type { Driver } from "./driver";
import { deadOrigin, offlineStart, type DeadOrigin } from "./offline";
import { WindowRig } from "./session";

const probe = process.env.TG_WINDOW_PROBE;
const old = process.env.TG_OLD_PROBE;
const TURNS = Number(process.env.TG_TURNS ?? 3);
const STEPS = ["firstFrame", "domContentLoaded", "main", "workspace", "startHere", "fontsReady"] as const;

type Recorded = {
  marks: Record<string, number>;
  opens: { name: string; version?: number; asked: number; open?: number; upgrade?: boolean }[];
  lsReads: number;
  lsWrites: number;
};

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] as number;
const startHere = "return [...document.querySelectorAll('.tree-label')].some((l) => l.textContent === 'Start here')";

async function secondStart(build: string, origin: DeadOrigin): Promise<Recorded> {
  const rig = new WindowRig(build, resolve("build/window-shots"));
  let driver: Driver | undefined;
  try {
    await rig.start();
    driver = await rig.open(offlineStart(origin));
    await expect.poll(() => driver!.execute<boolean>(startHere), { timeout: 60_000 }).toBe(true);
    await rig.close(driver);
    driver = await rig.open({ ...offlineStart(origin), scenario: [resolve("tests/window/shelvesStartProfile/recorder.js")] });
    await expect.poll(() => driver!.execute<boolean>("return window.__tgStart?.marks.fontsReady !== undefined"), { timeout: 60_000 }).toBe(true);
    return await driver.execute<Recorded>("return window.__tgStart");
  } finally {
    await driver?.end().catch(() => undefined);
    await rig.stop();
  }
}

it.skipIf(!probe)("the second start to My Shelf, step by step", async () => {
  const origin = await deadOrigin();
  const builds: [string, string][] = old === undefined ? [["new", probe!]] : [["old", old], ["new", probe!]];
  const seen = new Map<string, Recorded[]>(builds.map(([name]) => [name, []]));
  for (let turn = 0; turn < TURNS; turn++) {
    const order = turn % 2 === 0 ? builds : [...builds].reverse();
    for (const [name, build] of order) {
      const rec = await secondStart(build, origin);
      seen.get(name)!.push(rec);
      console.log(`turn ${turn + 1} ${name} (load ${loadavg().map((l) => l.toFixed(1)).join(" ")}): ${JSON.stringify(rec.marks)}; local storage ${rec.lsReads} reads, ${rec.lsWrites} writes`);
      for (const o of rec.opens) console.log(`  open ${o.name} v${o.version ?? "-"}: asked ${o.asked}, open ${o.open ?? "never"}${o.upgrade ? " (upgrade)" : ""}`);
    }
  }
  for (const [name, recs] of seen) console.log(`${name} medians of ${recs.length}: ${STEPS.map((s) => `${s} ${median(recs.map((r) => r.marks[s] ?? NaN))}`).join(", ")} ms`);
  await origin.close();
});
