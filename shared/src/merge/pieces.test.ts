import { describe, expect, it } from "vitest";
import { LineTable } from "./lines";
import { fights, piecesOf, type Piece } from "./pieces";

function pieces(base: string, side: string): Omit<Piece, "side">[] {
  const table = new LineTable();
  const ids = (s: string): number[] => table.idsOf(s.split(""));
  return piecesOf(ids(base), ids(side), 0, table).map(({ s, e, bs, be, lo, hi }) => ({ s, e, bs, be, lo, hi }));
}

describe("piecesOf", () => {
  it.each([
    { name: "no change, no piece", base: "abc", side: "abc", want: [] },
    {
      name: "two far changes stay apart",
      base: "a" + "0123456789".repeat(7) + "b",
      side: "A" + "0123456789".repeat(7) + "B",
      want: [
        { s: 0, e: 1, bs: 0, be: 1, lo: 0, hi: 1 },
        { s: 71, e: 72, bs: 71, be: 72, lo: 71, hi: 72 },
      ],
    },
    { name: "a line moved a short way glues into one piece", base: "abcd", side: "bcad", want: [{ s: 0, e: 3, bs: 0, be: 3, lo: 0, hi: 3 }] },
    {
      name: "a repeated block between two hunks glues them",
      base: "apqb",
      side: "ApqpqB",
      want: [{ s: 0, e: 4, bs: 0, be: 6, lo: 0, hi: 4 }],
    },
    {
      name: "blank lines between hunks never count as a repeated block",
      base: "a  b",
      side: "A    B",
      want: [
        { s: 0, e: 1, bs: 0, be: 1, lo: 0, hi: 1 },
        { s: 3, e: 4, bs: 3, be: 6, lo: 3, hi: 4 },
      ],
    },
    { name: "an inserted line slides over equal neighbours", base: "abbc", side: "abbbc", want: [{ s: 3, e: 3, bs: 3, be: 4, lo: 1, hi: 3 }] },
  ])("$name", ({ base, side, want }) => {
    expect(pieces(base, side)).toEqual(want);
  });
});

describe("fights", () => {
  const p = (side: 0 | 1, s: number, e: number, lines: number, lo = s, hi = e): Piece => ({
    side,
    s,
    e,
    bs: 0,
    be: lines,
    lo,
    hi,
  });
  it.each([
    { name: "two insertions", a: p(0, 2, 2, 1), b: p(1, 2, 2, 1), want: false },
    { name: "an insertion inside a pure deletion", a: p(0, 3, 3, 1), b: p(1, 2, 5, 0), want: false },
    { name: "an insertion strictly inside a rewrite", a: p(0, 3, 3, 1), b: p(1, 2, 5, 2), want: true },
    { name: "an insertion at a rewrite's start", a: p(0, 2, 2, 1), b: p(1, 2, 5, 2), want: false },
    { name: "an insertion whose slide covers a one-line rewrite", a: p(0, 2, 2, 1, 2, 3), b: p(1, 2, 3, 1), want: true },
    { name: "overlapping pure deletions", a: p(0, 1, 4, 0), b: p(1, 2, 6, 0), want: false },
    { name: "a deletion overlapping a rewrite", a: p(0, 1, 4, 0), b: p(1, 3, 6, 1), want: true },
    { name: "touching rewrites", a: p(0, 1, 3, 1), b: p(1, 3, 6, 1), want: false },
  ])("$name", ({ a, b, want }) => {
    expect(fights(a, b)).toBe(want);
    expect(fights(b, a)).toBe(want);
  });
});
