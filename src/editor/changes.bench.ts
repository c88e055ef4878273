import { bench, describe } from "vitest";
import { diffHunks } from "../../shared/src/merge/diffHunks";
import { changesBetween } from "./changes";

// A 100,000-word note with one word changed in its middle: the editor's smallest change beside
// the engine's line-aware diff of the same two texts, taking turns in one run.
const OPTS = { time: 3000, warmupIterations: 5, warmupTime: 500 };
const words = ["the", "plan", "for", "spring", "garden", "notes", "water", "seeds", "and", "light"];
const lines: string[] = [];
for (let w = 0; w < 100_000; ) {
  const line: string[] = [];
  for (let i = 0; i < 12 && w < 100_000; i++, w++) line.push((words[(w * 7) % words.length] as string) + (w % 97 === 0 ? String(w) : ""));
  lines.push(line.join(" "));
}
const OLD = lines.join("\n");
const middle = OLD.indexOf("garden", OLD.length >> 1);
const NEW = OLD.slice(0, middle) + "orchard" + OLD.slice(middle + "garden".length);

describe("one changed word in a 100,000-word note", () => {
  bench("changesBetween", () => void changesBetween(OLD, NEW), OPTS);
  bench("engine line diff (diffHunks over characters)", () => void diffHunks(Array.from(OLD), Array.from(NEW)), OPTS);
});
