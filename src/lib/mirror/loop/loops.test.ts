// The page's set of loops: register and connect once, one loop per shelf behind its lock, the
// change counters polled only while a loop runs and waking every loop when they move, the
// shelf's own changes after a quiet half second, results told, and what the erase may delete.

import { describe, expect, test } from "vitest";
import type { MirrorPassOutcome } from "../status";
import type { MirrorApp } from "./appPort";
import { readBase } from "./base";
import { CHANGES_QUIET_MS, HINTS_POLL_MS, LOCK_PREFIX, MirrorLoopSet, ownedOf, type LoopSetPorts } from "./loops";
import type { PassResult } from "./pass";
import type { LoopShell } from "./runner";
import { ManualTimers, settled } from "./timers.test-support";

const IDLE: PassResult = { status: "idle", held: [], tooLarge: [], leftOut: [] };

function setUp(options: { lockHeldElsewhere?: boolean; owed?: { n: number } } = {}) {
  const timers = new ManualTimers();
  const invoked: string[] = [];
  const passes: string[] = [];
  const shelfListeners = new Map<string, () => void>();
  const released: string[] = [];
  let changes = 0;
  let freeLock: (() => void) | undefined;
  const shell = {
    open: async (folder: string) => void invoked.push("open " + folder),
    close: async (folder: string) => void invoked.push("close " + folder),
  } as unknown as LoopShell;
  const app = { base: () => readBase([]) } as unknown as MirrorApp;
  const ports: LoopSetPorts = {
    shell,
    invoke: async (command) => {
      if (command === "mirror_hints") return { changes, refused: 0 };
      invoked.push(command);
      return null;
    },
    shelf: (shelfId) => ({
      app: async () => app,
      changes: (listener) => {
        shelfListeners.set(shelfId, listener);
        return () => shelfListeners.delete(shelfId);
      },
      maxFileBytes: () => null,
      release: () => void released.push(shelfId),
    }),
    timers,
    lock: async (name, signal, hold) => {
      if (options.lockHeldElsewhere) {
        // Another window holds it until it lets go (or this one gives up waiting).
        await new Promise<void>((resolve, reject) => {
          freeLock = resolve;
          signal.addEventListener("abort", () => reject(new Error("aborted")));
        });
      }
      invoked.push("lock " + name);
      await hold();
    },
    log: () => undefined,
    ...(options.owed === undefined ? {} : { owedUploads: async () => (options.owed as { n: number }).n }),
    pass: async (_app, folder) => {
      passes.push(folder);
      return IDLE;
    },
  };
  const loops = new MirrorLoopSet(ports);
  return { loops, timers, invoked, passes, shelfListeners, released, moveCounters: () => void changes++, freeLock: () => freeLock?.() };
}

