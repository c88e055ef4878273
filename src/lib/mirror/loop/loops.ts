// The page's mirror loops, one per mirrored shelf: started and stopped by the local copies'
// controller, each holding the shelf's lock so that one page runs it however many are open,
// woken by the shell's change counters (one poller for every loop, only while a loop runs) and
// by the shelf's own changes (after a short quiet), and remembering each shelf's last result
// for whoever shows it.
//
//   start ─▶ register + connect (once per page) ─▶ lock "tesselgrove:mirror:<id>" ─▶ runLocalCopy
//   stop  ─▶ lock wait given up, or the loop stopped and its folder closed ─▶ resolved
//
// Single-threaded: the page's event loop.

import { sha256HexUtf8 } from "../../../../shared/src/hash";
import type { MirrorPassOutcome, MirrorLoops, OwnedEntries } from "../index";
import type { MirrorApp } from "./appPort";
import { MirrorFetches, type FetchOutcome } from "./fetches";
import type { PassResult } from "./pass";
import { runLocalCopy, type LocalCopy, type LocalCopyPorts, type LoopShell, type LoopTimers } from "./runner";

export const LOCK_PREFIX = "tesselgrove:mirror:";
export const HINTS_POLL_MS = 500;
export const CHANGES_QUIET_MS = 500;

/** One shelf as its loop reaches it. */
export interface LoopShelf {
  /** The shelf as the pass sees it, opened (and kept open) for the pass about to run. */
  app(): Promise<MirrorApp>;
  /** Calls `listener` when the shelf's notes, folders or files changed; answers the way to stop. */
  changes(listener: () => void): () => void;
  /** The largest file the folder may take into the stored files. */
  maxFileBytes(): number | null;
  /** The loop stopped: the shelf need not be kept open for it any more. */
  release(): void;
}

export interface LoopSetPorts {
  shell: LoopShell;
  /** The shell's own commands (register, connect). */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  shelf(shelfId: string): LoopShelf;
  timers: LoopTimers;
  /** Runs `hold` while holding the named lock, once it is had; gives up waiting when `signal` aborts. */
  lock(name: string, signal: AbortSignal, hold: () => Promise<void>): Promise<void>;
  log(line: string, ...detail: unknown[]): void;
  /** Whether one of the shelf's file rows, live or trashed, names this content and size. */
  hasFileRow?(shelfId: string, sha256: string, size: number): boolean;
  /** Brings a content's bytes into the device's stored files (none: every fetch is refused). */
  fetchBytes?(shelfId: string, sha256: string, size: number): Promise<FetchOutcome>;
  /** How many of the shelf's uploads (the files its folder brought in) have not landed. */
  owedUploads?(shelfId: string): Promise<number>;
  /** Told of each pass (the test build's step reports). */
  passed?(shelfId: string, result: PassResult): void;
  pass?: LocalCopyPorts["pass"];
}

interface Running {
  readonly folder: string;
  report: (outcome: MirrorPassOutcome) => void;
  readonly ended: AbortController;
  copy: LocalCopy | undefined;
  app: MirrorApp | undefined;
  stopChanges: () => void;
  quiet: unknown;
  done: Promise<void>;
  /** Resolves when the loop may end (stop was asked). */
  release: () => void;
}

/** A pass's result as the Markdown Mirror page and the tray show it. */
export function outcomeOf(result: PassResult): MirrorPassOutcome {
  switch (result.status) {
    case "idle": {
      const idle = { result: "idle", held: result.held.map((h) => ({ path: h.path, why: h.why })), tooLarge: result.tooLarge, leftOut: result.leftOut } as const;
      return result.unplaced === undefined ? idle : { ...idle, unplaced: result.unplaced };
    }
    case "unavailable":
      return { result: "unavailable", reason: result.reason };
    case "refused":
      return { result: "refused", why: result.why };
    default:
      return { result: result.status };
  }
}

