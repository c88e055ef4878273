// What every leader of a shelf shares, the service's and the local one: the engine it drives,
// the wire check before every engine call (`holding`, `guarded`), the work it tracks so that
// `stop()` can wait for it, its named timers, the push kick and the editing time, and telling
// the status only when it changed.
//
// Single-threaded: the page's event loop (or the helper host's).

import { DiskStale } from "../../../../shared/src/engine/disk/contract";
import type { DeviceEngine } from "../../../../shared/src/engine/device";
import { systemClock, Timers, type Clock } from "./clock";
import { WireLetGo, type LeaderPorts, type LeaderStatus } from "./status";

/** Tries of an engine call refused because another writer wrote first. */
export const STALE_TRIES = 8;

export interface LeaderOptions {
  /** Timers and the time; the platform's by default. */
  clock?: Clock;
  /** The source in [0, 1) of the backoff's spread; `Math.random` by default. */
  random?: () => number;
}

export abstract class LeaderFrame {
  /** Called with the status each time it changed. */
  onStatus: ((status: LeaderStatus) => void) | undefined;
  protected readonly clock: Clock;
  protected readonly timers: Timers;
  protected stopped = false;
  protected started = false;
  protected urgent = true;
  protected editedAt = 0;
  protected fails = 0;
  protected held = false;
  /**
   * No send before this (ms): a backoff or a held answer is waiting. A kick for a new change
   * respects it, so a failing service is not asked again at every keystroke's pause; an urgent
   * kick (the page hidden, a sitting ended, sync now) or coming online goes at once.
   */
  protected retryAt = 0;
  private told = "";
  private readonly running = new Set<Promise<unknown>>();
  private pushQueued = false;

  constructor(
    readonly engine: DeviceEngine,
    protected readonly ports: LeaderPorts,
    options: LeaderOptions,
  ) {
    this.clock = options.clock ?? systemClock;
    this.timers = new Timers(this.clock);
  }

  get isStopped(): boolean {
    return this.stopped;
  }

  abstract status(): LeaderStatus;
  /** One run of the push: sends what may go now and sets the timer for what waits. */
  protected abstract pushRounds(): Promise<void>;
  /** A failure: the next send waits. */
  protected abstract backoff(): void;

  private pushing = false;
  private again = false;

  /** Runs the push now, or once more after the run under way. */
  protected runPush(): void {
    if (this.stopped) return;
    if (this.pushing) {
      this.again = true;
      return;
    }
    this.pushing = true;
    void this.track(this.pushLoop());
  }

  private async pushLoop(): Promise<void> {
    // The run decides afresh when it must run next: a timer asked for a reason gone since (a
    // pause in typing, say, before a held answer) must not send early.
    this.timers.clear("push");
    try {
      await this.pushRounds();
    } catch (e) {
      if (!(e instanceof WireLetGo) && !this.stopped) this.backoff();
    } finally {
      this.pushing = false;
      this.tell();
      if (this.again) {
        this.again = false;
        this.runPush();
      }
    }
  }

  /** Asks for a push on the next microtask; `urgent` sends without waiting for quiet. */
  kick(urgent: boolean): void {
    if (this.stopped) return;
    if (urgent) {
      this.urgent = true;
      this.retryAt = 0;
    }
    this.owedKicked();
    this.pushNow();
    this.tell();
  }

  /** A kick found the shelf owing: the service's leader asks the browser to keep the storage. */
  protected owedKicked(): void {}

  /** The person typed at `at` (ms); nothing else is done for a keystroke. */
  edited(at: number): void {
    if (typeof at === "number" && at > this.editedAt) this.editedAt = at;
  }

  /** Tells `onStatus` when the status changed since it was last told. */
  tell(): void {
    if (this.stopped) return;
    const status = this.status();
    const text = JSON.stringify(status);
    if (text === this.told) return;
    this.told = text;
    try {
      this.onStatus?.(status);
    } catch {
      // The listener's failure is its own.
    }
  }

  /** Throws `WireLetGo` once stopped, or when the tab no longer holds the shelf's wire. */
  holding(): void {
    if (this.stopped) throw new WireLetGo();
    const holds = this.ports.holds;
    if (holds === undefined) return;
    let held: boolean;
    try {
      held = holds() !== false;
    } catch {
      held = false;
    }
    if (!held) throw new WireLetGo();
  }

  /**
   * An engine call run only while this tab holds the wire; when another writer wrote first
   * (`DiskStale`), brought up to the disk and run again, at most `STALE_TRIES` times in all.
   */
  async guarded<T>(fn: () => Promise<T>): Promise<T> {
    for (let tries = 1; ; tries++) {
      this.holding();
      try {
        return await fn();
      } catch (e) {
        if (!(e instanceof DiskStale) || tries >= STALE_TRIES) throw e;
      }
      this.holding();
      await this.ports.fresh?.();
    }
  }

  /** Keeps a piece of work so `stop()` waits for it; its failure is left to the caller. */
  protected track<T>(work: Promise<T>): Promise<T> {
    this.running.add(work);
    const forget = (): void => void this.running.delete(work);
    work.then(forget, forget);
    return work;
  }

  /** Waits for every piece of work under way, including work they start meanwhile. */
  protected async settleWork(): Promise<void> {
    while (this.running.size > 0) await Promise.allSettled([...this.running]);
  }

  /** A push on the next microtask (one, however many ask). */
  protected pushNow(): void {
    if (this.pushQueued || this.stopped) return;
    this.pushQueued = true;
    void this.track(
      Promise.resolve().then(() => {
        this.pushQueued = false;
        this.runPush();
      }),
    );
  }

  /** Resolves once no work of this leader runs (timers may still be set). */
  async idle(): Promise<void> {
    return this.settleWork();
  }

  /** How many timers this leader has set. */
  get timersSet(): number {
    return this.timers.size;
  }

  /** Waits `ms` before the next send (a backoff or a held answer). */
  protected retryAfter(ms: number): void {
    this.retryAt = this.clock.now() + ms;
    this.pushAfter(ms);
  }

  /** When a backoff or hold still runs: schedules the push for its end and answers true. */
  protected waitingToRetry(): boolean {
    const left = this.retryAt - this.clock.now();
    if (left <= 0) return false;
    this.pushAfter(left);
    return true;
  }

  /** A push after `ms`: the one push timer is kept at the earliest time asked. */
  protected pushAfter(ms: number): void {
    if (this.stopped) return;
    this.timers.setEarliest("push", ms, () => this.runPush());
  }

  /** Whether the engine owes anything to the shelf. */
  protected owes(): boolean {
    return this.engine.owed().length > 0;
  }

  /** Stops the frame's own part: no more timers, the engine's hooks given back, work waited for. */
  protected async stopFrame(): Promise<void> {
    this.stopped = true;
    this.timers.clearAll();
    // Only hooks this leader took are given back: one never started leaves the owner's in place.
    if (this.started) {
      this.engine.onWork = undefined;
      this.engine.onEditing = undefined;
    }
    await this.settleWork();
    this.timers.clearAll();
  }

  /** Takes over the engine's work and typing hooks. */
  protected takeEngineHooks(): void {
    this.engine.onWork = (urgent) => this.kick(urgent);
    this.engine.onEditing = (at) => this.edited(at);
  }
}