describe("the page's mirror loops", () => {
  test("register and connect once, then one lock and one loop per shelf; results reach the report and the listeners", async () => {
    const { loops, invoked, passes } = setUp();
    const told: MirrorPassOutcome[] = [];
    let heard = 0;
    loops.subscribe(() => heard++);
    loops.start("A", "Alpha", (o) => told.push(o));
    loops.start("B", "Beta", () => undefined);
    await settled();
    expect(invoked.filter((c) => c.startsWith("mirror_"))).toEqual(["mirror_register", "mirror_connect"]);
    expect(invoked.filter((c) => c.startsWith("lock"))).toEqual([`lock ${LOCK_PREFIX}A`, `lock ${LOCK_PREFIX}B`]);
    expect(passes.sort()).toEqual(["Alpha", "Beta"]);
    expect(told).toEqual([{ result: "idle", held: [], tooLarge: [], leftOut: [] }]);
    expect(loops.result("A")).toEqual(told[0]);
    expect(heard).toBeGreaterThanOrEqual(2);
    // Started again with the same folder: the running loop keeps going with the new report.
    loops.start("A", "Alpha", () => undefined);
    await settled();
    expect(invoked.filter((c) => c.startsWith("lock"))).toHaveLength(2);
    await loops.stop("A");
    await loops.stop("B");
    expect(invoked.filter((c) => c.startsWith("close")).sort()).toEqual(["close Alpha", "close Beta"]);
    expect(loops.result("A")).toBeUndefined();
  });

  test("the tray's transfers count the shelf's uploads not landed, read again after each pass, and the listeners hear when the count moves", async () => {
    const owed = { n: 2 };
    const { loops, shelfListeners, timers, passes } = setUp({ owed });
    let heard = 0;
    loops.subscribe(() => heard++);
    loops.start("A", "Alpha", () => undefined);
    await settled();
    expect(loops.transfers("A")).toBe(2);
    const before = heard;
    // The uploads landed; the next pass (a change of the shelf) reads the count again.
    owed.n = 0;
    shelfListeners.get("A")?.();
    while (passes.length === 1 && timers.next() !== undefined) await settled();
    await settled();
    expect(passes).toHaveLength(2);
    expect(loops.transfers("A")).toBe(0);
    expect(heard).toBeGreaterThan(before);
    await loops.stop("A");
    expect(loops.transfers("A")).toBe(0);
  });

  test("the counters are polled every 500 ms only while a loop runs, and a move wakes the loops; shelf changes wake after 500 ms of quiet", async () => {
    const { loops, timers, passes, shelfListeners, moveCounters } = setUp();
    loops.start("A", "Alpha", () => undefined);
    await settled();
    expect(passes).toHaveLength(1);
    // Polls with nothing moved: no pass.
    for (let i = 0; i < 3; i++) {
      expect(timers.pending()).toContain(HINTS_POLL_MS);
      while (timers.pending()[0] === HINTS_POLL_MS && timers.next() !== undefined) await settled();
    }
    expect(passes).toHaveLength(1);
    moveCounters();
    timers.next();
    await settled();
    expect(passes).toHaveLength(2);
    // Three quick changes of the shelf: one pass, after the quiet.
    const changed = shelfListeners.get("A") as () => void;
    changed();
    changed();
    changed();
    expect(timers.pending().filter((ms) => ms === CHANGES_QUIET_MS)).toHaveLength(2); // the poller's and the quiet's
    while (timers.pending().includes(CHANGES_QUIET_MS) && passes.length === 2) {
      timers.next();
      await settled();
    }
    expect(passes).toHaveLength(3);
    await loops.stop("A");
    // No loop: the poller ends at its next tick and is not set again.
    while (timers.pending().includes(HINTS_POLL_MS)) {
      timers.next();
      await settled();
    }
    expect(timers.pending()).not.toContain(HINTS_POLL_MS);
  });

  test("a shelf whose lock another window holds runs here only once it is let go; a stop while waiting gives up the wait", async () => {
    const { loops, passes, released, freeLock } = setUp({ lockHeldElsewhere: true });
    loops.start("A", "Alpha", () => undefined);
    await settled();
    expect(passes).toEqual([]);
    freeLock();
    await settled();
    expect(passes).toEqual(["Alpha"]);
    await loops.stop("A");
    expect(released).toEqual(["A"]);
    const again = setUp({ lockHeldElsewhere: true });
    again.loops.start("B", "Beta", () => undefined);
    await settled();
    await again.loops.stop("B");
    expect(again.passes).toEqual([]);
    // Never opened here, yet closed: a page before this one may have left it open, and turning
    // the mirror off needs it closed.
    expect(again.invoked.filter((c) => c.startsWith("open") || c.startsWith("close"))).toEqual(["close Beta"]);
  });

  test("what erasing may delete: files by their digest, notes by the digest of the words written, folders", () => {
    const base = readBase([
      ["n1", { kind: "note", entry: "e1", parent: "@root", name: "a.md", sig: "", text: "abc" }],
      ["f1", { kind: "file", entry: "e2", parent: "@root", name: "p.png", sig: "", sha256: "f".repeat(64), size: 3 }],
      ["d1", { kind: "folder", entry: "e3", parent: "@root", name: "Dir", sig: "" }],
      ["~root", { root: "r" }],
    ]);
    const owned = ownedOf({ base: () => base } as unknown as MirrorApp);
    expect(owned).toEqual({ files: { e1: "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", e2: "f".repeat(64) }, dirs: ["e3"] });
    expect(ownedOf(undefined)).toEqual({ files: {}, dirs: [] });
  });
});
