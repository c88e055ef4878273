// Typing latency and first paint of the note editor beside a bare CodeMirror editor (the Markdown
// language and line wrapping only, same size and face), on one page in the real window. Keys come
// from xdotool (real X key events) mid-text, 200 a turn, turns alternating between the editors;
// each key is timed in the page from keydown's time stamp to the first task after the next frame.
// A plain 100,000-word note, then a worst case with every construct spread through it.

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { Driver } from "./driver";
import { buildEditorPage } from "./editorPage/build";
import { fontsLoaded } from "./pageChecks";
import { WindowRig } from "./session";

const probe = process.env.TG_WINDOW_PROBE;
const TURNS = Number(process.env.TG_TURNS ?? 6);
const KEYS_PER_TURN = 200;
// Milliseconds between keys. At 25 (40 keys a second) a loaded machine falls behind with both
// editors and the figures are the queue's; 100 is a fast typist's pace.
const KEY_DELAY = process.env.TG_KEY_DELAY ?? "25";
// The bare editor's language: CodeMirror's Markdown (unset), the note's ("note"), or the note's
// dialect without fenced code languages ("dialect"), to tell the language's share of a key.
const BARE_LANGUAGE = process.env.TG_BARE_LANGUAGE ? `&bareLanguage=${process.env.TG_BARE_LANGUAGE}` : "";

function quantile(sorted: number[], q: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? NaN;
}

