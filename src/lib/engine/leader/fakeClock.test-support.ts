// Fake time for the leader's tests: timers fire only when a test moves the clock, in due order,
// and the leader's tracked work is let finish after each one.

import type { Clock } from "./clock";

interface FakeTimer {
  due: number;
  order: number;
  fn: () => void;
}

export class FakeClock implements Clock {
  private readonly timers = new Map<number, FakeTimer>();
  private nextId = 1;

  constructor(public t = 1_800_000_000_000) {}

  now = (): number => this.t;

  setTimeout = (fn: () => void, ms: number): unknown => {
    const id = this.nextId++;
    this.timers.set(id, { due: this.t + Math.max(0, ms), order: id, fn });
    return id;
  };

  clearTimeout = (handle: unknown): void => {
    this.timers.delete(handle as number);
  };

  /** Timers set and not yet fired or cleared. */
  get pending(): number {
    return this.timers.size;
  }

  /** Due times of the timers set, soonest first (ms from now). */
  waits(): number[] {
    return [...this.timers.values()].map((t) => t.due - this.t).sort((a, b) => a - b);
  }

  private next(until: number): [number, FakeTimer] | undefined {
    let best: [number, FakeTimer] | undefined;
    for (const entry of this.timers) {
      const t = entry[1];
      if (t.due > until) continue;
      if (best === undefined || t.due < best[1].due || (t.due === best[1].due && t.order < best[1].order)) best = entry;
    }
    return best;
  }

  /** Moves the clock by `ms`, firing each timer due on the way and awaiting `settle` after each. */
  async advance(ms: number, settle: () => Promise<void> = async () => undefined): Promise<void> {
    const until = this.t + ms;
    await settle();
    for (;;) {
      const found = this.next(until);
      if (found === undefined) break;
      const [id, timer] = found;
      this.timers.delete(id);
      this.t = Math.max(this.t, timer.due);
      timer.fn();
      await settle();
    }
    this.t = until;
    await settle();
  }
}
