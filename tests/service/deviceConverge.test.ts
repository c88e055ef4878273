// Convergence, model-based: three device engines on memory disks, each with the account
// transport to the double, make changes anywhere and push and pull in any order while the double
// drops, delays, doubles, refuses, cuts short and mangles; one device hears of others' entries
// only through its socket's "e" frames (pulling at a gap). Once the faults are cleared and every
// device has sent and read all it owes, each device's acked rows and words equal the double's,
// no mutation id stands twice in the log, and every change made is in the log or kept refused.

import fc from "fast-check";
import { afterAll, beforeAll, expect, test } from "vitest";
import WebSocket from "ws";
import type { DeviceEngine } from "../../shared/src/engine/device";
import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import type { CompactEntry } from "../../shared/src/engine/frameEntry";
import { dumpOf, syncEngine } from "../../shared/src/engine/device/sync.test-support";
import { testApp } from "../../shared/src/engine/testApp.test-support";
import { newId } from "../../shared/src/ids";
import { setSessionKeeper, STAMP_KEY, TOKEN_KEY, type Keeper } from "../../src/lib/sessionAuth";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import type { Fault } from "./faults";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

let double: ServiceDouble;
const kept = new Map<string, string>();
const keeper: Keeper = { get: (k) => kept.get(k) ?? null, set: (k, v) => void kept.set(k, v), clear: (k) => void kept.delete(k) };
let shelves = 0;

