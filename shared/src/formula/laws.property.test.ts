import fc from "fast-check";
import { describe, expect, it } from "vitest";
import type { FormulaNode } from "./ast";
import { isIdentifier, isReserved } from "./chars";
import { compileFormula, type CompileResult } from "./compile";
import { fromStored, toStored } from "./convert";
import { evaluateFormula, type PropertyReader } from "./evaluate";
import { printFormula } from "./printer";
import type { FormulaSchema, SchemaProperty } from "./schema";
import { rowSource } from "./testLibrary.test-support";
import { T, listOf, type FType } from "./types";
import { FRow, recordProperty } from "./values";

// Names that are bare, quoted, reserved, function-like, non-ASCII or blank-holding.
const NAMES = ["Price", "Due", "length", "in", "Due date", "x", "Ünïcode", "a_b", "$cost", "Sum", "p", "Qty 2", "done"];
const TYPES: FType[] = [T.number, T.text, T.checkbox, T.date, listOf(T.text)];

const schemaArb: fc.Arbitrary<FormulaSchema> = fc
  .uniqueArray(fc.tuple(fc.constantFrom(...NAMES), fc.integer({ min: 0, max: TYPES.length - 1 })), { minLength: 1, maxLength: 8, selector: ([n]) => n.toLowerCase() })
  .map((cols) => ({
    libraryId: "lib",
    properties: cols.map(([name, t], i): SchemaProperty => ({ key: `p-c${i}-zz`, name, type: TYPES[t] as FType })),
  }));

type Gen = (kind: string, depth: number) => fc.Arbitrary<string>;

/** Typed formula texts over a schema, in the many ways people write them. */
function formulaArb(schema: FormulaSchema): fc.Arbitrary<string> {
  const props = (kind: string): string[] =>
    schema.properties
      .filter((p) => p.type.kind === kind || (kind === "list" && p.type.kind === "list"))
      .flatMap((p) => [isIdentifier(p.name) && !isReserved(p.name) ? p.name : `p(${JSON.stringify(p.name)})`, `p(${JSON.stringify(p.key)})`, `p(${JSON.stringify(p.name.toUpperCase())})`]);
  const gen: Gen = (kind, depth) => {
    const leaf: fc.Arbitrary<string>[] = [];
    const refs = props(kind);
    if (refs.length) leaf.push(fc.constantFrom(...refs));
    if (kind === "number") leaf.push(fc.oneof(fc.integer({ min: 0, max: 999 }).map(String), fc.constantFrom("0.5", "1e3", ".25", "2.345")));
    if (kind === "text") leaf.push(fc.string({ maxLength: 4 }).map((s) => JSON.stringify(s)), fc.constant("'it\\'s'"));
    if (kind === "checkbox") leaf.push(fc.constantFrom("true", "false"));
    if (kind === "date") leaf.push(fc.constantFrom('date("2026-03-05")', 'date("2026-03-05T09:30[Asia/Kolkata]")', "today()"));
    if (kind === "list") leaf.push(fc.constantFrom('["a", "b"]', 'split("a,b", ",")'));
    const base = fc.oneof(...leaf);
    if (depth <= 0) return base;
    const d = depth - 1;
    const n = (): fc.Arbitrary<string> => gen("number", d);
    const t = (): fc.Arbitrary<string> => gen("text", d);
    const c = (): fc.Arbitrary<string> => gen("checkbox", d);
    const more: fc.Arbitrary<string>[] = [];
    if (kind === "number") {
      more.push(
        fc.tuple(n(), fc.constantFrom("+", "-", "*", "/", "%"), n()).map(([a, op, b]) => `${a} ${op} ${b}`),
        n().map((a) => `-(${a})`),
        fc.tuple(n(), n()).map(([a, b]) => `(${a}) * (${b})`),
        n().map((a) => `round(${a}, 2)`),
        n().map((a) => `(${a}).abs()`),
        t().map((a) => `length(${a})`),
        fc.tuple(c(), n(), n()).map(([a, b, e]) => `if(${a}, ${b}, ${e})`),
        fc.tuple(n(), n()).map(([a, b]) => `(let a = ${a}, b = a in a * b + ${b})`),
        fc.tuple(n(), n()).map(([a, b]) => `SUM([${a}, ${b}])`),
        gen("list", d).map((l) => `${l}.map(x => length(x)).sum()`),
        gen("date", d).map((x) => `year(${x})`),
      );
    }
    if (kind === "text") {
      more.push(
        fc.tuple(t(), t()).map(([a, b]) => `${a} + ${b}`),
        t().map((a) => `upper(${a})`),
        n().map((a) => `format(${a})`),
        fc.tuple(c(), t(), t()).map(([a, b, e]) => `${a} ? ${b} : ${e}`),
        gen("list", d).map((l) => `${l}.join("-")`),
        gen("date", d).map((x) => `formatDate(${x}, "iso")`),
      );
    }
    if (kind === "checkbox") {
      more.push(
        fc.tuple(n(), fc.constantFrom("<", "<=", "==", "!=", ">"), n()).map(([a, op, b]) => `${a} ${op} ${b}`),
        c().map((a) => `not ${a}`),
        fc.tuple(c(), c()).map(([a, b]) => `${a} and ${b} or ${a}`),
        fc.tuple(t(), t()).map(([a, b]) => `contains(${a}, ${b})`),
        gen("list", d).map((l) => `${l}.some(x => x == "a")`),
      );
    }
    if (kind === "date") more.push(fc.tuple(gen("date", d), n()).map(([x, a]) => `(${x}) + ${a}`));
    if (kind === "list") more.push(gen("list", d).map((l) => `${l}.filter(x => x != "b")`), t().map((a) => `split(${a}, "")`));
    return fc.oneof({ arbitrary: base, weight: 2 }, ...more.map((arbitrary) => ({ arbitrary, weight: 1 })));
  };
  return fc.constantFrom("number", "text", "checkbox", "date", "list").chain((k) => gen(k, 3));
}

