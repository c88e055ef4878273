import { buildSync } from "esbuild";
import { fileURLToPath } from "node:url";
import { Worker } from "node:worker_threads";
import { describe, expect, it } from "vitest";
import { compileFormula } from "./compile";
import { evaluateFormula } from "./evaluate";
import { parseFormula } from "./parser";
import { mixed } from "./mixedText";
import { chainOutcome, providerFor, tasksSchema } from "./testLibrary.test-support";
import { T } from "./types";
import { FRow } from "./values";

const schema = tasksSchema([{ key: "constructor", name: "__proto__", type: T.number }]);
const row = new FRow("tasks", "t1", { id: "t1", title: "x", properties: { "p-price-a1": 2, constructor: 5 } });
const env = { now: 0, zone: "UTC", locale: "en-US" };

/** What a formula comes to: its value, its failure reason, or its first error. */
function outcome(src: string): string {
  const compiled = compileFormula(src, schema, providerFor(schema));
  if (!compiled.ok) return `error ${compiled.errors[0]?.code}: ${compiled.errors[0]?.message}`;
  const r = evaluateFormula(compiled, row, env);
  return r.ok ? `value ${JSON.stringify(r.value)}` : `stopped ${r.reason}`;
}

const lit = (n: number): string => JSON.stringify("x".repeat(n));


// Each answers its limit, cycle, depth or error text; the time the worst of them take is measured
// in formula.bench.ts (a hang fails here by the test's own timeout).
describe("adversarial formulas answer", () => {
  it.each([
    { name: "10,000 opening parentheses", src: "(".repeat(10_000), want: "error limit: This formula is nested too deeply." },
    { name: "16,383 minus signs before a 1", src: "-".repeat(16_383) + "1", want: "error limit: This formula is nested too deeply." },
    { name: "a 2,100-term sum", src: Array(2100).fill("1").join(" + "), want: "error limit: This formula has too many nested operations." },
    { name: "split of a 10,001-character literal", src: `split(${lit(10_001)}, "").length()`, want: "stopped limit" },
    { name: "split of 10,000 characters", src: `split(${lit(10_000)}, "").length()`, want: "value 10000" },
    { name: "text doubled past 1,000,000", src: `let a = ${lit(8000)}, b = a + a, c = b + b, d = c + c, e = d + d, f = e + e, g = f + f, h = g + g, i = h + h in length(i)`, want: "stopped limit" },
    { name: "replace growing past the text limit", src: `replace(${lit(10_000)}, "x", ${lit(200)})`, want: "stopped limit" },
    { name: "join past the text limit", src: `split(${lit(9_000)}, "").map(c => ${lit(200)}).join()`, want: "stopped limit" },
    { name: "map inside map over 10,000 items", src: `split(${lit(10_000)}, "").map(a => split(${lit(100)}, "").map(b => 1).sum()).sum()`, want: "stopped limit" },
    { name: "a sort of 10,000 items", src: `split(${mixed(10_000)}, "").sort().length()`, want: "stopped limit" },
    { name: "a sort of 2,000 items", src: `split(${mixed(2_000)}, "").sort().first()`, want: 'value "a"' },
    { name: "equality of two 10,000-item lists", src: `let l = split(${lit(10_000)}, "") in l == l`, want: "value true" },
    { name: "constructor as a property key reads the row's own value", src: "constructor", want: "value 5" },
    { name: "__proto__ as a property name reads the same", src: "p(\"__proto__\") + 1", want: "value 6" },
    { name: "an inherited member is never a row's value", src: 'p("Due") == empty and isEmpty(p("p-tags-a6"))', want: "value true" },
    { name: "constructor as a function", src: "constructor(1)", want: 'error unknown-fn: No function called "constructor". Did you mean or?' },
    { name: "toString as a method", src: "Price.toString()", want: 'error unknown-fn: No function called "toString". Did you mean contains?' },
    { name: "hasOwnProperty as a member of rows", src: "Tasks.hasOwnProperty", want: 'error unknown-prop: No property called "hasOwnProperty".' },
    { name: "an unknown name of 16,000 letters", src: "x".repeat(16_000), want: 'error unknown-prop: No property called "' + "x".repeat(16_000) + '".' },
    { name: "constructor and __proto__ as let names", src: "let constructor = 1, __proto__ = 2 in constructor + __proto__", want: "value 3" },
    { name: "__proto__ as a lambda parameter", src: "[1, 2].map(__proto__ => __proto__ * 2).sum()", want: "value 6" },
  ])("$name", ({ src, want }) => {
    expect(outcome(src)).toBe(want);
  });
});

describe("long values read from rows", () => {
  // 10,000 distinct texts of 8,000 units, the most a list property of rows can bring.
  const long = Array.from({ length: 10_000 }, (_, i) => "y".repeat(7_990) + String(i).padStart(10, "0"));
  const reader = () => ({ ok: true as const, value: long.slice() });
  it.each([
    { name: "sorting them", src: "Tags.sort().length()", want: "stopped limit" },
    { name: "keeping them once each", src: "Tags.unique().length()", want: "value 10000" },
    { name: "looking for one", src: 'Tags.includes("z")', want: "value false" },
    { name: "joining them", src: "Tags.join()", want: "stopped limit" },
  ])("$name", ({ src, want }) => {
    const r = evaluateFormula(compileFormula(src, schema, providerFor(schema)), row, { ...env, readProperty: reader });
    expect(r.ok ? `value ${JSON.stringify(r.value)}` : `stopped ${r.reason}`).toBe(want);
  });
});

describe("chains", () => {
  it.each([
    { n: 15, want: "value 17 / Formula: refers to itself" },
    { n: 16, want: "Formula: too deep / Formula: refers to itself" },
  ])("a chain of $n, each nested 64 deep, in the test thread", ({ n, want }) => {
    expect(chainOutcome(n)).toBe(want);
  });

  it("answers the same in a worker thread", async () => {
    // The worker runs the same modules bundled to one script, with its own (smaller) stack.
    const entry = fileURLToPath(new URL("./adversarialWorker.test-support.ts", import.meta.url));
    const bundle = buildSync({ entryPoints: [entry], bundle: true, write: false, platform: "node", format: "cjs", target: "node20" });
    const code = bundle.outputFiles[0]?.text as string;
    const worker = new Worker(code, { eval: true, resourceLimits: { stackSizeMb: 1 } });
    const answer = await new Promise<unknown>((resolve, reject) => {
      worker.once("message", resolve);
      worker.once("error", reject);
    });
    await worker.terminate();
    expect(answer).toEqual({
      chain15: "value 17 / Formula: refers to itself",
      chain16: "Formula: too deep / Formula: refers to itself",
      parens: "This formula is nested too deeply.",
      sort: "limit",
    });
  }, 30_000);
});

describe("parse never throws", () => {
  it("answers an error record for every prefix of a tricky text", () => {
    const text = 'let a = [1, "x\\u00e9", p("Due")].map((x) => x.p("y")) in a ? not b : -c.d(1, 2) /* ';
    for (let i = 0; i <= text.length; i++) expect(() => parseFormula(text.slice(0, i))).not.toThrow();
  });
});
