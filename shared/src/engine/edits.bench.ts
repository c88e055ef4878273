import { diffChars, diffLines } from "diff";
import { bench, describe } from "vitest";
import { noteText } from "../bench/texts.test-support";
import { diffEdits } from "./edits";

// jsdiff takes seconds per run on these inputs: a few runs are enough to see the ratio.
const slow = { time: 0, iterations: 3, warmupTime: 0, warmupIterations: 1 };

const big = noteText(5 * 1024 * 1024, 11);
const mid = big.length >> 1;
const edited = big.slice(0, mid) + "X" + big.slice(mid + 1);

describe("one character changed in a 5 MiB note", () => {
  bench("diffEdits", () => {
    diffEdits(big, edited);
  });
  bench("jsdiff diffChars", () => {
    diffChars(big, edited);
  }, slow);
  bench("jsdiff diffLines", () => {
    diffLines(big, edited);
  }, slow);
});

const left = noteText(200 * 1024, 21);
const right = noteText(200 * 1024, 22);

describe("two unrelated 200 KB texts", () => {
  bench("diffEdits", () => {
    diffEdits(left, right);
  });
  bench("jsdiff diffLines", () => {
    diffLines(left, right);
  }, slow);
});
