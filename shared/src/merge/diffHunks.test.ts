import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { type Hunk, MAX_MYERS_EDITS, diffHunks, lcsHunks, myersHunks, unitTieRule } from "./diffHunks";

const chars = (s: string): string[] => Array.from(s);

/** Text units as the engine cuts them: runs without a line break, and each "\n" alone. */
const runs = (s: string): string[] => s.split(/(\n)/).filter((u) => u !== "");

/** Checks that hunks are ordered, apart, non-empty, and that everything between them is equal. */
function checkShape<T>(a: readonly T[], b: readonly T[], hunks: readonly Hunk[]): void {
  let ai = 0;
  let bi = 0;
  for (const h of hunks) {
    expect(h.aStart).toBeGreaterThanOrEqual(ai);
    expect(h.bStart - bi).toBe(h.aStart - ai);
    expect(h.aEnd - h.aStart + (h.bEnd - h.bStart)).toBeGreaterThan(0);
    for (; ai < h.aStart; ai++, bi++) expect(a[ai]).toBe(b[bi]);
    ai = h.aEnd;
    bi = h.bEnd;
  }
  expect(a.length - ai).toBe(b.length - bi);
  for (; ai < a.length; ai++, bi++) expect(a[ai]).toBe(b[bi]);
}

/** Rebuilds b from a and the hunks. */
function rebuild<T>(a: readonly T[], hunks: readonly Hunk[], b: readonly T[]): T[] {
  const out: T[] = [];
  let ai = 0;
  for (const h of hunks) {
    out.push(...a.slice(ai, h.aStart), ...b.slice(h.bStart, h.bEnd));
    ai = h.aEnd;
  }
  out.push(...a.slice(ai));
  return out;
}

function lcsLength<T>(a: readonly T[], b: readonly T[]): number {
  let prev = new Array<number>(b.length + 1).fill(0);
  for (let i = 1; i <= a.length; i++) {
    const cur = new Array<number>(b.length + 1).fill(0);
    for (let j = 1; j <= b.length; j++) {
      cur[j] = a[i - 1] === b[j - 1] ? (prev[j - 1] as number) + 1 : Math.max(prev[j] as number, cur[j - 1] as number);
    }
    prev = cur;
  }
  return prev[b.length] as number;
}

const edits = (hunks: readonly Hunk[]): number => hunks.reduce((s, h) => s + h.aEnd - h.aStart + h.bEnd - h.bStart, 0);

const h = (aStart: number, aEnd: number, bStart: number, bEnd: number): Hunk => ({ aStart, aEnd, bStart, bEnd });

describe("diffHunks", () => {
  const manyLines = Array.from({ length: 200 }, (_, i) => `line ${i} of the note`).join("\n");

  it.each([
    { name: "equal sequences give no hunk", a: "one\ntwo\n", b: "one\ntwo\n", want: [] },
    { name: "empty against non-empty is one hunk", a: "", b: "x\ny", want: [h(0, 0, 0, 3)] },
    { name: "non-empty against empty is one hunk", a: "x\ny", b: "", want: [h(0, 3, 0, 0)] },
    // Units of "p\nq\nr\nz": p \n q \n r \n z; the two lines q and r (units 2..6) become three.
    { name: "two lines replaced by three is one hunk over all five", a: "p\nq\nr\nz", b: "p\nQ\nR\nS\nz", want: [h(2, 6, 2, 8)] },
    { name: "a last line gaining its break", a: "p\nx", b: "p\nx\ny", want: [h(3, 3, 3, 5)] },
    { name: "paired lines are diffed each on its own", a: "ab\ncd\n", b: "aX\ncY\n", want: [h(1, 2, 1, 2), h(4, 5, 4, 5)] },
  ])("$name", ({ a, b, want }) => {
    expect(diffHunks(chars(a), chars(b))).toEqual(want);
  });

  it("puts a one-word change in one line of many inside that line's units only", () => {
    const b = manyLines.replace("line 120 of", "line 120 in");
    const a = runs(manyLines);
    const bu = runs(b);
    const got = diffHunks(a, bu);
    expect(got).toHaveLength(1);
    const [only] = got as [Hunk];
    expect(only.aEnd - only.aStart).toBe(1);
    expect(a[only.aStart]).toBe("line 120 of the note");
    expect(bu[only.bStart]).toBe("line 120 in the note");
  });

  it("gives one hunk over the whole middle of unrelated sequences too large for both searches", () => {
    // 2,100 x 2,100 lines exceed the table; no line is shared, so Myers needs 4,200 edits.
    const a = Array.from({ length: 2100 }, (_, i) => `a${i}\n`).join("");
    const b = Array.from({ length: 2101 }, (_, i) => `b${i}\n`).join("");
    const au = runs("head\n" + a + "tail\n");
    const bu = runs("head\n" + b + "tail\n");
    expect(diffHunks(au, bu)).toEqual([h(2, au.length - 2, 2, bu.length - 2)]);
  });

  it("rebuilds b and is the same on every run, for random texts", () => {
    const text = fc.string({ unit: fc.constantFrom("a", "b", "c", "\n", "😀", "\r"), maxLength: 60 });
    fc.assert(
      fc.property(text, text, (x, y) => {
        for (const cut of [chars, runs]) {
          const a = cut(x);
          const b = cut(y);
          const got = diffHunks(a, b);
          checkShape(a, b, got);
          expect(rebuild(a, got, b).join("")).toBe(y);
          expect(diffHunks(a, b)).toEqual(got);
        }
      }),
      { numRuns: 400 },
    );
  });
});

