// Paired turns for a benchmark beside its reference: each turn times one call of each side, the
// side that goes first swapped every turn, so a loaded machine's swings fall on both sides alike
// (tinybench runs every iteration of one side before the other's). The means, medians, their
// ratios and the load are printed once, and appended to TG_BENCH_OUT when it names a file.
// TG_BENCH_TURNS sets the turns (the caller's default otherwise; 0 leaves them out).

import { appendFileSync } from "node:fs";
import { loadavg } from "node:os";

export interface PairedFigures {
  ours: { mean: number; median: number };
  reference: { mean: number; median: number };
}

/** The turns asked for: TG_BENCH_TURNS when set, else `fallback`. */
export function pairedTurnCount(fallback: number): number {
  const asked = Number(process.env.TG_BENCH_TURNS);
  return Number.isInteger(asked) && asked >= 0 ? asked : fallback;
}

const mean = (xs: readonly number[]): number => xs.reduce((a, b) => a + b, 0) / xs.length;
const median = (xs: readonly number[]): number => [...xs].sort((a, b) => a - b)[xs.length >> 1] ?? NaN;

async function timed(side: () => unknown): Promise<number> {
  const start = performance.now();
  await side();
  return performance.now() - start;
}

/** Times `turns` paired calls after `warm` untimed pairs; prints and answers the figures (undefined for no turns). */
export function pairedTurns(name: string, ours: () => unknown, reference: () => unknown, turns: number, warm = 1): Promise<PairedFigures | undefined> {
  return pairedOwnTimes(name, () => timed(ours), () => timed(reference), turns, warm);
}

/**
 * As `pairedTurns`, for sides that time their own work (their set-up outside the clock) and
 * answer it in milliseconds.
 */
export async function pairedOwnTimes(name: string, ours: () => Promise<number>, reference: () => Promise<number>, turns: number, warm = 1): Promise<PairedFigures | undefined> {
  if (turns <= 0) return undefined;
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
  const figures = { ours: { mean: mean(a), median: median(a) }, reference: { mean: mean(b), median: median(b) } };
  const load = loadavg()
    .map((x) => x.toFixed(1))
    .join(" ");
  const ms = (x: number): string => x.toFixed(1) + " ms";
  const line =
    `[bench] ${name}: ${turns} paired turns, load ${load}; ours mean ${ms(figures.ours.mean)} median ${ms(figures.ours.median)}, ` +
    `reference mean ${ms(figures.reference.mean)} median ${ms(figures.reference.median)}; ` +
    `ratio of means ${(figures.ours.mean / figures.reference.mean).toFixed(2)}, of medians ${(figures.ours.median / figures.reference.median).toFixed(2)}\n`;
  console.log(line.trimEnd());
  const out = process.env.TG_BENCH_OUT;
  if (out !== undefined && out !== "") appendFileSync(out, line);
  return figures;
}
