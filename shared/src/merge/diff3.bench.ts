// merge3 beside `git merge-file` (Debian's git, a process per merge) and the node-diff3
// package, on notes of 1,000 and 10,000 lines with scattered edits on both sides. Before the
// timings it prints how often the clean results agree: a sanity report, not an oracle (each
// tool places concurrent insertions and final line breaks its own way).
//
// Run with `npx vitest bench --run`; the test command does not run it.

import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { merge as diff3Merge } from "node-diff3";
import { afterAll, bench, describe } from "vitest";
import { merge3 } from "./diff3";
import { splitLines } from "./lines";

const VARIANTS = 24;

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

/** A note: headings, paragraphs, list items and blank lines, numbered so lines rarely repeat. */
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

/** About one line in a hundred edited: a word changed, a line added or a line removed. */
function scatter(r: () => number, lines: readonly string[], tag: string): string[] {
  const out = [...lines];
  const edits = Math.max(3, Math.floor(lines.length / 100));
  for (let k = 0; k < edits; k++) {
    const at = Math.floor(r() * out.length);
    const what = r();
    if (what < 0.5) out[at] = `${out[at]} ${tag}${k}`;
    else if (what < 0.8) out.splice(at, 0, `${sentence(r)} ${tag}${k}`);
    else out.splice(at, 1);
  }
  return out;
}

interface Variant {
  base: string;
  mine: string;
  theirs: string;
  dir: string;
}

const work = mkdtempSync(join(tmpdir(), "tg-merge-bench-"));
afterAll(() => rmSync(work, { recursive: true, force: true }));

function variants(lines: number): Variant[] {
  return Array.from({ length: VARIANTS }, (_, v) => {
    const r = rng(lines * 1000 + v);
    const base = note(r, lines);
    const text = (ls: readonly string[]): string => ls.join("\n") + "\n";
    const dir = join(work, `${lines}-${v}`);
    const variant = { base: text(base), mine: text(scatter(r, base, "m")), theirs: text(scatter(r, base, "t")), dir };
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "base"), variant.base);
    writeFileSync(join(dir, "mine"), variant.mine);
    writeFileSync(join(dir, "theirs"), variant.theirs);
    return variant;
  });
}

interface Outcome {
  clean: boolean;
  content: string;
}

function ours(v: Variant): Outcome {
  const r = merge3(v.base, v.mine, v.theirs);
  return { clean: !r.overlap, content: r.content };
}

function git(v: Variant): Outcome {
  const r = spawnSync("git", ["merge-file", "-p", "mine", "base", "theirs"], { cwd: v.dir, encoding: "utf8" });
  if (r.status === null || r.status < 0 || r.status > 127) throw new Error(`git merge-file failed: ${r.stderr}`);
  return { clean: r.status === 0, content: r.stdout };
}

function nodeDiff3(v: Variant): Outcome {
  const r = diff3Merge(splitLines(v.mine), splitLines(v.base), splitLines(v.theirs));
  return { clean: !r.conflict, content: r.result.join("") };
}

/** Lets the bench runner's messages through between long merges. */
const breathe = (): Promise<void> => new Promise((resolve) => setImmediate(resolve));

async function agreement(name: string, vs: readonly Variant[], other: (v: Variant) => Outcome): Promise<string> {
  let same = 0;
  let differ = 0;
  let onlyOurs = 0;
  let onlyTheirs = 0;
  let neither = 0;
  for (const v of vs) {
    await breathe();
    const a = ours(v);
    const b = other(v);
    if (a.clean && b.clean) {
      if (a.content === b.content) same++;
      else differ++;
    } else if (a.clean) onlyOurs++;
    else if (b.clean) onlyTheirs++;
    else neither++;
  }
  return `${name}: both clean and equal ${same}, both clean but different ${differ}, only merge3 clean ${onlyOurs}, only ${name} clean ${onlyTheirs}, neither clean ${neither} (of ${vs.length})`;
}

// node-diff3 takes tens of seconds per merge of 10,000 lines here: fewer variants and runs
// there, and a pause before each so that the runner's messages are not held up past its limit.
const SIZES = [
  { lines: 1_000, slowVariants: VARIANTS, slowRuns: {} },
  { lines: 10_000, slowVariants: 4, slowRuns: { time: 0, iterations: 2, warmupTime: 0, warmupIterations: 0, throws: true } },
];

for (const { lines, slowVariants, slowRuns } of SIZES) {
  const vs = variants(lines);
  const say = (line: string): void => void process.stdout.write(`[bench] ${lines} lines: ${line}\n`);
  say(await agreement("git merge-file", vs, git));
  say(await agreement("node-diff3", vs.slice(0, slowVariants), nodeDiff3));
  let i = 0;
  const next = (): Variant => vs[i++ % vs.length]!;
  describe(`notes of ${lines} lines, scattered edits on both sides`, () => {
    bench("merge3", () => {
      ours(next());
    });
    bench("git merge-file (a process per merge)", () => {
      git(next());
    });
    bench(
      "node-diff3",
      async () => {
        await breathe();
        nodeDiff3(next());
      },
      slowRuns,
    );
    bench("git merge-file on equal files (process start only)", () => {
      const v = next();
      spawnSync("git", ["merge-file", "-p", "base", "base", "base"], { cwd: v.dir });
    });
  });
}
