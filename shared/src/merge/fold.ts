// Folding the lines that both sides put at one place of the base into one sequence: lines
// both wrote stand once, the rest keep the order in which the sides wrote them.
//
// Pure; callable from any thread of its home.

import { myersHunks, type Hunk } from "./diffHunks";
import type { Side } from "./pieces";
import type { MergeWork } from "./work";

/** Lines that one side put at a place, in the order they were met. */
export interface SideRun {
  readonly side: Side;
  readonly lines: readonly number[];
}

const BOTH = 2;

/**
 * Folds the runs in order. Each next run is aligned against what was gathered so far: only
 * the other side's lines that stand after this side's own last line can align with it (by
 * text); everything else is kept apart. Aligned lines stand once; the rest follow the diff,
 * the gathered lines of a hunk before the new ones. Undefined when a line the new run adds
 * equals a line that only the other side holds and the two were not aligned: placing both
 * would show that line twice.
 */
export function foldRuns(runs: readonly SideRun[], work?: MergeWork): number[] | undefined {
  let lines: number[] = [];
  let tags: number[] = [];
  for (const run of runs) {
    if (run.lines.length === 0) continue;
    // A merge past its budget ends with mine whatever this answers: fail before searching.
    if (work?.exhausted) return undefined;
    if (lines.length === 0) {
      lines = [...run.lines];
      tags = run.lines.map(() => run.side);
      continue;
    }
    const other = 1 - run.side;
    let lastOwn = -1;
    for (let i = tags.length - 1; i >= 0; i--) {
      if (tags[i] === run.side || tags[i] === BOTH) {
        lastOwn = i;
        break;
      }
    }
    // Lines that may not align get keys below zero, each its own.
    const keys = lines.map((id, i) => (i > lastOwn && tags[i] === other ? id : -1 - i));
    const b = run.lines;
    const whole: Hunk = { aStart: 0, aEnd: keys.length, bStart: 0, bEnd: b.length };
    const hunks = myersHunks(keys, 0, keys.length, b, 0, b.length, work) ?? [whole];

    const nextLines: number[] = [];
    const nextTags: number[] = [];
    const added = new Set<number>();
    const otherOnly = new Set<number>();
    let ai = 0;
    let bi = 0;
    const aligned = (to: number): void => {
      for (; ai < to; ai++, bi++) {
        nextLines.push(lines[ai]!);
        nextTags.push(BOTH);
      }
    };
    for (const h of hunks) {
      aligned(h.aStart);
      for (; ai < h.aEnd; ai++) {
        nextLines.push(lines[ai]!);
        nextTags.push(tags[ai]!);
        if (tags[ai] === other) otherOnly.add(lines[ai]!);
      }
      for (; bi < h.bEnd; bi++) {
        nextLines.push(b[bi]!);
        nextTags.push(run.side);
        added.add(b[bi]!);
      }
    }
    aligned(keys.length);
    for (const id of added) if (otherOnly.has(id)) return undefined;
    lines = nextLines;
    tags = nextTags;
  }
  return lines;
}