beforeAll(async () => {
  double = await startServiceDouble({ port: 0, app: testApp, sessions: { T1: "u1" }, compactFrames: true });
  setSessionKeeper(keeper, true);
  (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__ = { VITE_API_URL: double.api, VITE_WS_URL: double.ws };
  kept.set(STAMP_KEY, "s0");
  kept.set(TOKEN_KEY, "T1");
});
afterAll(async () => {
  await double.close();
  delete (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__;
});

class Dev {
  engine!: DeviceEngine;
  readonly memory = new MemoryDevice();
  frames: CompactEntry[][] = [];
  ws: WebSocket | undefined;
  private readonly waiting: (() => void)[] = [];
  /** Resolves once a frame of entries has come (at once when one waits already). */
  frameCame(): Promise<void> {
    return this.frames.length > 0 ? Promise.resolve() : new Promise((resolve) => this.waiting.push(resolve));
  }
  /** Every mutation id this device made (across new device ids). */
  readonly made = new Set<string>();

  constructor(
    readonly shelf: string,
    readonly bySocket: boolean,
  ) {}

  async boot(): Promise<void> {
    // The transport asks the device id at each call: the engine's, which a new id may replace.
    const net = accountTransport(this.shelf, () => this.engine.device);
    // Each device mints its own ids, as devices do; the memory device's minter is the same on every device.
    this.engine = (await syncEngine(net, this.memory, "shelf", testApp, newId)).engine;
    if (this.bySocket) await this.connect().catch(() => undefined);
  }

  private async connect(): Promise<void> {
    const net = this.engine.net as Required<Pick<DeviceEngine["net"], "ticket" | "socketUrl">>;
    const ticket = await net.ticket(this.engine.device);
    const ws = new WebSocket(net.socketUrl(ticket));
    ws.on("message", (data) => {
      const frame = JSON.parse(String(data)) as { t: string; e?: CompactEntry[] };
      if (frame.t === "e" && Array.isArray(frame.e)) {
        this.frames.push(frame.e);
        for (const w of this.waiting.splice(0)) w();
      }
    });
    await new Promise<void>((resolve, reject) => {
      ws.once("open", () => resolve());
      ws.once("error", reject);
    });
    this.ws = ws;
  }

  async reboot(): Promise<void> {
    this.close();
    await this.boot();
  }

  close(): void {
    this.ws?.close();
    this.ws = undefined;
    this.frames = [];
    this.engine.disk.close();
  }

  /** The socket's frames so far into the engine; a frame it cannot make whole, or a gap, is read from the log. */
  async feed(): Promise<void> {
    // Offline (no ticket was given): connect again, and read what was missed from the log.
    if (this.ws === undefined) {
      await this.connect().catch(() => undefined);
      await this.engine.pull().catch(() => undefined);
    }
    const frames = this.frames.splice(0);
    for (const f of frames) {
      try {
        await this.engine.receiveFrame(f);
      } catch {
        await this.engine.pull().catch(() => undefined);
      }
    }
    if ((this.engine.disk.mem.inbox?.size ?? 0) > 0) await this.engine.pull().catch(() => undefined);
  }

  note(result: { status: string; mid?: string }): void {
    if (result.status === "applied" && result.mid !== undefined) this.made.add(result.mid);
  }
}

type Cmd =
  | { t: "create"; d: number; id: string; words: string }
  | { t: "save"; d: number; id: string; line: number; words: string }
  | { t: "set"; d: number; id: string; v: number }
  | { t: "remove"; d: number; id: string }
  | { t: "push"; d: number }
  | { t: "pull"; d: number }
  | { t: "feed" }
  | { t: "reboot"; d: number }
  | { t: "fault"; f: Fault };

const ids = fc.constantFrom("a", "b", "c");
const dev = fc.integer({ min: 0, max: 2 });
const words = fc.constantFrom("x", "y\nz", "", "line\u0000nul", "__proto__", "é");
const faults: fc.Arbitrary<Fault> = fc.oneof(
  fc.constant<Fault>({ kind: "dropBefore", route: "commit" }),
  fc.constant<Fault>({ kind: "dropAfter", route: "commit" }),
  fc.constant<Fault>({ kind: "twice", route: "commit" }),
  fc.constant<Fault>({ kind: "delay", ms: 5, route: "*" }),
  fc.constant<Fault>({ kind: "status", status: 503, route: "*" }),
  fc.constant<Fault>({ kind: "landPartial", n: 1, status: 503, code: "busy", route: "commit" }),
  fc.constant<Fault>({ kind: "mangle", seed: 3, route: "entries" }),
  fc.constant<Fault>({ kind: "dropFate", index: 0, route: "commit" }),
);
const cmd: fc.Arbitrary<Cmd> = fc.oneof(
  fc.record({ t: fc.constant("create" as const), d: dev, id: ids, words }),
  fc.record({ t: fc.constant("save" as const), d: dev, id: ids, line: fc.integer({ min: 0, max: 3 }), words }),
  fc.record({ t: fc.constant("set" as const), d: dev, id: ids, v: fc.integer({ min: 0, max: 3 }) }),
  fc.record({ t: fc.constant("remove" as const), d: dev, id: ids }),
  fc.record({ t: fc.constant("push" as const), d: dev }),
  fc.record({ t: fc.constant("pull" as const), d: dev }),
  fc.constant<Cmd>({ t: "feed" }),
  fc.record({ t: fc.constant("reboot" as const), d: dev }),
  fc.record({ t: fc.constant("fault" as const), f: faults }),
);

async function run(cmds: readonly Cmd[]): Promise<void> {
  shelves++;
  const shelf = "5" + String(shelves).padStart(12, "0");
  double.ctl.addShelf({ id: shelf, members: { u1: "owner" } });
  double.ctl.clearFaults();
  const devs = [new Dev(shelf, false), new Dev(shelf, false), new Dev(shelf, true)];
  for (const d of devs) await d.boot();
  for (const d of devs) await d.engine.pull();
  try {
    for (const c of cmds) {
      const d = "d" in c ? (devs[c.d] as Dev) : undefined;
      switch (c.t) {
        case "create":
          d?.note(await d.engine.mutate("create", { id: c.id, texts: { body: c.words } }));
          break;
        case "save": {
          const now = await d?.engine.text("note", c.id, "body");
          if (d === undefined || now === undefined) break;
          const lines = now.split("\n");
          lines[Math.min(c.line, lines.length)] = c.words;
          const out = await d.engine.saveText("note", c.id, "body", lines.join("\n"));
          if (out !== undefined) d.note(out);
          break;
        }
        case "set":
          d?.note(await d.engine.mutate("set", { id: c.id, values: { v: c.v } }));
          break;
        case "remove":
          d?.note(await d.engine.mutate("remove", { id: c.id }));
          break;
        case "push":
          await d?.engine.push().catch(() => undefined);
          break;
        case "pull":
          await d?.engine.pull().catch(() => undefined);
          break;
        case "feed":
          await (devs[2] as Dev).feed();
          break;
        case "reboot":
          await d?.reboot();
          break;
        case "fault":
          double.ctl.fault(c.f);
          break;
      }
    }
    double.ctl.clearFaults();
    for (let round = 0; round < 6; round++) {
      for (const d of devs) {
        for (let i = 0; i < 4 && (await d.engine.push().catch(() => "threw")) !== "done"; i++);
        await d.engine.pull();
      }
      if (devs.every((d) => d.engine.out === undefined && d.engine.owed().length === 0)) break;
    }
    for (const d of devs) await d.engine.pull();
    const log = double.ctl.log({ shelf });
    const mids = log.entries.map((e) => e.mutation.id);
    expect(new Set(mids).size).toBe(mids.length);
    for (const d of devs) {
      expect(d.engine.owed()).toEqual([]);
      expect(dumpOf(d.engine)).toBe(log.rows);
      const refused = new Set(d.engine.refused().map((p) => p.mid));
      // A change made is in the log or kept refused (a re-minted change under its new id).
      for (const p of d.engine.refused()) expect(typeof p.reason).toBe("string");
      const landed = new Set(mids);
      const suffixes = new Set([...landed, ...refused].map((m) => m.slice(m.lastIndexOf(".") + 1)));
      for (const mid of d.made) expect(landed.has(mid) || refused.has(mid) || suffixes.has(mid.slice(mid.lastIndexOf(".") + 1))).toBe(true);
    }
  } finally {
    for (const d of devs) d.close();
  }
}

test("three devices converge through the double whatever the network did", async () => {
  await fc.assert(
    fc.asyncProperty(fc.array(cmd, { minLength: 5, maxLength: 60 }), (cmds) => run(cmds)),
    { numRuns: 60, endOnFailure: true },
  );
}, 300_000);

test("a device fed only by its socket's frames lands others' changes without reading the log", async () => {
  shelves++;
  const shelf = "5" + String(shelves).padStart(12, "0");
  double.ctl.addShelf({ id: shelf, members: { u1: "owner" } });
  double.ctl.clearFaults();
  const a = new Dev(shelf, false);
  const c = new Dev(shelf, true);
  await a.boot();
  await c.boot();
  await a.engine.pull();
  await c.engine.pull();
  try {
    await a.engine.mutate("create", { id: "n1", texts: { body: "one\ntwo\n" } });
    await a.engine.push();
    await c.frameCame();
    await a.engine.saveText("note", "n1", "body", "one\nTWO\n");
    await a.engine.push();
    const mark = double.ctl.journal().length;
    await c.feed();
    if ((await c.engine.text("note", "n1", "body")) !== "one\nTWO\n") {
      await c.frameCame();
      await c.feed();
    }
    expect(await c.engine.text("note", "n1", "body")).toBe("one\nTWO\n");
    expect(double.ctl.journal().slice(mark).filter((l) => l.route === "entries")).toEqual([]);
    expect(dumpOf(c.engine)).toBe(double.ctl.log({ shelf }).rows);
  } finally {
    a.close();
    c.close();
  }
});
