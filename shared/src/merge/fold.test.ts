import { describe, expect, it } from "vitest";
import { foldRuns, type SideRun } from "./fold";

// Lines as small integers; side 1 is theirs, 0 mine.
const T = (...lines: number[]): SideRun => ({ side: 1, lines });
const M = (...lines: number[]): SideRun => ({ side: 0, lines });

describe("foldRuns", () => {
  it.each([
    { name: "a line both sides wrote stands once", runs: [T(1), M(1)], want: [1] },
    { name: "different lines: theirs, then mine", runs: [T(1), M(2)], want: [1, 2] },
    { name: "shared lines align, the rest keeps its order", runs: [T(1, 2, 3), M(4, 2, 5)], want: [1, 4, 2, 3, 5] },
    { name: "empty runs are skipped", runs: [T(), M(1), T()], want: [1] },
    { name: "theirs' first, mine's first, the rest of theirs, the rest of mine", runs: [T(1), M(2), T(3), M(4)], want: [1, 2, 3, 4] },
    {
      name: "a line the other side wrote before this side's own lines cannot align: folding fails",
      runs: [T(1), M(2), M(1)],
      want: undefined,
    },
  ])("$name", ({ runs, want }) => {
    expect(foldRuns(runs)).toEqual(want);
  });
});