/** The erase's view of what the app wrote into a shelf's folder, from the shelf's base. */
export function ownedOf(app: MirrorApp | undefined): OwnedEntries {
  if (app === undefined) return { files: {}, dirs: [] };
  const files: Record<string, string> = Object.create(null) as Record<string, string>;
  const dirs: string[] = [];
  for (const item of app.base().items.values()) {
    if (item.kind === "folder") dirs.push(item.entry);
    else if (item.kind === "file" && item.sha256 !== undefined) files[item.entry] = item.sha256;
    else if (item.kind === "note" && item.text !== undefined) files[item.entry] = sha256HexUtf8(item.text);
  }
  return { files: { ...files }, dirs };
}

export class MirrorLoopSet implements MirrorLoops {
  private readonly running = new Map<string, Running>();
  private readonly results = new Map<string, MirrorPassOutcome>();
  private readonly listeners = new Set<() => void>();
  private connected: Promise<void> | undefined;
  private poller: unknown;
  private lastChanges: unknown;
  private readonly fetches: MirrorFetches;
  /** Uploads not landed, per running shelf, as last read (after each of its passes). */
  private readonly uploads = new Map<string, number>();

  constructor(private readonly ports: LoopSetPorts) {
    this.fetches = new MirrorFetches({
      shelfOfFolder: (folder) => {
        const wanted = folder.normalize("NFC").toLowerCase();
        for (const [shelfId, run] of this.running) if (!run.ended.signal.aborted && run.folder.normalize("NFC").toLowerCase() === wanted) return shelfId;
        return undefined;
      },
      hasFileRow: (shelfId, sha256, size) => ports.hasFileRow?.(shelfId, sha256, size) ?? false,
      fetchBytes: (shelfId, sha256, size) => (ports.fetchBytes ? ports.fetchBytes(shelfId, sha256, size) : Promise.resolve("refused")),
      invoke: (command, args) => ports.invoke(command, args),
      ended: (shelfId) => {
        this.running.get(shelfId)?.copy?.wake();
        this.told();
      },
      log: ports.log,
    });
  }

  /// A "mirror-fetch" ask of the shell: a program opened a placeholder whose bytes are not here.
  fetch(payload: unknown): void {
    this.fetches.ask(payload);
    this.told();
  }

  /// Registers the mirror root and connects the filter once per page. Without a mount (no FUSE
  /// here) the shell opens folders without placeholders and the loops work on plain files.
  private connect(): Promise<void> {
    this.connected ??= (async () => {
      for (const command of ["mirror_register", "mirror_connect"]) {
        try {
          await this.ports.invoke(command, {});
        } catch (error) {
          this.ports.log(`[mirror] ${command} failed; the folders stay plain files:`, error instanceof Error ? error.message : String(error));
        }
      }
    })();
    return this.connected;
  }

  start(shelfId: string, folder: string, report: (outcome: MirrorPassOutcome) => void, options: { made?: boolean } = {}): void {
    const known = this.running.get(shelfId);
    if (known !== undefined && known.folder === folder && !known.ended.signal.aborted) {
      known.report = report;
      known.copy?.wake();
      return;
    }
    const before = known === undefined ? Promise.resolve() : this.stop(shelfId);
    const ended = new AbortController();
    let release = () => undefined as void;
    const mayEnd = new Promise<void>((resolve) => (release = resolve));
    const shelf = this.ports.shelf(shelfId);
    const run: Running = { folder, report, ended, copy: undefined, app: undefined, stopChanges: () => undefined, quiet: undefined, done: Promise.resolve(), release };
    this.running.set(shelfId, run);
    const hold = async (): Promise<void> => {
      if (ended.signal.aborted) return;
      run.copy = runLocalCopy({
        shelfId,
        folder,
        shell: this.ports.shell,
        timers: this.ports.timers,
        maxFileBytes: () => shelf.maxFileBytes(),
        app: async () => (run.app = await shelf.app()),
        report: (result) => {
          this.results.set(shelfId, outcomeOf(result));
          this.ports.passed?.(shelfId, result);
          run.report(outcomeOf(result));
          this.told();
          void this.countUploads(shelfId, run);
        },
        log: this.ports.log,
        made: options.made === true,
        ...(this.ports.pass ? { pass: this.ports.pass } : {}),
      });
      run.stopChanges = shelf.changes(() => {
        if (run.quiet !== undefined) this.ports.timers.clear(run.quiet);
        run.quiet = this.ports.timers.set(() => {
          run.quiet = undefined;
          run.copy?.wake();
        }, CHANGES_QUIET_MS);
      });
      this.poll();
      await mayEnd;
      run.stopChanges();
      if (run.quiet !== undefined) this.ports.timers.clear(run.quiet);
      await run.copy.stop();
    };
    run.done = before
      .then(() => this.connect())
      .then(() => this.ports.lock(LOCK_PREFIX + shelfId, ended.signal, hold))
      .catch((error: unknown) => {
        if (!ended.signal.aborted) this.ports.log("[mirror] the shelf's mirror loop did not run:", shelfId, error instanceof Error ? error.message : String(error));
      })
      .finally(() => shelf.release());
  }

