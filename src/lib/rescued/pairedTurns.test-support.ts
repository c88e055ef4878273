// Paired turns for the Rescued benchmarks: ours, then the reference, the order swapped every
// turn, so a loaded machine's swings fall on both sides alike. Each side answers the time of its
// own work (set-up outside its clock); the medians, their ratio and the load are printed.

import { appendFileSync } from "node:fs";
import { loadavg } from "node:os";

const median = (xs: readonly number[]): number => [...xs].sort((a, b) => a - b)[xs.length >> 1] ?? NaN;

/** Runs `warm` turns of each side unmeasured, then `turns` paired ones; prints and answers the line. */
export async function pairedTurns(name: string, sides: { ours: [string, () => Promise<number>]; reference: [string, () => Promise<number>] }, turns: number, warm = 2): Promise<string> {
  const [oursName, ours] = sides.ours;
  const [refName, reference] = sides.reference;
  for (let i = 0; i < warm; i++) {
    await ours();
    await reference();
  }
  const a: number[] = [];
  const b: number[] = [];
  for (let i = 0; i < turns; i++) {
    if (i % 2 === 0) {
      a.push(await ours());
      b.push(await reference());
    } else {
      b.push(await reference());
      a.push(await ours());
    }
  }
  const load = loadavg()
    .map((x) => x.toFixed(1))
    .join(" ");
  const line = `[bench] ${name}, ${turns} paired turns, load ${load}: ${oursName} ${median(a).toFixed(1)} ms, ${refName} ${median(b).toFixed(1)} ms, ratio ${(median(a) / median(b)).toFixed(2)}\n`;
  console.log(line.trimEnd());
  appendFileSync(process.env.TG_BENCH_OUT ?? "build/bench-rescued.txt", line);
  return line;
}
