import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { type Splice, applyEdits, cutsPair, diffEdits, editsOver, splitLines, wellFormedText, wellFormedValue } from "./edits";

const lines = (count: number, f: (i: number) => string): string => Array.from({ length: count }, (_, i) => f(i)).join("\n");

describe("diffEdits", () => {
  const hundred = lines(100, (i) => `This is line ${i} of a note long enough to take the line diff.`);

  it.each<{ name: string; a: string; b: string; want: Splice[] }>([
    { name: "equal texts give nothing", a: "same", b: "same", want: [] },
    { name: "one letter before the last", a: "abc", b: "abXc", want: [[2, "", "X"]] },
    { name: "from empty", a: "", b: "new", want: [[0, "", "new"]] },
    { name: "to empty", a: "old", b: "", want: [[0, "old", ""]] },
    // A pair that starts like the one after it: the splice must not split either.
    { name: "an emoji inserted before a similar one", a: "x😀", b: "x😁😀", want: [[1, "", "😁"]] },
    { name: "an emoji inserted after another", a: "😀", b: "😀😀", want: [[2, "", "😀"]] },
    { name: "a changed pair is replaced whole", a: "a😀b", b: "a😁b", want: [[1, "😀", "😁"]] },
    {
      name: "one changed line in a hundred covers only the changed characters",
      a: hundred,
      b: hundred.replace("line 50 of", "line 50 in"),
      want: [[hundred.indexOf("line 50 of") + 8, "of", "in"]],
    },
    {
      name: "two distant changes give two splices",
      a: hundred,
      b: hundred.replace("line 3 of", "line 3 at").replace("line 97 of", "line 97 after"),
      want: [
        [hundred.indexOf("line 3 of") + 7, "of", "at"],
        [hundred.indexOf("line 97 of") + 8, "of", "after"],
      ],
    },
  ])("$name", ({ a, b, want }) => {
    const got = diffEdits(a, b);
    expect(got).toEqual(want);
    expect(applyEdits(a, got)).toBe(b);
  });

  it("keeps a small change within 512 units as one splice over the differing middle", () => {
    const a = "head " + "x".repeat(200) + " tail";
    const b = "head " + "y".repeat(300) + " tail";
    expect(diffEdits(a, b)).toEqual([[5, "x".repeat(200), "y".repeat(300)]]);
  });

  it("rebuilds b and never cuts a pair, for random texts with pairs and CRLF", () => {
    const piece = fc.constantFrom("a", "b", "word ", "\n", "\r\n", "😀", "😁", "é", "漢", "  ", "- [ ] task\n");
    const text = fc.array(piece, { maxLength: 600, size: "max" }).map((p) => p.join(""));
    // Edited copies share most lines, as saves of a note do; fully random pairs exercise the rest.
    const edited = text.chain((a) =>
      fc
        .array(fc.tuple(fc.nat(a.length), fc.nat(40), fc.array(piece, { maxLength: 8 })), { maxLength: 6 })
        .map((cuts) => {
          let b = a;
          for (const [at, drop, put] of cuts) b = b.slice(0, at) + put.join("") + b.slice(at + drop);
          return [a, wellFormedText(b)] as const;
        }),
    );
    fc.assert(
      fc.property(fc.oneof(edited, fc.tuple(text, text)), ([a, b]) => {
        const got = diffEdits(a, b);
        expect(applyEdits(a, got)).toBe(b);
        expect(cutsPair(got)).toBe(false);
      }),
      { numRuns: 500 },
    );
  });
});

