import fc from "fast-check";
import { describe, expect, it, vi } from "vitest";
import { merge3 } from "./diff3";
import { WordTable } from "./words";
import { ModelWordTable } from "./words.model.test-support";

// Lines as edits of a base line: words from a small pool so that they repeat (and stop being
// anchors), blanks of every kind, surrogate pairs; edits by word and by character, so that an
// edit can join or split words right where two lines stop sharing their head or tail. Lines
// run from a few characters to several hundred, on both sides of the length from which a line
// reuses the words of a line split before.
const WORD_POOL = ["a", "b", "cc", "ddd", "é", "😀", "x😀y", "- [ ]", "1.", "the", "quick", "fox"];
const GAPS = [" ", " ", " ", "  ", "\t", " \t ", "\r"];
const CHARS = ["a", "z", " ", "\t", "\n", "\r", "\f", "\v", "😀", "\ud83d", "-"];

const word = fc.constantFrom(...WORD_POOL);
const gap = fc.constantFrom(...GAPS);

const baseLine: fc.Arbitrary<string> = fc
  .record({
    words: fc.oneof(
      fc.array(fc.tuple(word, gap), { maxLength: 12 }),
      fc.array(fc.tuple(word, gap), { minLength: 40, maxLength: 180 }),
    ),
    lead: fc.constantFrom("", " ", "\t"),
    end: fc.constantFrom("", "\n", "\r\n", " \n"),
  })
  .map(({ words, lead, end }) => lead + words.map(([w, g], i) => (i === words.length - 1 ? w : w + g)).join("") + end);

type Edit =
  | { kind: "word"; at: number; to: string }
  | { kind: "insertWord"; at: number; w: string }
  | { kind: "dropWord"; at: number }
  | { kind: "char"; at: number; c: string }
  | { kind: "dropChar"; at: number; count: number };

const editOf: fc.Arbitrary<Edit> = fc.oneof(
  fc.record({ kind: fc.constant("word" as const), at: fc.nat(), to: fc.oneof(word, fc.constantFrom("MINE", "THEIRS", "b b")) }),
  fc.record({ kind: fc.constant("insertWord" as const), at: fc.nat(), w: word }),
  fc.record({ kind: fc.constant("dropWord" as const), at: fc.nat() }),
  fc.record({ kind: fc.constant("char" as const), at: fc.nat(), c: fc.constantFrom(...CHARS) }),
  fc.record({ kind: fc.constant("dropChar" as const), at: fc.nat(), count: fc.integer({ min: 1, max: 3 }) }),
);

/** Applies edits; word edits act on the runs of non-blank characters found by a plain regex. */
function edited(line: string, edits: readonly Edit[]): string {
  let s = line;
  for (const e of edits) {
    if (e.kind === "char") {
      const at = e.at % (s.length + 1);
      s = s.slice(0, at) + e.c + s.slice(at);
    } else if (e.kind === "dropChar") {
      const at = s.length === 0 ? 0 : e.at % s.length;
      s = s.slice(0, at) + s.slice(at + e.count);
    } else {
      const found = [...s.matchAll(/[^ \t\n\r\f\v]+/g)];
      if (e.kind === "insertWord") {
        const at = found.length === 0 ? 0 : found[e.at % found.length]!.index;
        s = `${s.slice(0, at)}${e.w} ${s.slice(at)}`;
      } else if (found.length > 0) {
        const m = found[e.at % found.length]!;
        const to = e.kind === "word" ? e.to : "";
        s = s.slice(0, m.index) + to + s.slice(m.index + m[0].length);
      }
    }
  }
  return s;
}

/**
 * Lets the test runner's messages through between runs: a long run of properties without a
 * pause holds the worker past the runner's patience on a busy machine.
 */
const breathe = (): Promise<void> => new Promise((resolve) => setImmediate(resolve));

type Ask = { kind: "lineOf"; b: number; s: number } | { kind: "combine"; b: number; m: number; t: number };

