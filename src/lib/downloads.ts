// File downloads, page-wide: the scheduler that limits how many run at once (foreground loads
// first, background ones never taking the last slot), and the record of which shelves are
// downloading in any window of the person's, announced on the tab broadcast. The service client
// counts each running read of a shelf through `beginDownload`.
//
//   a window: count 0 → 1 or back to 0 ──► announce {sender, revision, shelves}
//             every 10 s while anything downloads: announce again, forget others' past 90 s
//             closing: announce an empty list; shown again: announce and ask the others
//
// Single-threaded: the page's event loop. In the helper host (no BroadcastChannel, no document)
// the record is this process's alone and nothing is heard; nothing throws.

import { getAuthGeneration, getAuthShelfId, subscribeAuthScope } from "./authScope";
import { vaultBroadcast, type HeardTabMessage, type TabMessage } from "./tabBroadcast";

// ---- the scheduler --------------------------------------------------------------------------

interface Task {
  priority: number;
  order: number;
  background: boolean;
  start(): void;
}

function cancelled(signal: AbortSignal | undefined): unknown {
  const reason = signal?.reason;
  // The platform's own reason for a bare abort() says nothing of downloads: ours says what stopped.
  if (reason !== undefined && !(typeof reason === "object" && reason !== null && (reason as { name?: unknown }).name === "AbortError")) return reason;
  const D = (globalThis as { DOMException?: new (message: string, name: string) => Error }).DOMException;
  if (typeof D === "function") return new D("Download cancelled", "AbortError");
  const e = new Error("Download cancelled");
  e.name = "AbortError";
  return e;
}

/** Slots for downloads: at most `maximum` at once, foreground first. */
export class DownloadScheduler {
  active = 0;
  backgroundActive = 0;
  foregroundLoads = 0;
  private queue: Task[] = [];
  private order = 0;

  constructor(readonly maximum = 5) {}

  /** A foreground load (a screen waiting on its data) is under way: background downloads wait. */
  get foregroundPending(): boolean {
    return this.foregroundLoads > 0;
  }

  /** Tasks waiting for a slot. */
  get waiting(): number {
    return this.queue.length;
  }

  /**
   * Resolves with a release function once the download may start; rejects with the signal's
   * reason (else "Download cancelled") when aborted while waiting.
   */
  acquire(priority = 0, signal?: AbortSignal, background = false): Promise<() => void> {
    if (signal?.aborted === true) return Promise.reject(cancelled(signal));
    return new Promise((resolve, reject) => {
      let onAbort: (() => void) | undefined;
      const task: Task = {
        priority,
        order: this.order++,
        background,
        start: () => {
          if (onAbort !== undefined) signal?.removeEventListener("abort", onAbort);
          this.active++;
          if (background) this.backgroundActive++;
          let released = false;
          resolve(() => {
            if (released) return;
            released = true;
            this.active--;
            if (background) this.backgroundActive--;
            this.pump();
          });
        },
      };
      if (signal !== undefined) {
        onAbort = () => {
          const at = this.queue.indexOf(task);
          if (at < 0) return;
          this.queue.splice(at, 1);
          reject(cancelled(signal));
          this.pump();
        };
        signal.addEventListener("abort", onAbort, { once: true });
      }
      let at = this.queue.findIndex((t) => t.priority < priority);
      if (at < 0) at = this.queue.length;
      this.queue.splice(at, 0, task);
      this.pump();
    });
  }

  /** Marks a foreground load under way; answers its end (once). */
  prioritizeForeground(): () => void {
    this.foregroundLoads++;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.foregroundLoads--;
      this.pump();
    };
  }

  private pump(): void {
    const backgroundMax = Math.max(1, this.maximum - 1);
    while (this.active < this.maximum) {
      const at = this.queue.findIndex((t) => !t.background || (this.foregroundLoads === 0 && this.backgroundActive < backgroundMax));
      if (at < 0) return;
      const [task] = this.queue.splice(at, 1);
      task?.start();
    }
  }
}

/** The page's shared scheduler. */
export const downloadScheduler = new DownloadScheduler();

// ---- which shelves are downloading, in any window --------------------------------------------

export const DOWNLOADS_HEARTBEAT_MS = 10_000;
export const DOWNLOADS_EXPIRE_MS = 90_000;

interface Bus {
  readonly tabId: string;
  publish(message: TabMessage): void;
  subscribe(listener: (message: HeardTabMessage) => void): () => void;
}

interface ActivityClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ActivityDeps {
  bus: Bus;
  clock: ActivityClock;
  account: { generation(): number; subscribe(fn: () => void): () => void };
  /** Calls `hide` when the page is put away or closed, `show` when it is shown again; answers how to stop. */
  page: (hide: () => void, show: () => void) => () => void;
}

function pageEvents(hide: () => void, show: () => void): () => void {
  const g = globalThis as { addEventListener?(t: string, f: () => void): void; removeEventListener?(t: string, f: () => void): void };
  if (typeof g.addEventListener !== "function") return () => undefined;
  g.addEventListener("pagehide", hide);
  g.addEventListener("pageshow", show);
  return () => {
    g.removeEventListener?.("pagehide", hide);
    g.removeEventListener?.("pageshow", show);
  };
}