describe("applyEdits", () => {
  it.each<{ name: string; edits: Splice[]; err: string }>([
    { name: "a remove that is not there", edits: [[2, "x", "y"]], err: "engine: an edit at 2 does not match its base" },
    { name: "a remove past the end", edits: [[5, "fg", ""]], err: "engine: an edit at 5 does not match its base" },
    { name: "a splice starting before the previous end", edits: [[0, "abc", ""], [2, "c", ""]], err: "engine: an edit at 2 does not match its base" },
    { name: "a start that is not a whole offset", edits: [[1.5, "b", ""]], err: "engine: an edit at 1.5 does not match its base" },
    { name: "an insertion past the end", edits: [[10, "", "X"]], err: "engine: an edit at 10 does not match its base" },
    { name: "an insertion after an edit at the end", edits: [[5, "f", ""], [7, "", "X"]], err: "engine: an edit at 7 does not match its base" },
    { name: "a remove that is not a string", edits: [[1, 1 as unknown as string, ""]], err: "engine: an edit at 1 does not match its base" },
    { name: "a remove that is missing", edits: [[0, undefined as unknown as string, "x"]], err: "engine: an edit at 0 does not match its base" },
    { name: "an insert that is not a string", edits: [[0, "a", null as unknown as string]], err: "engine: an edit at 0 does not match its base" },
    { name: "an insert that is an array", edits: [[6, "", ["x"] as unknown as string]], err: "engine: an edit at 6 does not match its base" },
  ])("refuses $name", ({ edits, err }) => {
    expect(() => applyEdits("abcdef", edits)).toThrow(err);
  });

  it("applies ordered splices, touching ones included", () => {
    expect(applyEdits("abcdef", [[0, "ab", "X"], [2, "c", "Y"], [5, "f", "Z"]])).toBe("XYdeZ");
    expect(applyEdits("abc", [])).toBe("abc");
    expect(applyEdits("abc", [[3, "", "X"]])).toBe("abcX");
  });
});

describe("editsOver", () => {
  it("reads a lone surrogate of the sender as the base's U+FFFD", () => {
    const edits: Splice[] = [[0, "a", "A"], [1, "\ud800", "x"], [2, "b\udc00", ""]];
    expect(editsOver("a\ufffdb\ufffd", edits)).toEqual([[0, "a", "A"], [1, "\ufffd", "x"], [2, "b\ufffd", ""]]);
  });

  it("leaves other differences for applyEdits to refuse, and answers the same list when nothing changes", () => {
    const other: Splice[] = [[0, "\ud800", "x"]];
    expect(editsOver("q", other)).toBe(other);
    const fine: Splice[] = [[0, "a", "b"]];
    expect(editsOver("a", fine)).toBe(fine);
  });
});

describe("cutsPair and splitLines", () => {
  it.each<[Splice[], boolean]>([
    [[[0, "a😀", "b"]], false],
    [[[0, "\ude00x", ""]], true],
    [[[0, "", "x\ud83d"]], true],
    [[[0, "", ""]], false],
  ])("cutsPair(%j) is %s", (edits, want) => {
    expect(cutsPair(edits)).toBe(want);
  });

  it.each([
    ["", []],
    ["\n", ["\n"]],
    ["a\n\nb", ["a", "\n", "\n", "b"]],
    ["a\r\nb\n", ["a\r", "\n", "b", "\n"]],
  ])("splitLines(%j)", (text, want) => {
    expect(splitLines(text)).toEqual(want);
  });
});

describe("well-formed texts and values", () => {
  it.each([
    ["plain", "plain"],
    ["pair 😀 kept", "pair 😀 kept"],
    ["lone \ud800 high", "lone \ufffd high"],
    ["\udc00 low first", "\ufffd low first"],
    ["high at end \ud83d", "high at end \ufffd"],
    ["swapped \ude00\ud83d", "swapped \ufffd\ufffd"],
  ])("wellFormedText(%j)", (text, want) => {
    expect(wellFormedText(text)).toBe(want);
  });

  it("answers the very same value when nothing needs repair", () => {
    const value = { a: [1, "two", { three: "😀" }], b: null, c: new Uint8Array([1]) };
    expect(wellFormedValue(value)).toBe(value);
  });

  it("repairs keys and nested strings, copying only what changed", () => {
    const inner = { keep: "x" };
    const value = { "k\ud800": ["a", "b\udc00"], inner };
    const got = wellFormedValue(value);
    expect(got).not.toBe(value);
    expect(got).toEqual({ "k\ufffd": ["a", "b\ufffd"], inner });
    expect((got as Record<string, unknown>).inner).toBe(inner);
  });

  it("keeps a member named __proto__ a member of the repaired map", () => {
    const value = JSON.parse('{"__proto__": {"x": 1}, "y": "\\ud800"}') as Record<string, unknown>;
    const got = wellFormedValue(value);
    expect(Object.keys(got)).toEqual(["__proto__", "y"]);
    expect(Object.getPrototypeOf(got)).toBe(Object.prototype);
    expect(JSON.stringify(got)).toBe('{"__proto__":{"x":1},"y":"\ufffd"}');
  });
});
