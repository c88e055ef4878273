// Runs the deepest legal chains and the adversarial limits inside a worker thread, where the
// stack is smaller than the main thread's; the adversarial test bundles and starts it.

import { parentPort } from "node:worker_threads";
import { compileFormula } from "./compile";
import { ComputedValues } from "./computed";
import { evaluateFormula } from "./evaluate";
import { parseFormula } from "./parser";
import type { SchemaProperty } from "./schema";
import { mixed } from "./mixedText";
import { rowSource, tasksSchema } from "./testLibrary";
import { T } from "./types";
import { FRow } from "./values";

const formula = (key: string, name: string, src: string): SchemaProperty => ({ key, name, type: T.any, computed: { kind: "formula", src, v: 2 } });

function chain(n: number): string {
  const deep = (next: string): string => "(".repeat(62) + `${next} + 1` + ")".repeat(62);
  const extra = Array.from({ length: n }, (_, i) => formula(`p-c${i}-zz`, `C${i}`, deep(i === n - 1 ? "Price" : `C${i + 1}`)));
  const s = tasksSchema([...extra, formula("p-self-zz", "Self", "Self + 1")]);
  const values = new ComputedValues({
    schema: s,
    rows: rowSource({ t1: { library: "tasks", record: { id: "t1", title: "x", properties: { "p-price-a1": 2 } } } }),
    now: 0,
    zone: "UTC",
    locale: "en-US",
  });
  const a = values.valueOf("t1", "p-c0-zz");
  const b = values.valueOf("t1", "p-self-zz");
  return `${a.ok ? `value ${JSON.stringify(a.value)}` : a.text} / ${b.ok ? "value" : b.text}`;
}

const parens = parseFormula("(".repeat(10_000));
const schema = tasksSchema();
const sorted = evaluateFormula(compileFormula(`split(${mixed(10_000)}, "").sort().length()`, schema), new FRow("tasks", "t1", { id: "t1" }), {
  now: 0,
  zone: "UTC",
  locale: "en-US",
});

parentPort?.postMessage({
  chain15: chain(15),
  chain16: chain(16),
  parens: parens.ok ? "parsed" : parens.error.message,
  sort: sorted.ok ? "value" : sorted.reason,
});