describe("lcsHunks", () => {
  it("finds a shortest edit for random sequences", () => {
    const seq = fc.array(fc.constantFrom("a", "b", "c", "\n"), { maxLength: 30 });
    fc.assert(
      fc.property(seq, seq, (a, b) => {
        const got = lcsHunks(a, 0, a.length, b, 0, b.length, unitTieRule);
        checkShape(a, b, got);
        expect(edits(got)).toBe(a.length + b.length - 2 * lcsLength(a, b));
      }),
      { numRuns: 400 },
    );
  });

  it("hands middles too large for the table to the Myers search", () => {
    // 3,000 x 3,000 distinct units with five replaced: 9,000,000 cells, ten edits.
    const a = Array.from({ length: 3000 }, (_, i) => i);
    const b = a.map((x) => (x % 600 === 7 ? -x : x));
    expect(lcsHunks(a, 0, 3000, b, 0, 3000, () => true)).toEqual([7, 607, 1207, 1807, 2407].map((i) => h(i, i + 1, i, i + 1)));
  });

  it("answers in absolute indices within the given ranges", () => {
    expect(lcsHunks(chars("zzabcz"), 2, 5, chars("yaXcyy"), 1, 4, unitTieRule)).toEqual([h(3, 4, 2, 3)]);
  });

  it("places a removed line break after the units inserted before it", () => {
    // Either "x" or "\n" can be kept; the unit rule keeps the break and inserts x before it.
    expect(lcsHunks(["\n", "x"], 0, 2, ["x", "\n"], 0, 2, unitTieRule)).toEqual([h(0, 0, 0, 1), h(1, 2, 2, 2)]);
    expect(lcsHunks(["\n", "x"], 0, 2, ["x", "\n"], 0, 2, () => true)).toEqual([h(0, 1, 0, 0), h(2, 2, 1, 2)]);
  });
});

describe("myersHunks", () => {
  it("finds a shortest edit for random sequences", () => {
    const seq = fc.array(fc.integer({ min: 0, max: 3 }), { maxLength: 40 });
    fc.assert(
      fc.property(seq, seq, (a, b) => {
        const got = myersHunks(a, 0, a.length, b, 0, b.length);
        expect(got).toBeDefined();
        checkShape(a, b, got as Hunk[]);
        expect(edits(got as Hunk[])).toBe(a.length + b.length - 2 * lcsLength(a, b));
      }),
      { numRuns: 400 },
    );
  });

  it("gives up past its edit bound, early or after the search", () => {
    const a = Array.from({ length: 5000 }, (_, i) => i);
    const fresh = (count: number): number[] => Array.from({ length: count }, (_, i) => -i - 1);
    // Nothing shared: the multiset count rejects the pair before searching.
    expect(myersHunks(a, 0, 3000, fresh(3000), 0, 3000)).toBeUndefined();
    // Drop 2,000 units and add 2,000: exactly the bound, found.
    const atBound = [...a.slice(2000), ...fresh(2000)];
    expect(edits(myersHunks(a, 0, 5000, atBound, 0, 5000) ?? [])).toBe(MAX_MYERS_EDITS);
    // One edit more: the count already shows it cannot fit.
    const pastBound = [...a.slice(2000), ...fresh(2001)];
    expect(myersHunks(a, 0, 5000, pastBound, 0, 5001)).toBeUndefined();
    // The same units reversed: the count lets the search start, and it runs out.
    expect(myersHunks(a, 0, 3000, a.slice(0, 3000).reverse(), 0, 3000)).toBeUndefined();
    // Two searches run to the bound: slow on a busy machine, whatever the timeout says.
  }, 60_000);
});