  async stop(shelfId: string): Promise<void> {
    const run = this.running.get(shelfId);
    if (run === undefined) return;
    run.ended.abort();
    run.release();
    await run.done;
    // The folder may be open without this page's loop having opened it (a page before this one,
    // or this loop still waiting for its lock): an erase or a hand-over needs it closed.
    if (run.copy === undefined) await this.ports.shell.close(run.folder).catch((error: unknown) => this.ports.log("[mirror] the shelf's folder did not close:", run.folder, error instanceof Error ? error.message : String(error)));
    if (this.running.get(shelfId) === run) this.running.delete(shelfId);
    this.results.delete(shelfId);
    this.uploads.delete(shelfId);
    this.told();
  }

  owned(shelfId: string): OwnedEntries {
    return ownedOf(this.running.get(shelfId)?.app);
  }

  /// The last pass's result of a shelf, while its loop runs.
  result(shelfId: string): MirrorPassOutcome | undefined {
    return this.results.get(shelfId);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /// Fetches being served and the mirror's uploads not yet landed, per shelf.
  transfers(shelfId: string): number {
    return this.fetches.transfers(shelfId) + (this.uploads.get(shelfId) ?? 0);
  }

  /// Reads the shelf's uploads not landed again (a pass may have taken files in); tells the listeners when the count moved.
  private async countUploads(shelfId: string, run: Running): Promise<void> {
    if (this.ports.owedUploads === undefined) return;
    let owed: number;
    try {
      owed = await this.ports.owedUploads(shelfId);
    } catch (error) {
      this.ports.log("[mirror] the shelf's uploads could not be counted:", error instanceof Error ? error.message : String(error));
      return;
    }
    if (this.running.get(shelfId) !== run || run.ended.signal.aborted || this.uploads.get(shelfId) === owed) return;
    this.uploads.set(shelfId, owed);
    this.told();
  }

  /// The running loops' shelves.
  shelves(): string[] {
    return [...this.running.keys()];
  }

  private told(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (error) {
        this.ports.log("[mirror] a listener failed:", error instanceof Error ? error.message : String(error));
      }
    }
  }

  /// One poller of the shell's change counters for every loop, only while one runs.
  private poll(): void {
    if (this.poller !== undefined) return;
    const tick = async (): Promise<void> => {
      this.poller = undefined;
      const loops = [...this.running.values()].filter((r) => r.copy !== undefined && !r.ended.signal.aborted);
      if (loops.length === 0) return;
      try {
        const hints = (await this.ports.invoke("mirror_hints", {})) as { changes?: unknown } | null;
        const changes = hints?.changes;
        if (this.lastChanges !== undefined && changes !== this.lastChanges) for (const r of loops) r.copy?.wake();
        this.lastChanges = changes;
      } catch (error) {
        this.ports.log("[mirror] the folders' change counters could not be read:", error instanceof Error ? error.message : String(error));
      }
      if (this.poller === undefined && [...this.running.values()].some((r) => !r.ended.signal.aborted)) this.poller = this.ports.timers.set(() => void tick(), HINTS_POLL_MS);
    };
    this.poller = this.ports.timers.set(() => void tick(), HINTS_POLL_MS);
  }
}
