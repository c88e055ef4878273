import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { merge3 } from "./diff3";
import { LineTable, splitLines } from "./lines";
import { MAX_MYERS_EDITS } from "./diffHunks";
import { MAX_ROUNDS, mergeLineIds, mergeLines } from "./mergeLines";
import { MAX_PAIRED } from "./runs";
import { LAYOUT_WEIGHT, MergeWork } from "./work";
import { repeatedUnit } from "../bench/mergeCases.test-support";

// Texts as edits of a base: a small pool of lines so that lines repeat, list items, words
// that can combine, blank lines, surrogate pairs.
const POOL = [
  "a",
  "b",
  "c",
  "",
  "  ",
  "- [ ]",
  "- [ ] milk",
  "> quote",
  "the quick brown fox",
  "the slow brown fox",
  "the quick brown cat",
  "emoji 😀 here",
  "emoji 😁 here",
  "漢字 line",
];

type Op =
  | { kind: "insert"; at: number; lines: string[] }
  | { kind: "delete"; at: number; count: number }
  | { kind: "replace"; at: number; line: string }
  | { kind: "move"; at: number; count: number; to: number };

const line = fc.constantFrom(...POOL);
const op: fc.Arbitrary<Op> = fc.oneof(
  fc.record({ kind: fc.constant("insert" as const), at: fc.nat(), lines: fc.array(line, { minLength: 1, maxLength: 3 }) }),
  fc.record({ kind: fc.constant("delete" as const), at: fc.nat(), count: fc.integer({ min: 1, max: 3 }) }),
  fc.record({ kind: fc.constant("replace" as const), at: fc.nat(), line }),
  fc.record({ kind: fc.constant("move" as const), at: fc.nat(), count: fc.integer({ min: 1, max: 4 }), to: fc.nat() }),
);

function edit(lines: readonly string[], ops: readonly Op[]): string[] {
  const out = [...lines];
  for (const o of ops) {
    const at = out.length === 0 ? 0 : o.at % (out.length + 1);
    if (o.kind === "insert") out.splice(at, 0, ...o.lines);
    else if (o.kind === "delete") out.splice(at, o.count);
    else if (o.kind === "replace") out.splice(at, 1, o.line);
    else {
      const block = out.splice(at, o.count);
      out.splice(o.to % (out.length + 1), 0, ...block);
    }
  }
  return out;
}

/** Joins lines with a break per line: "\n" or "\r\n" as the flags say, the last one optional. */
function join(lines: readonly string[], crlf: readonly boolean[], finalBreak: boolean): string {
  let s = "";
  lines.forEach((l, i) => {
    s += l;
    if (i < lines.length - 1 || finalBreak) s += crlf[i % Math.max(1, crlf.length)] ? "\r\n" : "\n";
  });
  return s;
}

interface Triple {
  base: string;
  mine: string;
  theirs: string;
}

const triple = (breaks: fc.Arbitrary<boolean[]>): fc.Arbitrary<Triple> =>
  fc
    .record({
      base: fc.array(line, { maxLength: 20 }),
      mineOps: fc.array(op, { maxLength: 4 }),
      theirsOps: fc.array(op, { maxLength: 4 }),
      breaks,
      finals: fc.tuple(fc.boolean(), fc.boolean(), fc.boolean()),
    })
    .map(({ base, mineOps, theirsOps, breaks, finals }) => ({
      base: join(base, breaks, finals[0]),
      mine: join(edit(base, mineOps), breaks, finals[1]),
      theirs: join(edit(base, theirsOps), breaks, finals[2]),
    }));

const lfTexts = triple(fc.constant([false]));
const mixedTexts = triple(fc.array(fc.boolean(), { minLength: 1, maxLength: 5 }));

const wellFormed = (s: string): boolean => !/\p{Surrogate}/u.test(s);

