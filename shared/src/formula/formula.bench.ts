import { bench, describe } from "vitest";
import { addDays } from "../dates/days";
import { ComputedValues } from "./computed";
import type { SchemaProperty } from "./schema";
import { rowSource, tasksSchema } from "./testLibrary";
import { T } from "./types";
import type { RowRecord } from "./values";

// Enough runs after a warm-up that the compiler has settled; the machine is shared.
const OPTS = { time: 3000, warmupIterations: 10, warmupTime: 1000 };

// One pass of a table over a library of 10,000 notes: a fresh evaluator computes one formula
// column, beside a hand-written function computing the same from the stored values (the floor).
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

function pass(src: string): number {
  const values = new ComputedValues({ schema: tasksSchema([column(src)]), rows, ...options });
  let filled = 0;
  for (const id of ids) if (values.valueOf(id, "p-col-zz").ok) filled++;
  return filled;
}

describe("formula column over 10,000 rows: price", () => {
  bench("compile and evaluate", () => {
    pass("if(Done, 0, Price * Qty * (1 - Discount / 100))");
  }, OPTS);
  bench("hand-written floor", () => {
    let sum = 0;
    for (const id of ids) {
      const p = (notes[id] as { record: RowRecord }).record.properties as Record<string, unknown>;
      const v = p["p-done-a4"] === true ? 0 : (p["p-price-a1"] as number) * (p["p-qty-a2"] as number) * (1 - (p["p-discount-a3"] as number) / 100);
      if (Number.isFinite(v)) sum++;
    }
    if (sum < 0) throw new Error("unreachable");
  }, OPTS);
});

describe("formula column over 10,000 rows: due date", () => {
  bench("compile and evaluate", () => {
    pass("formatDate(addDays(Due, 7))");
  }, OPTS);
  bench("hand-written floor", () => {
    let n = 0;
    for (const id of ids) {
      const p = (notes[id] as { record: RowRecord }).record.properties as Record<string, unknown>;
      const start = (p["p-due-a5"] as { start: string }).start;
      const d = new Date(`${start}T00:00:00Z`);
      d.setUTCDate(d.getUTCDate() + 7);
      if (d.toISOString().slice(0, 10).length === 10) n++;
    }
    if (n < 0) throw new Error("unreachable");
  }, OPTS);
});
