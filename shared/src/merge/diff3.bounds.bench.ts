// merge3 on the inputs its work bound is for, beside an ordinary note: a note of 10,000
// lines with 200 edits on each side; short lines repeated all over a note (the crafted case
// that makes the repair rounds go round: 64 repeats, 2,623 / 2,367 / 2,815 lines); and one
// line of 4.7 MB without a line break, each side changing one word at an end, also over the
// plain word model the word table is tested against (words.model.test-support.ts), for the difference.
//
// Run with `npx vitest bench --run shared/src/merge/diff3.bounds.bench.ts`.

import { bench, describe, vi } from "vitest";
import { repeatedUnit } from "../bench/mergeCases.test-support";
import { merge3 } from "./diff3";

function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const WORDS = "the a note of on and garden river stone light morning list plan read write tea book idea week call".split(" ");

function sentence(r: () => number): string {
  const n = 4 + Math.floor(r() * 10);
  return Array.from({ length: n }, () => WORDS[Math.floor(r() * WORDS.length)]!).join(" ");
}

/** A note of headings, paragraphs, list items and blank lines; numbered, so lines rarely repeat. */
function note(r: () => number, lines: number): string[] {
  const out: string[] = [];
  for (let i = 0; out.length < lines; i++) {
    const kind = r();
    if (kind < 0.05) out.push(`## Section ${i}`, "");
    else if (kind < 0.3) out.push(`- [ ] ${sentence(r)} ${i}`);
    else if (kind < 0.4) out.push("");
    else out.push(`${sentence(r)} (${i}).`);
  }
  return out.slice(0, lines);
}

/** `edits` edits at random places: a word added, a line added or a line removed. */
function scatter(r: () => number, lines: readonly string[], tag: string, edits: number): string[] {
  const out = [...lines];
  for (let k = 0; k < edits; k++) {
    const at = Math.floor(r() * out.length);
    const what = r();
    if (what < 0.5) out[at] = `${out[at]} ${tag}${k}`;
    else if (what < 0.8) out.splice(at, 0, `${sentence(r)} ${tag}${k}`);
    else out.splice(at, 1);
  }
  return out;
}

const ordinary = Array.from({ length: 8 }, (_, v) => {
  const r = rng(10_000 * 1000 + v);
  const base = note(r, 10_000);
  const text = (ls: readonly string[]): string => ls.join("\n") + "\n";
  return { base: text(base), mine: text(scatter(r, base, "m", 200)), theirs: text(scatter(r, base, "t", 200)) };
});

const crafted = repeatedUnit(64);

function longLine(): { base: string; mine: string; theirs: string } {
  const r = rng(7);
  const words: string[] = [];
  for (let i = 0, length = 0; length < 4_700_000; i++) {
    const w = `${WORDS[Math.floor(r() * WORDS.length)]}${i}`;
    words.push(w);
    length += w.length + 1;
  }
  const changed = (at: number, word: string): string => words.map((w, i) => (i === at ? word : w)).join(" ");
  return { base: words.join(" "), mine: changed(10, "MINE"), theirs: changed(words.length - 10, "THEIRS") };
}
const long = longLine();

/** merge3 as it runs over the plain word model: the same merge, a string made per word. */
async function overModel(): Promise<typeof merge3> {
  vi.resetModules();
  vi.doMock("./words", async () => {
    const actual = await vi.importActual<typeof import("./words")>("./words");
    const model = await import("./words.model.test-support");
    return { ...actual, WordTable: model.ModelWordTable };
  });
  const loaded = await import("./diff3");
  vi.doUnmock("./words");
  return loaded.merge3;
}
const modelMerge3 = await overModel();

/** Lets the bench runner's messages through before a long merge. */
const breathe = (): Promise<void> => new Promise((resolve) => setImmediate(resolve));

let next = 0;
describe("merge3 within its work bound", () => {
  bench("a note of 10,000 lines, 200 edits a side", () => {
    const v = ordinary[next++ % ordinary.length]!;
    merge3(v.base, v.mine, v.theirs);
  });
  bench("short lines repeated 64 times (the crafted case)", () => {
    merge3(crafted.base, crafted.mine, crafted.theirs);
  });
  bench(
    "one line of 4.7 MB, a word changed at each end",
    async () => {
      await breathe();
      merge3(long.base, long.mine, long.theirs);
    },
    { time: 0, iterations: 3, warmupTime: 0, warmupIterations: 1 },
  );
  bench(
    "one line of 4.7 MB, a word changed at each end, over the plain word model",
    async () => {
      await breathe();
      modelMerge3(long.base, long.mine, long.theirs);
    },
    { time: 0, iterations: 3, warmupTime: 0, warmupIterations: 1 },
  );
});
