// Web Locks for one browser profile in Node tests: every tab of the profile asks the same table,
// so several registries in one process coordinate as the windows of one profile do. Exclusive and
// shared modes, first come first served, an aborted wait rejects with "AbortError", a lock is
// released when its callback settles, and a tab's end frees every lock it holds or waits for.

import { abortError, type LockOptions, type Locks } from "./locks";

interface Waiter {
  tab: LocksTab;
  mode: "exclusive" | "shared";
  grant: () => void;
  drop: (error: unknown) => void;
}

interface Held {
  tab: LocksTab;
  mode: "exclusive" | "shared";
  release: () => void;
}

export class LocksProfile {
  private readonly held = new Map<string, Held[]>();
  private readonly queues = new Map<string, Waiter[]>();

  tab(): LocksTab {
    return new LocksTab(this);
  }

  /** Who holds a lock now (for tests). */
  holders(name: string): LocksTab[] {
    return (this.held.get(name) ?? []).map((h) => h.tab);
  }

  private grantable(name: string, mode: "exclusive" | "shared"): boolean {
    const held = this.held.get(name) ?? [];
    if (held.length === 0) return true;
    return mode === "shared" && held.every((h) => h.mode === "shared");
  }

  /** Grants from the front of the queue while they fit. */
  pump(name: string): void {
    const queue = this.queues.get(name) ?? [];
    while (queue.length > 0 && this.grantable(name, (queue[0] as Waiter).mode)) (queue.shift() as Waiter).grant();
  }

  enqueue(name: string, waiter: Waiter): void {
    const queue = this.queues.get(name) ?? [];
    this.queues.set(name, queue);
    queue.push(waiter);
    this.pump(name);
  }

  unqueue(name: string, waiter: Waiter): boolean {
    const queue = this.queues.get(name) ?? [];
    const at = queue.indexOf(waiter);
    if (at < 0) return false;
    queue.splice(at, 1);
    this.pump(name);
    return true;
  }

  hold(name: string, held: Held): void {
    const list = this.held.get(name) ?? [];
    this.held.set(name, list);
    list.push(held);
  }

  unhold(name: string, held: Held): void {
    const list = this.held.get(name) ?? [];
    const at = list.indexOf(held);
    if (at >= 0) list.splice(at, 1);
    this.pump(name);
  }

  /** Frees everything a tab holds or waits for. */
  end(tab: LocksTab): void {
    for (const [name, queue] of this.queues) {
      for (const w of [...queue]) if (w.tab === tab) {
        queue.splice(queue.indexOf(w), 1);
        w.drop(new DOMException("The tab ended.", "AbortError"));
      }
      this.pump(name);
    }
    for (const list of this.held.values()) for (const h of [...list]) if (h.tab === tab) h.release();
  }
}

export class LocksTab implements Locks {
  ended = false;
  constructor(private readonly profile: LocksProfile) {}

  request<T>(name: string, options: LockOptions, callback: (lock: unknown) => Promise<T> | T): Promise<T> {
    const mode = options.mode ?? "exclusive";
    const signal = options.signal;
    if (this.ended) return Promise.reject(new DOMException("The tab ended.", "AbortError"));
    if (signal?.aborted === true) return Promise.reject(abortError(signal));
    return new Promise<T>((resolve, reject) => {
      const waiter: Waiter = {
        tab: this,
        mode,
        drop: reject,
        grant: () => {
          signal?.removeEventListener("abort", onAbort);
          let released = false;
          const held: Held = {
            tab: this,
            mode,
            release: () => {
              if (released) return;
              released = true;
              this.profile.unhold(name, held);
            },
          };
          this.profile.hold(name, held);
          Promise.resolve()
            .then(() => callback({ name, mode }))
            .then(
              (value) => {
                held.release();
                resolve(value);
              },
              (error: unknown) => {
                held.release();
                reject(error);
              },
            );
        },
      };
      const onAbort = (): void => {
        if (this.profile.unqueue(name, waiter)) reject(abortError(signal));
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      this.profile.enqueue(name, waiter);
    });
  }

  /** The tab closes: its locks are freed and its waits dropped. */
  end(): void {
    this.ended = true;
    this.profile.end(this);
  }
}
