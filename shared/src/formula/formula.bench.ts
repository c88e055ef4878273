import { fileURLToPath } from "node:url";
import { bench, describe } from "vitest";
import { loadBundled } from "../bench/bundled.test-support";
import type * as Subjects from "./benchSubjects.test-support";

// Enough runs after a warm-up that the compiler has settled; the machine is shared.
const OPTS = { time: 3000, warmupIterations: 10, warmupTime: 1000 };
const s = loadBundled<typeof Subjects>(fileURLToPath(new URL("./benchSubjects.test-support.ts", import.meta.url)));
const PRICE = "if(Done, 0, Price * Qty * (1 - Discount / 100))";
const DUE = "formatDate(addDays(Due, 7))";

describe("formula column over 10,000 rows: price", () => {
  bench("compile and evaluate", () => void s.evaluateAll(PRICE), OPTS);
  bench("computed values of a pass", () => void s.pass(PRICE), OPTS);
  bench("hand-written floor", () => void s.floorPrice(), OPTS);
});

describe("formula column over 10,000 rows: due date", () => {
  bench("compile and evaluate", () => void s.evaluateAll(DUE), OPTS);
  bench("computed values of a pass", () => void s.pass(DUE), OPTS);
  bench("hand-written floor", () => void s.floorDue(), OPTS);
});

describe("the worst formulas, each stopped by its limit", () => {
  s.WORST.forEach((src, i) => bench(`worst ${i + 1}: ${src.slice(0, 40)}…`, () => void s.worst(src), OPTS));
});
