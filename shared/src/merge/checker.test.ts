import { describe, expect, it } from "vitest";
import { checker, crossed } from "./checker";
import { LineTable } from "./lines";
import type { Piece } from "./pieces";
import type { LineMerge } from "./runs";

describe("crossed", () => {
  it.each([
    { name: "the same order in both lists", first: [0, 1, 2], second: [0, 1, 2], want: [] },
    { name: "reversed in both", first: [1, 0], second: [1, 0], want: [0, 1] },
    { name: "reversed in one list only", first: [1, 0], second: [0, 1], want: [] },
    { name: "marks the crossing line that stands latest in the second list", first: [2, 1, 0], second: [1, 2, 0], want: [1, 2] },
    { name: "negated places work too", first: [-3, -5, -4], second: [5, 3, 4], want: [0, 1, 2] },
  ])("$name", ({ first, second, want }) => {
    expect([...crossed(first, second)].sort((a, b) => a - b)).toEqual(want);
  });
});

describe("checker", () => {
  // Lines 1, 2, 3 of a base; mine inserts line 9 at the end.
  const base = [1, 2, 3];
  const mine = [1, 2, 3, 9];
  const insert9: Piece = { side: 0, s: 3, e: 3, bs: 3, be: 4, lo: 3, hi: 3 };
  const written = (lines: number[], overlap = false): LineMerge => ({
    lines,
    from: lines.map(() => -1),
    made: [],
    overlap,
    fightAtEnd: false,
  });
  it.each([
    { name: "a sound merge", theirs: base, result: written([1, 2, 3, 9]), want: [] },
    { name: "an added line shown twice", theirs: base, result: written([1, 2, 3, 9, 9]), want: [{ id: 9, fault: 1 }] },
    { name: "an added line lost", theirs: base, result: written([1, 2, 3]), want: [{ id: 9, fault: -1 }] },
    {
      name: "two lines in an order neither side has",
      theirs: base,
      result: written([2, 1, 3, 9]),
      want: [
        { id: 2, fault: 0 },
        { id: 1, fault: 0 },
      ],
    },
    { name: "a line both sides kept lost", theirs: base, result: written([1, 3, 9]), want: [{ id: 2, fault: -1 }] },
    {
      name: "a line theirs added lost from a clean merge",
      theirs: [1, 2, 3, 7],
      result: written([1, 2, 3, 9]),
      want: [{ id: 7, fault: -1 }],
    },
    { name: "a line theirs added lost where the merge has overlap", theirs: [1, 2, 3, 7], result: written([1, 2, 3, 9], true), want: [] },
  ])("$name", ({ theirs, result, want }) => {
    const insert7: Piece = { side: 1, s: 3, e: 3, bs: 3, be: 4, lo: 3, hi: 3 };
    const pieces = theirs.includes(7) ? [insert9, insert7] : [insert9];
    const table = new LineTable();
    for (let id = 0; id < 10; id++) table.id(`${id}`);
    expect(checker(table, base, mine, theirs, pieces, result)).toEqual(want);
  });
});
