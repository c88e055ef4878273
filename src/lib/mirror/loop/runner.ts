// One mirrored shelf's loop: opens the shelf's folder in the shell, runs a mirror pass whenever
// something may have changed, says how each pass ended, and closes the folder when stopped.
//
//   open ─▶ pass ─┬─ acted ───────────▶ pass at once
//                 ├─ busy ────────────▶ 250 ms, doubling to 8 s (wakes wait for it)
//                 ├─ refused ─────────▶ 30 s
//                 ├─ unavailable ─────▶ 5 s, doubling to 5 min; then close and open again
//                 │                     ("missing" makes the folder again, "replaced" adopts it)
//                 └─ idle ────────────▶ the next wake, or 10 min
//
// Wakes (the folder's change counters moved, the shelf changed, a fetch ended) end only the idle
// wait: a folder that keeps changing is passed over at growing gaps until it settles, instead of
// once per change. Timers are injected, so tests run them fake.
//
// Single-threaded: the page's event loop.

import type { MirrorApp } from "./appPort";
import { ROOT_KEY } from "./base";
import { runMirrorPass, type PassResult } from "./pass";
import type { ShellPort } from "./shellPort";

export interface LoopTimers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

/** The shell as a loop uses it: the pass's port plus opening and closing the shelf's folder. */
export interface LoopShell extends ShellPort {
  open(folder: string, shelfId: string, maxFileBytes: number | null): Promise<void>;
  close(folder: string): Promise<void>;
}

export const BUSY_FIRST_MS = 250;
export const BUSY_MAX_MS = 8_000;
export const REFUSED_MS = 30_000;
export const UNAVAILABLE_FIRST_MS = 5_000;
export const UNAVAILABLE_MAX_MS = 5 * 60_000;
export const IDLE_MS = 10 * 60_000;

export interface LocalCopyPorts {
  readonly shelfId: string;
  readonly folder: string;
  readonly shell: LoopShell;
  /** The shelf as the pass sees it, opened (and kept open) for this pass. */
  app(): Promise<MirrorApp>;
  /** The largest file the folder may take into the stored files. */
  maxFileBytes(): number | null;
  readonly timers: LoopTimers;
  /** Each pass's end, and a failure to open the folder as "unavailable". */
  report(result: PassResult): void;
  log(line: string, ...detail: unknown[]): void;
  /** The folder was made just now for the shelf: it is the shelf's own from the first pass. */
  made?: boolean;
  /** The pass (tests count or fault it). */
  pass?: (app: MirrorApp, folder: string, port: ShellPort, signal: AbortSignal) => Promise<PassResult>;
}

export interface LocalCopy {
  readonly shelfId: string;
  readonly folder: string;
  /** Something may have changed: an idle loop passes again now; a waiting one when its wait ends. */
  wake(): void;
  /** Ends the loop between steps, waits for the step in flight and closes the folder. */
  stop(): Promise<void>;
  /** Passes run so far. */
  readonly passes: number;
}

/** `work`, or a rejection once `signal` aborts: a stop never waits on a shelf still opening. */
function unlessAborted<T>(work: Promise<T>, signal: AbortSignal): Promise<T> {
  if (signal.aborted) return Promise.reject(new Error("stopped"));
  return new Promise<T>((resolve, reject) => {
    const stopped = () => reject(new Error("stopped"));
    signal.addEventListener("abort", stopped, { once: true });
    work.then(resolve, reject).finally(() => signal.removeEventListener("abort", stopped));
  });
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  return error instanceof Error ? error.message : String(error);
}

