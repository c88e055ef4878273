// One shelf's mirror loop over a real folder (the shell's twin) and a real device engine, with
// timers moved by hand: passes after wakes, the waits after each result (counted, not timed), the
// folder opened again after a long absence, and a stop that waits for the pass in flight.

import * as fs from "node:fs";
import * as path from "node:path";
import { afterEach, describe, expect, test } from "vitest";
import { MirrorRig } from "./mirrorRig.test-support";
import type { PassResult } from "./pass";
import { BUSY_MAX_MS, IDLE_MS, REFUSED_MS, runLocalCopy, UNAVAILABLE_FIRST_MS, UNAVAILABLE_MAX_MS, type LocalCopy, type LocalCopyPorts, type LoopShell } from "./runner";
import { ManualTimers, settled } from "./timers.test-support";

/** The loop's results as they come, to be awaited one by one. */
class Results {
  readonly all: PassResult[] = [];
  private waiters: ((r: PassResult) => void)[] = [];
  private unread: PassResult[] = [];
  push = (r: PassResult): void => {
    this.all.push(r);
    const w = this.waiters.shift();
    if (w) w(r);
    else this.unread.push(r);
  };
  next(): Promise<PassResult> {
    const r = this.unread.shift();
    return r ? Promise.resolve(r) : new Promise((resolve) => this.waiters.push(resolve));
  }
}

interface Opened {
  rig: MirrorRig;
  timers: ManualTimers;
  results: Results;
  calls: string[];
  copy: LocalCopy;
}

let rig: MirrorRig | undefined;
afterEach(() => {
  rig?.close();
  rig = undefined;
});

function loopShell(r: MirrorRig, calls: string[]): LoopShell {
  const shell = r.shell;
  return Object.assign(Object.create(shell) as LoopShell, {
    open: async (folder: string) => {
      calls.push("open");
      // As the shell does: the folder is made when it is not there.
      fs.mkdirSync(path.join(r.root, folder), { recursive: true });
    },
    close: async () => {
      calls.push("close");
    },
  });
}

async function start(extra: Partial<LocalCopyPorts> = {}): Promise<Opened> {
  rig = await MirrorRig.open();
  const timers = (extra.timers as ManualTimers | undefined) ?? new ManualTimers();
  const results = new Results();
  const calls: string[] = [];
  const r = rig;
  const copy = runLocalCopy({
    shelfId: r.shelfId,
    folder: "Shelf",
    shell: loopShell(r, calls),
    app: async () => r.app,
    maxFileBytes: () => 1 << 20,
    timers,
    report: results.push,
    log: () => undefined,
    ...extra,
  });
  return { rig: r, timers, results, calls, copy };
}