describe.skipIf(!probe)("note editor latency", () => {
  const rig = new WindowRig(probe ?? "", resolve("build/window-shots"));
  const pages = mkdtempSync(join(tmpdir(), "tg-editor-measure-"));
  let driver: Driver;
  const rows: string[] = [];

  async function load(query: string): Promise<void> {
    await driver.navigate(`tg-app://localhost/probe/pages/editor.html?${query}`);
    await expect.poll(() => driver.execute<string>("return document.documentElement.dataset.ready ?? ''")).toBe("true");
    await expect.poll(() => driver.execute<boolean>("return window.__noteParsed()"), { timeout: 60_000 }).toBe(true);
    await fontsLoaded(driver);
  }

  /** One turn: the caret mid-text in `which`, then 200 real key presses; answers their latencies. */
  async function turn(which: "note" | "bare"): Promise<number[]> {
    await driver.execute(
      `const view = arguments[0] === "note" ? window.__note : window.__bare;
       const line = view.state.doc.lineAt(Math.floor(view.state.doc.length / 2));
       view.focus();
       view.dispatch({ selection: { anchor: line.to }, scrollIntoView: true });
       window.__latency[arguments[0]].length = 0;
       return null;`,
      which,
    );
    const keys = Array.from({ length: KEYS_PER_TURN }, (_, i) => (i % 6 === 5 ? "space" : "abcdefghij"[i % 10]!));
    execFileSync("xdotool", ["key", "--delay", KEY_DELAY, ...keys], { env: { ...process.env, DISPLAY: rig.display } });
    // On a loaded machine the keys queue up for minutes: the turn ends when the page has them all.
    await expect.poll(() => driver.execute<number>(`return window.__latency[arguments[0]].length`, which), { timeout: 600_000 }).toBe(KEYS_PER_TURN);
    return driver.execute<number[]>(`return window.__latency[arguments[0]].slice()`, which);
  }

  beforeAll(async () => {
    await buildEditorPage(pages);
    await rig.start();
    driver = await rig.open({ env: { TG_PROBE_PAGES: pages } });
  });

  afterAll(async () => {
    await driver?.end();
    await rig.stop();
    rmSync(pages, { recursive: true, force: true });
    console.log([`load average at the end: ${loadavg().map((l) => l.toFixed(1)).join(" ")}`, ...rows].join("\n"));
  });

  for (const kind of ["plain", "worst"] as const) {
    it(`typing in a 100,000-word note (${kind})`, async () => {
      await load(`big=${kind}${BARE_LANGUAGE}`);
      // The pointer rests on the window so X sends the keys to it.
      execFileSync("xdotool", ["mousemove", "600", "400"], { env: { ...process.env, DISPLAY: rig.display } });
      // One untimed turn each first: after the page is parsed, the fenced code's languages still
      // load and parse their blocks and the widgets draw once, which landed on whichever editor
      // was timed first (a first turn of the note measured 7.7 s median against 0.3 s in its next).
      await turn("note");
      await turn("bare");
      const times = { note: [] as number[], bare: [] as number[] };
      for (let i = 0; i < TURNS; i++) {
        for (const which of i % 2 === 0 ? (["note", "bare"] as const) : (["bare", "note"] as const)) times[which].push(...(await turn(which)));
      }
      const note = times.note.sort((a, b) => a - b);
      const bare = times.bare.sort((a, b) => a - b);
      const [nm, bm, n95, b95] = [quantile(note, 0.5), quantile(bare, 0.5), quantile(note, 0.95), quantile(bare, 0.95)];
      rows.push(
        `${kind}, keys ${KEY_DELAY} ms apart: median ${nm.toFixed(1)} ms vs bare ${bm.toFixed(1)} ms (${(nm / bm).toFixed(2)}×, goal ≤ 1.5×); ` +
          `p95 ${n95.toFixed(1)} ms vs ${b95.toFixed(1)} ms (${(n95 / b95).toFixed(2)}×, goal ≤ 2×); ${note.length} keys each`,
      );
    });
  }

  // Two regimes: each key from a whole parse (a typist's pace: the parse catches up between keys)
  // and keys back to back (a burst: the parse runs out of its time and falls behind the text).
  for (const kind of ["plain", "worst"] as const) {
    for (const whole of [true, false]) {
      it(`each key's own cost in a 100,000-word note (${kind}, ${whole ? "from a whole parse" : "back to back"}), without queueing`, async () => {
        await load(`big=${kind}${BARE_LANGUAGE}`);
        const cost = { note: { update: [] as number[], measure: [] as number[], cut: 0, outOfTime: 0 }, bare: { update: [] as number[], measure: [] as number[], cut: 0, outOfTime: 0 } };
        const shares = new Map<string, number>();
        for (let i = 0; i < TURNS; i++) {
          for (const which of i % 2 === 0 ? (["note", "bare"] as const) : (["bare", "note"] as const)) {
            const one = await driver.execute<{ update: number[]; measure: number[]; cut: number; outOfTime: number; plugins: { name: string; ms: number }[] }>("return window.__keyCost(arguments[0], 100, arguments[1])", which, whole);
            cost[which].update.push(...one.update);
            cost[which].measure.push(...one.measure);
            cost[which].cut += one.cut;
            cost[which].outOfTime += one.outOfTime;
            for (const p of one.plugins) if (which === "note" || p.name.startsWith("the new state") || p.name.startsWith("the parse")) shares.set(`${which} ${p.name}`, (shares.get(`${which} ${p.name}`) ?? 0) + p.ms / TURNS);
          }
        }
        // The page's clock counts whole milliseconds: means, not medians, say what a key costs.
        const mean = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length;
        const [nu, nm, bu, bm] = [mean(cost.note.update), mean(cost.note.measure), mean(cost.bare.update), mean(cost.bare.measure)];
        rows.push(
          `${kind}, ${whole ? "from a whole parse" : "back to back"}, per key by dispatch (mean update + measure): note ${nu.toFixed(2)} + ${nm.toFixed(2)} ms, bare ${bu.toFixed(2)} + ${bm.toFixed(2)} ms (${((nu + nm) / (bu + bm)).toFixed(2)}×); ` +
            `keys leaving the parse short: note ${cost.note.cut}, bare ${cost.bare.cut}, of which out of time: note ${cost.note.outOfTime}, bare ${cost.bare.outOfTime}, of ${cost.note.update.length}; load ${loadavg()[0]!.toFixed(1)}`,
          ...[...shares].sort((a, b) => b[1] - a[1]).map(([name, ms]) => `    ${ms.toFixed(2)} ms/key: ${name}`),
        );
      });
    }
  }

  it("first paint of the note", async () => {
    const times = { note: [] as number[], bare: [] as number[] };
    for (let i = 0; i < 6; i++) {
      for (const which of i % 2 === 0 ? (["note", "bare"] as const) : (["bare", "note"] as const)) {
        await driver.navigate(`tg-app://localhost/probe/pages/editor.html?big=plain&only=${which}`);
        await expect.poll(() => driver.execute<number | null>("return window.__firstPaint ?? null")).not.toBeNull();
        times[which].push(await driver.execute<number>("return window.__firstPaint"));
      }
    }
    const note = quantile(times.note.sort((a, b) => a - b), 0.5);
    const bare = quantile(times.bare.sort((a, b) => a - b), 0.5);
    rows.push(`first paint: median ${note.toFixed(1)} ms vs bare ${bare.toFixed(1)} ms (${(note / bare).toFixed(2)}×, goal ≤ 2×)`);
  });
});