const defaults = (): ActivityDeps => ({
  bus: vaultBroadcast,
  clock: { now: () => Date.now(), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
  account: { generation: getAuthGeneration, subscribe: subscribeAuthScope },
  page: pageEvents,
});

/** One window's record of downloads: its own counts and what the other windows announced. */
export class DownloadActivity {
  private readonly local = new Map<string, number>();
  private readonly remote = new Map<string, { revision: number; at: number; shelves: string[] }>();
  private revision = 0;
  private generation = 0;
  private installed = false;
  private timer: unknown;
  private readonly listeners = new Set<() => void>();
  private readonly stops: (() => void)[] = [];

  constructor(private readonly deps: () => ActivityDeps = defaults) {}

  private d!: ActivityDeps;

  private install(): void {
    if (this.installed) return;
    this.installed = true;
    this.d = this.deps();
    this.generation = this.d.account.generation();
    this.stops.push(this.d.account.subscribe(() => this.accountMoved()));
    this.stops.push(this.d.bus.subscribe((m) => this.heard(m)));
    this.stops.push(
      this.d.page(
        () => this.d.bus.publish({ type: "downloads", sender: this.d.bus.tabId, revision: ++this.revision, shelves: [] }),
        () => {
          this.announce();
          this.d.bus.publish({ type: "downloads-query" });
        },
      ),
    );
    this.d.bus.publish({ type: "downloads-query" });
  }

  /** Counts a download of a shelf in this window; answers its end (once; ignored when the account changed meanwhile). */
  begin(shelfId?: string): () => void {
    this.install();
    const shelf = typeof shelfId === "string" && shelfId !== "" ? shelfId : getAuthShelfId() ?? "_";
    const generation = this.generation;
    const n = (this.local.get(shelf) ?? 0) + 1;
    this.local.set(shelf, n);
    if (n === 1) this.changed();
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.accountCheck();
      if (generation !== this.generation) return;
      const left = (this.local.get(shelf) ?? 1) - 1;
      if (left > 0) {
        this.local.set(shelf, left);
        return;
      }
      this.local.delete(shelf);
      this.changed();
    };
  }

  /** Downloads of a shelf running in this window. */
  running(shelfId: string): number {
    return this.local.get(shelfId) ?? 0;
  }

  /** The shelves downloading anywhere: this window's, and others' announced less than 90 s ago. */
  shelves(): string[] {
    const out = new Set(this.local.keys());
    const now = this.installed ? this.d.clock.now() : 0;
    for (const r of this.remote.values()) if (now - r.at < DOWNLOADS_EXPIRE_MS) for (const s of r.shelves) out.add(s);
    return [...out].sort();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  /** Stops listening and forgets everything (a window's end, or a test's). */
  dispose(): void {
    for (const stop of this.stops.splice(0)) stop();
    if (this.timer !== undefined) this.d.clock.clearTimeout(this.timer);
    this.timer = undefined;
    this.local.clear();
    this.remote.clear();
    this.installed = false;
  }

  private tell(): void {
    for (const l of [...this.listeners]) {
      try {
        l();
      } catch {
        // A listener's failure is its own.
      }
    }
  }

  private accountCheck(): void {
    if (this.d.account.generation() !== this.generation) this.accountMoved();
  }

  private accountMoved(): void {
    const g = this.d.account.generation();
    if (g === this.generation) return;
    this.generation = g;
    this.local.clear();
    this.remote.clear();
    if (this.timer !== undefined) this.d.clock.clearTimeout(this.timer);
    this.timer = undefined;
    this.tell();
  }

  private announce(): void {
    this.d.bus.publish({ type: "downloads", sender: this.d.bus.tabId, revision: ++this.revision, shelves: [...this.local.keys()].sort() });
  }

  private changed(): void {
    this.announce();
    this.tell();
    this.heartbeat();
  }

  private heard(m: HeardTabMessage): void {
    if (m.type === "downloads-query") {
      if (this.local.size > 0) this.announce();
      return;
    }
    if (m.type !== "downloads") return;
    const sender = m.sender;
    const revision = m.revision;
    if (typeof sender !== "string" || typeof revision !== "number" || !Number.isFinite(revision)) return;
    const shelves = Array.isArray(m.shelves) ? (m.shelves as unknown[]).filter((s): s is string => typeof s === "string") : [];
    const kept = this.remote.get(sender);
    if (kept !== undefined && revision <= kept.revision) return;
    this.remote.set(sender, { revision, at: this.d.clock.now(), shelves });
    if (kept === undefined ? shelves.length > 0 : kept.shelves.join("\0") !== shelves.join("\0")) this.tell();
    this.heartbeat();
  }

  /** While anything downloads anywhere: every 10 s announce again and forget stale announcements. */
  private heartbeat(): void {
    if (this.timer !== undefined) return;
    const busy = (): boolean => this.local.size > 0 || [...this.remote.values()].some((r) => r.shelves.length > 0);
    if (!busy()) return;
    this.timer = this.d.clock.setTimeout(() => {
      this.timer = undefined;
      if (this.local.size > 0) this.announce();
      const now = this.d.clock.now();
      let dropped = false;
      for (const [sender, r] of this.remote) {
        if (now - r.at < DOWNLOADS_EXPIRE_MS) continue;
        this.remote.delete(sender);
        if (r.shelves.length > 0) dropped = true;
      }
      if (dropped) this.tell();
      this.heartbeat();
    }, DOWNLOADS_HEARTBEAT_MS);
  }
}

const activity = new DownloadActivity();

/** Counts a running download of a shelf (default: the account scope's shelf, else "_"); answers its end (once). */
export function beginDownload(shelfId?: string): () => void {
  return activity.begin(shelfId);
}

/** Downloads of a shelf running in this window. */
export function runningDownloads(shelfId: string): number {
  return activity.running(shelfId);
}

/** The shelves downloading in any window of the person's. */
export function downloadingShelves(): string[] {
  return activity.shelves();
}

export function subscribeDownloads(listener: () => void): () => void {
  return activity.subscribe(listener);
}
