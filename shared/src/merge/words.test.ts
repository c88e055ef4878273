import { describe, expect, it } from "vitest";
import { combineLine, insertedApart, lineOf } from "./words";

describe("lineOf", () => {
  it.each([
    { name: "equal lines", base: "a b\n", side: "a b\n", want: 2 },
    { name: "fewer than two anchors", base: "a b\n", side: "a c\n", want: 0 },
    { name: "the side continues the base", base: "- [ ]\n", side: "- [ ] buy milk\n", want: 2 },
    { name: "half the side kept", base: "one two three four\n", side: "one 2 three four\n", want: 2 },
    { name: "less than half kept", base: "one two three\n", side: "one many more words three\n", want: 1 },
    { name: "anchors must keep their order", base: "one two three\n", side: "three two one\n", want: 0 },
    { name: "repeated words are no anchors", base: "a a b b\n", side: "a a b b c\n", want: 0 },
  ])("$name", ({ base, side, want }) => {
    expect(lineOf(base, side)).toBe(want);
  });
});

describe("combineLine", () => {
  it.each([
    {
      name: "different words changed",
      base: "the quick brown fox jumps\n",
      mine: "the slow brown fox jumps\n",
      theirs: "the quick brown fox leaps\n",
      want: "the slow brown fox leaps\n",
    },
    { name: "the same word changed", base: "a b c\n", mine: "a x c\n", theirs: "a y c\n", want: undefined },
    { name: "both inserted apart at one point", base: "a b\n", mine: "a b mine\n", theirs: "a b theirs\n", want: "a b theirs mine\n" },
    { name: "fewer than two shared anchors", base: "a b c\n", mine: "a X c\n", theirs: "a b Y\n", want: undefined },
    {
      name: "a side that rewrote most of the line",
      base: "a b\n",
      mine: "a lots of new words b\n",
      theirs: "x a b\n",
      want: undefined,
    },
  ])("$name", ({ base, mine, theirs, want }) => {
    expect(combineLine(base, mine, theirs)).toBe(want);
  });
});

describe("insertedApart", () => {
  it.each([
    { name: "theirs then mine", base: " ", mine: " m ", theirs: " t ", want: " t m " },
    { name: "a blank from theirs keeps them apart", base: " \n", mine: " m\n", theirs: " t \n", want: " t m\n" },
    { name: "no blank between them", base: " \n", mine: " m\n", theirs: " t\n", want: undefined },
    { name: "nothing between the insertions", base: "ab", mine: "axb", theirs: "ayb", want: undefined },
    { name: "different insertion points", base: "a b", mine: "a x b", theirs: "a b y", want: undefined },
    { name: "one side inserted nothing", base: "a b", mine: "a b", theirs: "a x b", want: undefined },
  ])("$name", ({ base, mine, theirs, want }) => {
    expect(insertedApart(base, mine, theirs)).toBe(want);
  });
});
