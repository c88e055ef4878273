import { describe, expect, it } from "vitest";
import { mergeLines } from "./mergeLines";

const lines = (s: string): string[] => s.split("|").map((l) => l + "\n");

describe("mergeLines", () => {
  it("tells which lines stand for base lines and which were combined", () => {
    const r = mergeLines(
      lines("keep|the quick brown fox jumps|tail"),
      lines("keep|the slow brown fox jumps|tail|mine"),
      lines("keep|the quick brown fox leaps|tail"),
    );
    expect(r).toEqual({
      lines: lines("keep|the slow brown fox leaps|tail|mine"),
      overlap: false,
      fightAtEnd: false,
      made: [
        {
          line: "the slow brown fox leaps\n",
          of: ["the slow brown fox jumps\n", "the quick brown fox leaps\n"],
        },
      ],
      from: [0, -1, 2, -1],
    });
  });

  it("reports a conflict on the last lines", () => {
    const r = mergeLines(lines("a|b"), lines("a|m"), lines("a|t"));
    expect(r.lines).toEqual(lines("a|m"));
    expect(r.overlap).toBe(true);
    expect(r.fightAtEnd).toBe(true);
  });

  it("merges what differs inside the head both versions share", () => {
    // Both put the same title above the first line and edit different words of it.
    const r = mergeLines(lines("one two three four"), lines("# Title|one 2 three four"), lines("# Title|one two three 4"));
    expect(r.lines).toEqual(lines("# Title|one 2 three 4"));
    expect(r.overlap).toBe(false);
  });

  it("cuts from the base only what mine's shared head keeps of it", () => {
    const r = mergeLines(lines("a|b|x|c|d"), lines("a|B|x m|C|d"), lines("a|B|x|t|C|d"));
    expect(r.lines).toEqual(lines("a|B|x m|C|d"));
    expect(r.overlap).toBe(true);
  });
});