describe("the loop of one shelf", () => {
  test("opens the folder, writes the shelf out, waits idle; a wake takes a disk edit in; stop closes the folder", async () => {
    const { rig: r, timers, results, calls, copy } = await start();
    const id = r.newId();
    await r.commit([{ name: "note.create", args: { id, title: "Plan", folderId: null, content: "first line\n" } }]);
    expect(await results.next()).toEqual({ status: "acted" });
    expect((await results.next()).status).toBe("idle");
    expect(calls).toEqual(["open"]);
    expect(r.ls()).toContain("Plan.md");
    expect(r.read("Plan.md")).toContain("first line");
    // Idle: only the ten-minute wake waits.
    expect(timers.pending()).toEqual([IDLE_MS]);
    r.write("Plan.md", r.read("Plan.md") + "from the folder\n");
    copy.wake();
    expect((await results.next()).status).toMatch(/acted|idle/);
    await settled();
    expect(await r.body(id)).toContain("from the folder");
    const passes = copy.passes;
    await copy.stop();
    expect(calls).toEqual(["open", "close"]);
    // Nothing runs after a stop, whatever fires.
    while (timers.next() !== undefined);
    await settled();
    expect(copy.passes).toBe(passes);
  });

  test("a folder rewritten every 50 ms for 10 s: busy passes at growing gaps, then idle; nothing runs while nothing changes", async () => {
    const timers = new ManualTimers();
    const gaps: number[] = [];
    let last = 0;
    const opened = await start({
      timers,
      pass: async () => {
        gaps.push(timers.now - last);
        last = timers.now;
        // The shell answers busy while the folder changed within its quiet time.
        return timers.now < 10_000 ? { status: "busy" } : { status: "idle", held: [], tooLarge: [], leftOut: [] };
      },
    });
    const { results, copy } = opened;
    for (;;) {
      const r = await results.next();
      // Every 50 ms the folder changed: the wakes that came meanwhile end no busy wait.
      copy.wake();
      if (r.status === "idle") break;
      timers.next();
    }
    expect(gaps).toEqual([0, 250, 500, 1000, 2000, 4000, BUSY_MAX_MS]);
    // A wake during the busy waits is remembered: one pass more, then idle and only the long wait.
    timers.next();
    expect((await results.next()).status).toBe("idle");
    await settled();
    expect(opened.timers.pending()).toEqual([IDLE_MS]);
    expect(copy.passes).toBe(8);
    await copy.stop();
  });

  test("refused waits 30 s; unavailable waits 5 s doubling to 5 min, then the folder is opened again and adopted", async () => {
    const answers: PassResult[] = [{ status: "refused", why: "no" }];
    for (let i = 0; i < 8; i++) answers.push({ status: "unavailable", reason: "missing" });
    const timers = new ManualTimers();
    const opened = await start({
      timers,
      pass: async (app, folder, port, signal) => {
        const next = answers.shift();
        if (next) return next;
        const { runMirrorPass } = await import("./pass");
        return runMirrorPass(app, folder, port, signal);
      },
    });
    const { results, calls, rig: r, copy } = opened;
    const waits: number[] = [];
    for (let i = 0; i < 9; i++) {
      await results.next();
      await settled();
      waits.push(...timers.pending());
      timers.next();
    }
    expect(waits).toEqual([REFUSED_MS, 5_000, 10_000, 20_000, 40_000, 80_000, 160_000, UNAVAILABLE_MAX_MS, UNAVAILABLE_FIRST_MS]);
    // After the longest wait the folder was closed and opened again, its root forgotten; the
    // next pass is the real one, and the folder is adopted as the shelf's.
    expect((await results.next()).status).toMatch(/acted|idle/);
    expect(calls).toEqual(["open", "close", "open"]);
    expect(r.app.base().root).toBeDefined();
    await copy.stop();
  });

  test("a folder made just now for the shelf is its own from the first pass: the root the shelf remembered is forgotten", async () => {
    rig = await MirrorRig.open();
    expect((await rig.settle()).status).toBe("idle");
    expect(rig.app.base().root).toBeDefined();
    const r = rig;
    const results = new Results();
    const rootAtPass: (string | undefined)[] = [];
    const copy = runLocalCopy({
      shelfId: r.shelfId,
      folder: "Shelf",
      shell: loopShell(r, []),
      app: async () => r.app,
      maxFileBytes: () => null,
      timers: new ManualTimers(),
      report: results.push,
      log: () => undefined,
      made: true,
      pass: async (app) => {
        rootAtPass.push(app.base().root);
        return { status: "busy" };
      },
    });
    await results.next();
    expect(rootAtPass).toEqual([undefined]);
    await copy.stop();
  });

  test("stop waits for the pass in flight, which ends between steps; the folder closes after it", async () => {
    let release!: () => void;
    let began!: () => void;
    const inFlight = new Promise<void>((resolve) => (began = resolve));
    const order: string[] = [];
    const opened = await start({
      pass: async (_app, _folder, _port, signal) => {
        began();
        await new Promise<void>((resolve) => (release = resolve));
        order.push(signal.aborted ? "pass ended aborted" : "pass ended");
        return { status: "busy" };
      },
    });
    await inFlight;
    const stopping = opened.copy.stop().then(() => order.push("stopped"));
    await settled();
    expect(order).toEqual([]);
    release();
    await stopping;
    expect(order).toEqual(["pass ended aborted", "stopped"]);
    expect(opened.calls).toEqual(["open", "close"]);
    // A stopped loop reports nothing more.
    expect(opened.results.all).toEqual([]);
  });
});