describe("merge3 properties", () => {
  it("answers mine when theirs kept the base, theirs when mine did, and x when both made x", () => {
    fc.assert(
      fc.property(mixedTexts, ({ base, mine, theirs }) => {
        expect(merge3(base, mine, base)).toEqual({ content: mine, overlap: false });
        expect(merge3(base, base, theirs)).toEqual({ content: theirs, overlap: false });
        expect(merge3(base, theirs, theirs)).toEqual({ content: theirs, overlap: false });
      }),
      { numRuns: 300 },
    );
  });

  it("gives the same answer every time, whatever ran before", () => {
    fc.assert(
      fc.property(mixedTexts, mixedTexts, (t, other) => {
        const first = merge3(t.base, t.mine, t.theirs);
        merge3(other.base, other.mine, other.theirs);
        expect(merge3(t.base, t.mine, t.theirs)).toEqual(first);
      }),
      { numRuns: 300 },
    );
  });

  it("keeps every line either side added in a clean merge, and keeps texts well-formed", () => {
    // Lines of single words never combine, so a kept line stands verbatim in the text.
    const words = fc.constantFrom("a", "b", "c", "", "x😀", "- [ ]");
    const texts = fc
      .record({
        base: fc.array(words, { maxLength: 20 }),
        mineOps: fc.array(op, { maxLength: 4 }),
        theirsOps: fc.array(op, { maxLength: 4 }),
        finalBreak: fc.boolean(),
      })
      .map(({ base, mineOps, theirsOps, finalBreak }) => ({
        base: join(base, [false], true),
        mine: join(edit(base, mineOps), [false], finalBreak),
        theirs: join(edit(base, theirsOps), [false], true),
      }));
    const count = (lines: readonly string[]): Map<string, number> => {
      const m = new Map<string, number>();
      for (const l of lines) m.set(l, (m.get(l) ?? 0) + 1);
      return m;
    };
    const linesOf = (s: string): string[] => splitLines(s).map((l) => l.replace(/\n$/, ""));
    fc.assert(
      fc.property(texts, ({ base, mine, theirs }) => {
        const r = merge3(base, mine, theirs);
        expect(wellFormed(r.content)).toBe(true);
        if (r.overlap) return;
        const got = count(linesOf(r.content));
        const b = count(linesOf(base));
        for (const side of [mine, theirs]) {
          for (const [l, n] of count(linesOf(side))) {
            expect(got.get(l) ?? 0).toBeGreaterThanOrEqual(n - (b.get(l) ?? 0));
          }
        }
      }),
      { numRuns: 500 },
    );
  });

  it("keeps every added line of a clean line merge, verbatim or as a source of a combined line", () => {
    fc.assert(
      fc.property(lfTexts, ({ base, mine, theirs }) => {
        const lines = (s: string): string[] => splitLines(s.endsWith("\n") || s === "" ? s : s + "\n");
        const [b, m, t] = [lines(base), lines(mine), lines(theirs)];
        const r = mergeLines(b, m, t);
        if (r.overlap) return;
        const got = new Map<string, number>();
        const combined = new Set(r.made.map((x) => x.line));
        for (const l of r.lines) if (!combined.has(l)) got.set(l, (got.get(l) ?? 0) + 1);
        for (const x of r.made) for (const src of x.of) got.set(src, (got.get(src) ?? 0) + 1);
        for (const side of [m, t]) {
          const want = new Map<string, number>();
          for (const l of side) want.set(l, (want.get(l) ?? 0) + 1);
          for (const l of b) want.set(l, (want.get(l) ?? 0) - 1);
          for (const [l, n] of want) expect(got.get(l) ?? 0).toBeGreaterThanOrEqual(n);
        }
      }),
      { numRuns: 500 },
    );
  });
});

/** The line merge on texts split into lines, with the work it did. */
function measured(base: string, mine: string, theirs: string): { work: MergeWork; lines: number } {
  const table = new LineTable();
  const ids = (s: string): number[] => table.idsOf(splitLines(s));
  const [b, m, t] = [ids(base), ids(mine), ids(theirs)];
  mergeLineIds(table, b, m, t);
  return { work: table.work, lines: b.length + m.length + t.length };
}

/**
 * What a merge may spend past its budget: every step is checked before it starts except a
 * line diff's search (checked after) and the charge that finds the budget spent.
 */
function slack(lines: number): number {
  const edits = Math.min(lines, MAX_MYERS_EDITS);
  const search = lines + ((edits + 1) * (edits + 2)) / 2;
  return Math.max(search, LAYOUT_WEIGHT * 2 * lines, LAYOUT_WEIGHT * MAX_PAIRED);
}

