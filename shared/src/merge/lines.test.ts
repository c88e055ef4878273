import { describe, expect, it } from "vitest";
import { crlfOnly, OPEN_ITEM, splitLines } from "./lines";

describe("splitLines", () => {
  it.each([
    ["", []],
    ["a", ["a"]],
    ["a\nb", ["a\n", "b"]],
    ["a\r\n\nb\n", ["a\r\n", "\n", "b\n"]],
  ])("%j", (text, want) => {
    expect(splitLines(text)).toEqual(want);
  });
});

describe("crlfOnly", () => {
  it.each([
    { texts: ["a\r\nb", "c\r\n"], want: true },
    { texts: ["a\r\nb", "c\n"], want: false },
    { texts: ["\n"], want: false },
    { texts: ["a", "b"], want: false },
  ])("$texts", ({ texts, want }) => {
    expect(crlfOnly(texts)).toBe(want);
  });
});

describe("OPEN_ITEM", () => {
  it.each([
    ["- [ ]\n", true],
    ["  * [x]  \r\n", true],
    ["> > + []", true],
    ["123456789)\n", true],
    ["1.", true],
    ["\n", true],
    ["1234567890.\n", false],
    ["- [ ] milk\n", false],
    ["-[y]\n", false],
    ["text\n", false],
  ])("%j is %s", (line, want) => {
    expect(OPEN_ITEM.test(line)).toBe(want);
  });
});
