// The update prompt's watcher: a check 60 seconds after the first subscriber, then every 6 hours
// (each check arms the next, a failed one too), and the restart into a downloaded update. The
// checking, downloading and installing are the shell's (update_check, update_install).
//
//   none ──check answers a version──▶ ready {version, required} ──restart──▶ tabs save ─┬─▶ "restarting"
//     ▲ └─check empty / fails: stays─┘                                                   ├─▶ "unsaved"
//     └───────────────────────────────────────────────────────────────────────────────── └─▶ "failed"
//
// Scheduling is apart from the shell, so tests drive it on fake timers. Single-threaded.

export type AppUpdateState = { readonly status: "none" } | { readonly status: "ready"; readonly version: string; readonly required: boolean };
export type RestartAnswer = { readonly status: "none" | "unsaved" | "restarting" | "failed" };

export const FIRST_CHECK_MS = 60_000;
export const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;

export interface UpdateTimers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface AppUpdatePorts {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  timers: UpdateTimers;
  /// Asks every tab of the account to save what it holds and saves the drafts; false when
  /// something could not be saved.
  saveAll(): Promise<boolean>;
  log(line: string, ...detail: unknown[]): void;
  delays?: { first: number; every: number };
}

const NONE: AppUpdateState = Object.freeze({ status: "none" });

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  return error instanceof Error ? error.message : String(error);
}

/// An answer of update_check: a version makes the state ready; anything else leaves it.
export function readyFrom(answer: unknown): AppUpdateState | null {
  if (typeof answer !== "object" || answer === null) return null;
  const a = answer as Record<string, unknown>;
  if (typeof a.version !== "string" || a.version.trim() === "") return null;
  return Object.freeze({ status: "ready", version: a.version, required: a.required === true });
}

/// The button's tooltip while ready, and after a restart that did not happen.
export function updateTooltip(state: AppUpdateState, last: RestartAnswer["status"] | null): string {
  if (last === "unsaved") return "Some words could not be saved yet, so Tessel Grove did not restart. Try again in a moment.";
  if (last === "failed") return "The update did not start. Try again.";
  if (state.status !== "ready") return "";
  return state.required ? `This version can no longer sync. Restart to update to ${state.version}.` : `Version ${state.version} is ready. Restart to update.`;
}

/// The button's words.
export function updateButtonText(last: RestartAnswer["status"] | null): string {
  return last === "unsaved" || last === "failed" ? "Try again to update" : "Restart to update";
}

export class AppUpdates {
  private state: AppUpdateState = NONE;
  private readonly listeners = new Set<() => void>();
  private armed = false;
  private restarting = false;

  constructor(private readonly ports: AppUpdatePorts) {}

  getSnapshot = (): AppUpdateState => this.state;

  /// The first subscriber starts the watcher, which then runs for the page's lifetime.
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    if (!this.armed) {
      this.armed = true;
      this.arm(this.ports.delays?.first ?? FIRST_CHECK_MS);
    }
    return () => {
      this.listeners.delete(listener);
    };
  };

  private arm(ms: number): void {
    this.ports.timers.set(() => void this.check(), ms);
  }

  /// One check; the next is armed whatever it answered.
  async check(): Promise<void> {
    try {
      const next = readyFrom(await this.ports.invoke("update_check"));
      if (next !== null && JSON.stringify(next) !== JSON.stringify(this.state)) {
        this.state = next;
        this.tell();
      }
    } catch (error) {
      this.ports.log("[updates] the check did not finish:", errorText(error));
    } finally {
      this.arm(this.ports.delays?.every ?? CHECK_EVERY_MS);
    }
  }

  private tell(): void {
    for (const listener of Array.from(this.listeners)) {
      try {
        listener();
      } catch {
        // A listener's failure is its own.
      }
    }
  }

  /// Restarts into the downloaded update once everything is saved. Ignored (answered "none")
  /// while a restart is running.
  async restartToUpdate(): Promise<RestartAnswer> {
    if (this.state.status !== "ready" || this.restarting) return { status: "none" };
    this.restarting = true;
    try {
      let saved = false;
      try {
        saved = await this.ports.saveAll();
      } catch (error) {
        this.ports.log("[updates] saving before the restart failed:", errorText(error));
      }
      if (!saved) return { status: "unsaved" };
      try {
        await this.ports.invoke("update_install");
        return { status: "restarting" };
      } catch (error) {
        this.ports.log("[updates] the install did not start:", errorText(error));
        return { status: "failed" };
      }
    } finally {
      this.restarting = false;
    }
  }
}

/// Shorter delays a test build hands the page through its run record; the release program
/// never sets that record, so it always waits the full delays.
export function testDelays(record: unknown = (globalThis as { __TG_RUN_ENV__?: unknown }).__TG_RUN_ENV__): { first: number; every: number } | undefined {
  if (typeof record !== "object" || record === null) return undefined;
  const r = record as Record<string, unknown>;
  const ms = (value: unknown, fallback: number) => {
    const n = typeof value === "string" ? Number(value) : value;
    return typeof n === "number" && Number.isFinite(n) && n >= 0 ? n : fallback;
  };
  if (r.TG_UPDATE_FIRST_CHECK_MS === undefined && r.TG_UPDATE_CHECK_EVERY_MS === undefined) return undefined;
  return { first: ms(r.TG_UPDATE_FIRST_CHECK_MS, FIRST_CHECK_MS), every: ms(r.TG_UPDATE_CHECK_EVERY_MS, CHECK_EVERY_MS) };
}