/** Starts the loop of one shelf; it runs until stopped. */
export function runLocalCopy(ports: LocalCopyPorts): LocalCopy {
  const { shelfId, folder, shell, timers } = ports;
  const pass = ports.pass ?? runMirrorPass;
  const abort = new AbortController();
  let opened = false;
  let passes = 0;
  let woken = true;
  // The wait in progress: its timer and its end.
  let waiting: { handle: unknown; end: () => void; idle: boolean } | undefined;
  let busyGap = 0;
  let unavailableGap = 0;
  let reopen: "missing" | "replaced" | "again" | undefined = ports.made === true ? "replaced" : undefined;

  const wait = (ms: number, idle: boolean): Promise<void> =>
    new Promise<void>((resolve) => {
      const end = () => {
        if (waiting?.end !== end) return;
        timers.clear(waiting.handle);
        waiting = undefined;
        resolve();
      };
      waiting = { handle: timers.set(end, ms), end, idle };
      if (idle && woken) end();
    });

  const openFolder = async (): Promise<boolean> => {
    try {
      if (reopen !== undefined && opened) await shell.close(folder).catch(() => undefined);
      opened = false;
      if (reopen === "replaced" || reopen === "missing") {
        // Another folder stands where the shelf's was, or one is made again where it went: the
        // shelf takes it as its own, adopting what is in it at a place the shelf would write.
        const app = await unlessAborted(ports.app(), abort.signal);
        await app.writeBase({ delete: [ROOT_KEY] });
      }
      await shell.open(folder, shelfId, ports.maxFileBytes());
      opened = true;
      reopen = undefined;
      return true;
    } catch (error) {
      if (!abort.signal.aborted) ports.report({ status: "unavailable", reason: errorText(error) });
      return false;
    }
  };

  /** How long to wait after a pass that ended so, and whether wakes may end the wait. */
  const after = (result: PassResult): { ms: number; idle: boolean } => {
    if (result.status !== "busy") busyGap = 0;
    if (result.status !== "unavailable") unavailableGap = 0;
    switch (result.status) {
      case "acted":
        return { ms: 0, idle: false };
      case "busy":
        busyGap = busyGap === 0 ? BUSY_FIRST_MS : Math.min(busyGap * 2, BUSY_MAX_MS);
        return { ms: busyGap, idle: false };
      case "refused":
        return { ms: REFUSED_MS, idle: false };
      case "unavailable": {
        if (unavailableGap >= UNAVAILABLE_MAX_MS) {
          // Long enough: the folder is opened again, made again when it went missing.
          reopen = result.reason === "replaced" ? "replaced" : result.reason === "missing" ? "missing" : "again";
          unavailableGap = UNAVAILABLE_FIRST_MS;
        } else unavailableGap = unavailableGap === 0 ? UNAVAILABLE_FIRST_MS : Math.min(unavailableGap * 2, UNAVAILABLE_MAX_MS);
        return { ms: unavailableGap, idle: false };
      }
      case "idle":
        return { ms: IDLE_MS, idle: true };
    }
  };

  const loop = async (): Promise<void> => {
    while (!abort.signal.aborted) {
      if (!opened || reopen !== undefined) {
        if (!(await openFolder())) {
          if (abort.signal.aborted) break;
          const gap = after({ status: "unavailable", reason: "" });
          await wait(gap.ms, false);
          continue;
        }
      }
      if (abort.signal.aborted) break;
      woken = false;
      let result: PassResult;
      try {
        const app = await unlessAborted(ports.app(), abort.signal);
        passes++;
        result = await pass(app, folder, shell, abort.signal);
      } catch (error) {
        result = { status: "refused", why: errorText(error) };
      }
      if (abort.signal.aborted) break;
      try {
        ports.report(result);
      } catch (error) {
        ports.log("[mirror] a pass's result could not be told:", errorText(error));
      }
      const gap = after(result);
      if (gap.ms > 0 || gap.idle) await wait(gap.ms, gap.idle);
    }
  };

  const running = loop().catch((error: unknown) => ports.log("[mirror] the shelf's mirror loop ended:", shelfId, errorText(error)));

  return {
    shelfId,
    folder,
    get passes() {
      return passes;
    },
    wake() {
      woken = true;
      if (waiting?.idle === true) waiting.end();
    },
    async stop() {
      abort.abort();
      waiting?.end();
      await running;
      if (opened) {
        opened = false;
        await shell.close(folder).catch((error: unknown) => ports.log("[mirror] the shelf's folder did not close:", folder, errorText(error)));
      }
    },
  };
}