const lineSet = fc
  .record({
    base: baseLine,
    sides: fc.array(fc.record({ from: fc.nat(), edits: fc.array(editOf, { maxLength: 4 }) }), { minLength: 2, maxLength: 6 }),
  })
  .map(({ base, sides }) => {
    const lines = [base];
    // Each side edits the base or a side made before it, as a merge's lines do.
    for (const side of sides) lines.push(edited(lines[side.from % lines.length]!, side.edits));
    return lines;
  });

const asks = (count: number): fc.Arbitrary<Ask[]> =>
  fc.array(
    fc.oneof(
      fc.record({ kind: fc.constant("lineOf" as const), b: fc.nat(count - 1), s: fc.nat(count - 1) }),
      fc.record({ kind: fc.constant("combine" as const), b: fc.nat(count - 1), m: fc.nat(count - 1), t: fc.nat(count - 1) }),
    ),
    { minLength: 1, maxLength: 8 },
  );

describe("WordTable against the plain model", () => {
  it("answers every relation and combination as the model does, in any order of asking", async () => {
    await fc.assert(
      fc.asyncProperty(
        lineSet.chain((lines) => fc.tuple(fc.constant(lines), asks(lines.length))),
        async ([lines, list]) => {
          await breathe();
          const text = (k: number): string => lines[k]!;
          const fast = new WordTable(text);
          const model = new ModelWordTable(text);
          for (const a of list) {
            if (a.kind === "lineOf") expect(fast.lineOf(a.b, a.s)).toBe(model.lineOf(a.b, a.s));
            else expect(fast.combineLine(a.b, a.m, a.t)).toBe(model.combineLine(a.b, a.m, a.t));
          }
        },
      ),
      { numRuns: 20_000 },
    );
  }, 300_000);

  it("combines a side's edits at both ends of a long line, and refuses edits of one word", () => {
    const words = Array.from({ length: 3_000 }, (_, i) => `w${i}`);
    const line = (changes: Record<number, string>): string => words.map((w, i) => changes[i] ?? w).join(" ") + "\n";
    const lines = [line({}), line({ 0: "MINE", 2_500: "M2" }), line({ 2_999: "THEIRS", 2: "T2" }), line({ 0: "OTHER" })];
    const text = (k: number): string => lines[k]!;
    const fast = new WordTable(text);
    const model = new ModelWordTable(text);
    for (const [b, m, t] of [
      [0, 1, 2],
      [0, 2, 1],
      [0, 1, 3],
      [1, 2, 0],
    ] as const) {
      expect(fast.combineLine(b, m, t) === model.combineLine(b, m, t)).toBe(true);
    }
    expect(fast.combineLine(0, 1, 2) === line({ 0: "MINE", 2: "T2", 2_500: "M2", 2_999: "THEIRS" })).toBe(true);
    expect(fast.combineLine(0, 1, 3)).toBeUndefined();
  });
});

describe("merge3 over the fast word table against merge3 over the model", () => {
  it("gives the same merge of one-line and few-line texts", async () => {
    vi.resetModules();
    vi.doMock("./words", async () => {
      const actual = await vi.importActual<typeof import("./words")>("./words");
      const model = await import("./words.model.test-support");
      return { ...actual, WordTable: model.ModelWordTable };
    });
    const { merge3: modelMerge3 } = await import("./diff3");
    vi.doUnmock("./words");
    expect(modelMerge3).not.toBe(merge3);

    const texts = lineSet.chain((lines) =>
      fc.record({
        base: fc.constant(lines[0]!),
        mine: fc.constantFrom(...lines),
        theirs: fc.constantFrom(...lines),
        more: fc.constantFrom("", "\nnext line\n", "\nnext line"),
      }),
    );
    await fc.assert(
      fc.asyncProperty(texts, async ({ base, mine, theirs, more }) => {
        await breathe();
        expect(merge3(base + more, mine + more, theirs + more)).toEqual(modelMerge3(base + more, mine + more, theirs + more));
      }),
      { numRuns: 5_000 },
    );
  }, 300_000);
});
