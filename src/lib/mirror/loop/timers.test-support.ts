// Timers a test moves by hand: each `set` is kept with its due time on a clock of the test's
// own, and `next` runs the earliest, moving the clock to it. Loops are then counted, not timed.

export class ManualTimers {
  now = 0;
  private seq = 0;
  private readonly due = new Map<number, { at: number; ms: number; run: () => void }>();
  /** The delay of every timer set so far, in order. */
  readonly asked: number[] = [];

  set = (run: () => void, ms: number): unknown => {
    const id = ++this.seq;
    this.due.set(id, { at: this.now + ms, ms, run });
    this.asked.push(ms);
    return id;
  };

  clear = (handle: unknown): void => {
    this.due.delete(handle as number);
  };

  /** The delays of the timers still waiting, soonest first. */
  pending(): number[] {
    return [...this.due.values()].sort((a, b) => a.at - b.at).map((t) => t.ms);
  }

  /** Runs the earliest timer (ties in the order set); answers its delay, or undefined when none waits. */
  next(): number | undefined {
    let first: [number, { at: number; ms: number; run: () => void }] | undefined;
    for (const entry of this.due) if (first === undefined || entry[1].at < first[1].at) first = entry;
    if (first === undefined) return undefined;
    this.due.delete(first[0]);
    this.now = Math.max(this.now, first[1].at);
    first[1].run();
    return first[1].ms;
  }
}

/** Lets every promise chain that can go on now go on (a few macrotask turns). */
export async function settled(turns = 20): Promise<void> {
  for (let i = 0; i < turns; i++) await new Promise<void>((resolve) => setImmediate(resolve));
}