function valueArb(t: FType): fc.Arbitrary<unknown> {
  switch (t.kind) {
    case "number":
      return fc.oneof(fc.integer({ min: -50, max: 50 }), fc.constant(null));
    case "text":
      return fc.oneof(fc.string({ maxLength: 5 }), fc.constant(null));
    case "checkbox":
      return fc.boolean();
    case "date":
      return fc.constantFrom({ start: "2026-03-05" }, { start: "2026-10-25T02:30", zone: "Europe/Berlin" }, null);
    default:
      return fc.array(fc.constantFrom("a", "b", "c"), { maxLength: 3 });
  }
}

const resolved = (r: CompileResult): string[] => {
  const out: string[] = [];
  const walk = (n: FormulaNode): void => {
    const ref = r.checked?.refs.get(n);
    if (ref) out.push(ref.property.key);
    for (const key of Object.keys(n) as (keyof FormulaNode)[]) {
      const v = n[key] as unknown;
      if (Array.isArray(v)) for (const c of v) if (c && typeof c === "object" && "kind" in c) walk(c as FormulaNode);
      if (v && typeof v === "object" && "kind" in v) walk(v as FormulaNode);
      if (key === ("bindings" as keyof FormulaNode)) for (const b of v as { value: FormulaNode }[]) walk(b.value);
    }
  };
  if (r.checked) walk(r.checked.tree);
  return out;
};

describe("printing laws", () => {
  it("id and name forms compile again, print the same, resolve the same properties and give the same value", () => {
    const cx = { zone: "UTC", rows: rowSource({}) };
    const reader: PropertyReader = (row, ref) => ({ ok: true, value: fromStored(recordProperty(row.record, ref.property.key), ref.property.type, cx) });
    fc.assert(
      fc.property(
        schemaArb.chain((schema) =>
          fc.tuple(
            fc.constant(schema),
            formulaArb(schema),
            fc.tuple(...schema.properties.map((p) => valueArb(p.type))),
          ),
        ),
        ([schema, src, values]) => {
          const first = compileFormula(src, schema);
          expect(first.checked, `${src}: ${first.errors[0]?.message}`).not.toBeNull();
          const row = new FRow("lib", "r1", { id: "r1", properties: Object.fromEntries(schema.properties.map((p, i) => [p.key, values[i]])) });
          const env = { now: Date.parse("2026-03-11T12:00:00Z"), zone: "UTC", locale: "en-US", readProperty: reader };
          const want = evaluateFormula(first, row, env);
          for (const mode of ["id", "name"] as const) {
            const text = printFormula(first, mode) as string;
            const again = compileFormula(text, schema);
            expect(again.checked, `${mode} form of ${src}: ${text}`).not.toBeNull();
            expect(printFormula(again, "id")).toBe(printFormula(first, "id"));
            expect(printFormula(again, "name")).toBe(printFormula(first, "name"));
            expect(resolved(again)).toEqual(resolved(first));
            expect(again.ok).toBe(first.ok);
            const got = evaluateFormula(again, row, env);
            expect(got.ok).toBe(want.ok);
            if (got.ok && want.ok) expect(toStored(got.value)).toEqual(toStored(want.value));
          }
        },
      ),
      { numRuns: 300 },
    );
  }, 120_000);
});
