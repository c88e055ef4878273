import { fileURLToPath } from "node:url";
import { bench, describe } from "vitest";
import { loadBundled } from "../bench/bundled.test-support";
import type * as Subjects from "./benchSubjects.test-support";

// Enough runs after a warm-up that the compiler has settled; the machine is shared.
const OPTS = { time: 3000, warmupIterations: 10, warmupTime: 1000 };
const s = loadBundled<typeof Subjects>(fileURLToPath(new URL("./benchSubjects.test-support.ts", import.meta.url)));

describe("display of 10,000 date values", () => {
  bench("formatDateValue", () => s.ours(), OPTS);
  bench("one cached Intl.DateTimeFormat per zone with shortOffset", () => s.platformShortOffset(), OPTS);
  bench("one cached Intl.DateTimeFormat per zone, date and time", () => s.platformDateTime(), OPTS);
});
