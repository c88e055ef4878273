// Runs the deepest legal chains and the adversarial limits inside a worker thread, where the
// stack is smaller than the main thread's; the adversarial test bundles and starts it.

import { parentPort } from "node:worker_threads";
import { compileFormula } from "./compile";
import { evaluateFormula } from "./evaluate";
import { parseFormula } from "./parser";
import { mixed } from "./mixedText";
import { chainOutcome, tasksSchema } from "./testLibrary.test-support";
import { FRow } from "./values";

const parens = parseFormula("(".repeat(10_000));
const schema = tasksSchema();
const sorted = evaluateFormula(compileFormula(`split(${mixed(10_000)}, "").sort().length()`, schema), new FRow("tasks", "t1", { id: "t1" }), {
  now: 0,
  zone: "UTC",
  locale: "en-US",
});

parentPort?.postMessage({
  chain15: chainOutcome(15),
  chain16: chainOutcome(16),
  parens: parens.ok ? "parsed" : parens.error.message,
  sort: sorted.ok ? "value" : sorted.reason,
});
