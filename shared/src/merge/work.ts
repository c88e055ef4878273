// The work one merge may do. Repair rounds, nested merges and forced groups multiply on
// crafted input (short lines repeated all over a note): without a bound a save over such a
// note freezes the tab or stalls a commit at the door. Work is counted in steps, not time, so
// that every device and the service stop at the same step and answer the same text.
//
// A step is about one diagonal of the line diff's search. The line diffs spend their search's
// steps; a line merge spends its three sides' lines when it starts, and LAYOUT_WEIGHT steps a
// line or piece on every layout (a layout and its check cost about that much more per line)
// and a pair of lines compared when a run's lines are paired.
// A merge may spend WORK_BASE steps and WORK_PER_LINE more for every line of its three sides:
// an ordinary note spends a small part of that (10,000 lines with 200 edits a side, about
// 1/14), so only input that makes the merge go round and round meets the bound.
//
// Pure; callable from any thread of its home.

/** Steps every merge may spend, whatever its size. */
export const WORK_BASE = 1_000_000;
/** Steps a merge may spend for each line of its three sides. */
export const WORK_PER_LINE = 256;
/** Steps a layout spends for each line of its three sides and each piece. */
export const LAYOUT_WEIGHT = 8;

/** The work of one merge: counters for tests and benchmarks, and the budget. */
export class MergeWork {
  /** Line merges solved (nested ones answered again from the merge's cache not counted). */
  merges = 0;
  /** Layouts made. */
  layouts = 0;
  /** Lines split into words (each line at most once a merge). */
  splits = 0;
  /** Steps spent so far. */
  spent = 0;
  /** Steps the merge may spend; set when the merge starts. */
  budget = 0;

  /** Grants the budget of a merge over sides of this many lines in all. */
  grant(lines: number): void {
    this.budget += WORK_BASE + WORK_PER_LINE * lines;
  }

  /** Spends steps; true while the merge is still within its budget. */
  spend(steps: number): boolean {
    this.spent += steps;
    return this.spent <= this.budget;
  }

  /** The budget is spent: the merge ends with mine and overlap, whatever it found so far. */
  get exhausted(): boolean {
    return this.spent > this.budget;
  }
}
