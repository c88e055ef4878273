import { addDays } from "../dates/days";
import { compileFormula } from "./compile";
import { mixed } from "./mixedText";
import { ComputedValues } from "./computed";
import { fromStored } from "./convert";
import { evaluateFormula, type PropertyReader } from "./evaluate";
import type { SchemaProperty } from "./schema";
import { rowSource, tasksSchema } from "./testLibrary.test-support";
import { T } from "./types";
import { FRow, recordProperty, type RowRecord } from "./values";

// What the formula benchmark measures, bundled and run outside Vitest's module transform: a
// formula column over a library of 10,000 notes, beside hand-written functions computing the
// same from the stored values (the floor).
const ROWS = 10_000;
const notes: Record<string, { library: string; record: RowRecord }> = {};
const ids: string[] = [];
for (let i = 0; i < ROWS; i++) {
  const id = `n${i}`;
  ids.push(id);
  const day = addDays("2026-01-01", i % 700) as string;
  notes[id] = {
    library: "tasks",
    record: {
      id,
      title: `Task ${i}`,
      properties: { "p-price-a1": (i % 97) + 0.5, "p-qty-a2": i % 13, "p-discount-a3": i % 30, "p-done-a4": i % 5 === 0, "p-due-a5": { start: day } },
    },
  };
}
const rows = rowSource(notes);
const column = (src: string): SchemaProperty => ({ key: "p-col-zz", name: "Col", type: T.any, computed: { kind: "formula", src, v: 2 } });
const options = { now: Date.parse("2026-03-11T12:00:00Z"), zone: "UTC", locale: "en-US" };

const cx = { zone: "UTC", rows };
const reader: PropertyReader = (row, ref) => ({ ok: true, value: fromStored(recordProperty(row.record, ref.property.key), ref.property.type, cx) });
const frows = ids.map((id) => new FRow("tasks", id, (notes[id] as { record: RowRecord }).record));

/** Compile once, evaluate every row: the formula language alone. */
export function evaluateAll(src: string): number {
  const compiled = compileFormula(src, tasksSchema());
  let filled = 0;
  const env = { ...options, readProperty: reader };
  for (const row of frows) if (evaluateFormula(compiled, row, env).ok) filled++;
  return filled;
}

/** A screen's pass: a fresh computed-values evaluator answers every note, memoised, in stored form. */
export function pass(src: string): number {
  const values = new ComputedValues({ schema: tasksSchema([column(src)]), rows, ...options });
  let filled = 0;
  for (const id of ids) if (values.valueOf(id, "p-col-zz").ok) filled++;
  return filled;
}

export function floorPrice(): number {
  let sum = 0;
  for (const id of ids) {
    const p = (notes[id] as { record: RowRecord }).record.properties as Record<string, unknown>;
    const v = p["p-done-a4"] === true ? 0 : (p["p-price-a1"] as number) * (p["p-qty-a2"] as number) * (1 - (p["p-discount-a3"] as number) / 100);
    if (Number.isFinite(v)) sum++;
  }
  return sum;
}

export function floorDue(): number {
  let n = 0;
  for (const id of ids) {
    const p = (notes[id] as { record: RowRecord }).record.properties as Record<string, unknown>;
    const start = (p["p-due-a5"] as { start: string }).start;
    const d = new Date(`${start}T00:00:00Z`);
    d.setUTCDate(d.getUTCDate() + 7);
    if (d.toISOString().slice(0, 10).length === 10) n++;
  }
  return n;
}

const lit = (n: number): string => JSON.stringify("x".repeat(n));

/** The worst formulas a person can store, each stopped by its limit. */
export const WORST: readonly string[] = [
  "(".repeat(10_000),
  "-".repeat(16_383) + "1",
  Array(2100).fill("1").join(" + "),
  `let a = ${lit(8000)}, b = a + a, c = b + b, d = c + c, e = d + d, f = e + e, g = f + f, h = g + g, i = h + h in length(i)`,
  `split(${lit(10_000)}, "").map(a => split(${lit(100)}, "").map(b => 1).sum()).sum()`,
  `split(${mixed(10_000)}, "").sort().length()`,
];

export function worst(src: string): boolean {
  return evaluateFormula(compileFormula(src, tasksSchema()), frows[0] as FRow, options).ok;
}
