// The leader's timers go through a clock, so tests run it on fake time and `stop()` can show it
// left nothing behind. `Timers` keeps each of the leader's timers by name: one timer a name,
// cleared together when the leader stops.
//
// Single-threaded: the page's event loop (or the helper host's).

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** The platform's clock and timers. */
export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

interface Armed {
  handle: unknown;
  due: number;
}

/** Named one-shot timers over a clock. */
export class Timers {
  private readonly armed = new Map<string, Armed>();

  constructor(private readonly clock: Clock) {}

  /** Sets the named timer (replacing one set before) to call `fn` after `ms`. */
  set(name: string, ms: number, fn: () => void): void {
    this.clear(name);
    const wait = ms > 0 ? ms : 0;
    const armed: Armed = { handle: undefined, due: this.clock.now() + wait };
    armed.handle = this.clock.setTimeout(() => {
      if (this.armed.get(name) === armed) this.armed.delete(name);
      fn();
    }, wait);
    this.armed.set(name, armed);
  }

  /** Sets the named timer unless it is already due as early or earlier. */
  setEarliest(name: string, ms: number, fn: () => void): void {
    const kept = this.armed.get(name);
    if (kept !== undefined && kept.due <= this.clock.now() + Math.max(0, ms)) return;
    this.set(name, ms, fn);
  }

  clear(name: string): void {
    const kept = this.armed.get(name);
    if (kept === undefined) return;
    this.armed.delete(name);
    this.clock.clearTimeout(kept.handle);
  }

  has(name: string): boolean {
    return this.armed.has(name);
  }

  /** When the named timer is due (ms), or undefined. */
  due(name: string): number | undefined {
    return this.armed.get(name)?.due;
  }

  clearAll(): void {
    for (const name of [...this.armed.keys()]) this.clear(name);
  }

  get size(): number {
    return this.armed.size;
  }
}