describe("merge3 terminates within its bounds", () => {
  // Every line merge lays out at most MAX_ROUNDS + 1 times, and the whole merge, nested
  // merges included, stops within one step of its budget.
  const within = (base: string, mine: string, theirs: string): void => {
    const { work, lines } = measured(base, mine, theirs);
    expect(work.layouts).toBeLessThanOrEqual((MAX_ROUNDS + 1) * work.merges);
    expect(work.spent).toBeLessThanOrEqual(work.budget + slack(lines));
    const r = merge3(base, mine, theirs);
    expect(typeof r.content).toBe("string");
  };

  it("on random edits with mixed line breaks", () => {
    fc.assert(
      fc.property(mixedTexts, ({ base, mine, theirs }) => within(base, mine, theirs)),
      { numRuns: 300 },
    );
  });

  const rng = (seed: number): (() => number) => {
    let s = seed >>> 0;
    return () => {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      return s / 2 ** 32;
    };
  };

  it.each([
    {
      name: "long runs of one repeated line",
      make: (r: () => number) => {
        const base = Array.from({ length: 3000 }, () => "same line");
        const side = () => edit(base, Array.from({ length: 40 }, () => randomOp(r, ["same line", "other", ""])));
        return [base, side(), side()];
      },
    },
    {
      name: "many moved blocks on both sides",
      make: (r: () => number) => {
        const base = Array.from({ length: 2000 }, (_, i) => `line ${i} of the note`);
        const side = () =>
          edit(
            base,
            Array.from({ length: 150 }, () => ({
              kind: "move" as const,
              at: Math.floor(r() * 2000),
              count: 1 + Math.floor(r() * 20),
              to: Math.floor(r() * 2000),
            })),
          );
        return [base, side(), side()];
      },
    },
    {
      name: "every line edited by one side or the other",
      make: () => {
        const base = Array.from({ length: 2000 }, (_, i) => `word ${i} and more ${i}`);
        const mine = base.map((l, i) => (i % 2 === 0 ? `${l} mine` : l));
        const theirs = base.map((l, i) => (i % 2 === 1 || i % 7 === 0 ? `${l} theirs` : l));
        return [base, mine, theirs];
      },
    },
    {
      name: "surrogate pairs and CR LF mixed in",
      make: (r: () => number) => {
        const pool = ["😀 a", "😀 a\r", "b 😁", "\ud83d\ude02", "c", ""];
        const base = Array.from({ length: 1500 }, () => pool[Math.floor(r() * pool.length)]!);
        const side = () => edit(base, Array.from({ length: 60 }, () => randomOp(r, pool)));
        return [base, side(), side()];
      },
    },
  ])("on adversarial input: $name", ({ make }) => {
    for (let seed = 1; seed <= 3; seed++) {
      const [base, mine, theirs] = make(rng(seed)).map((lines) => lines.join("\n") + "\n") as [string, string, string];
      within(base, mine, theirs);
    }
    // Work is bounded by counting, not by the clock: a busy machine only makes this slower.
  }, 60_000);
});

describe("merge3 on one long line", () => {
  it("splits each line into words once, however often the merge compares it", () => {
    const words = Array.from({ length: 20_000 }, (_, i) => `word${i}`);
    const line = (at: number, word: string): string => words.map((w, i) => (i === at ? word : w)).join(" ");
    const [base, mine, theirs] = [words.join(" "), line(1, "MINE"), line(19_998, "THEIRS")];
    const { work } = measured(base + "\n", mine + "\n", theirs + "\n");
    expect(work.splits).toBe(3);
    expect(merge3(base, mine, theirs)).toEqual({ content: line(1, "MINE").replace("word19998", "THEIRS"), overlap: false });
  });
});

describe("merge3 on short lines repeated all over a note", () => {
  it("solves each nested merge once", () => {
    // Four repeats: 1,198 line merges when every repair round solved its runs afresh.
    const { base, mine, theirs } = repeatedUnit(4);
    const { work } = measured(base, mine, theirs);
    expect(work.exhausted).toBe(false);
    expect(work.merges).toBeLessThanOrEqual(64);
    expect(work.layouts).toBeLessThanOrEqual((MAX_ROUNDS + 1) * work.merges);
  });

  it.each([16, 64])("stops at its budget with mine and overlap, %i repeats", (times) => {
    const { base, mine, theirs } = repeatedUnit(times);
    const { work, lines } = measured(base, mine, theirs);
    expect(work.exhausted).toBe(true);
    expect(work.spent).toBeLessThanOrEqual(work.budget + slack(lines));
    expect(merge3(base, mine, theirs)).toEqual({ content: mine, overlap: true });
  }, 60_000);
});

function randomOp(r: () => number, pool: readonly string[]): Op {
  const at = Math.floor(r() * 1_000_000);
  const pick = (): string => pool[Math.floor(r() * pool.length)]!;
  switch (Math.floor(r() * 4)) {
    case 0:
      return { kind: "insert", at, lines: [pick(), pick()] };
    case 1:
      return { kind: "delete", at, count: 1 + Math.floor(r() * 5) };
    case 2:
      return { kind: "replace", at, line: pick() };
    default:
      return { kind: "move", at, count: 1 + Math.floor(r() * 5), to: Math.floor(r() * 1_000_000) };
  }
}
