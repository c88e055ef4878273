// The shelf facade against the double, model-based: random commands on device A through the
// facade (many of them refused or no-ops by their arguments), while device B, a process of its
// own, writes the same shelf through the double. Nothing throws; every change A accepted stays
// in A's queue, its kept refusals or the double's log; once both have sent and read everything,
// A and B hold the same rows, byte for byte; and once A's scope is stale nothing more is written.

import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { build } from "esbuild";
import fc from "fast-check";
import { afterAll, beforeAll, expect, test } from "vitest";
import { DeviceEngine } from "../../shared/src/engine/device";
import { dumpOf } from "../../shared/src/engine/device/sync.test-support";
import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import { notesApp } from "../../shared/src/notesApp/app";
import { createShelfApplication, type ShelfApplication } from "../../src/app/shelf";
import { signIn } from "../../src/lib/authScope";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { signInAs } from "../../src/lib/localCommit/shelf.test-support";
import { shelfCacheBridge } from "../../src/lib/shelfCache";
import { cacheDeviceOf } from "../../src/lib/shelfCache/device.test-support";
import { setSessionKeeper, STAMP_KEY, TOKEN_KEY, type Keeper } from "../../src/lib/sessionAuth";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

const ROOT = join(import.meta.dirname, "..", "..");
const SHELVES = ["0FACADE0000A1", "0FACADE0000A2", "0FACADE0000A3", "0FACADE0000A4", "0FACADE0000A5", "0FACADE0000A6", "0FACADE0000A7", "0FACADE0000A8"];
let double: ServiceDouble;
let bundle: string;
const kept = new Map<string, string>();
const keeper: Keeper = { get: (k) => kept.get(k) ?? null, set: (k, v) => void kept.set(k, v), clear: (k) => void kept.delete(k) };

beforeAll(async () => {
  double = await startServiceDouble({ port: 0, app: notesApp, sessions: { T1: "u1" }, shelves: SHELVES.map((id) => ({ id, members: { u1: "owner" } })) });
  setSessionKeeper(keeper, true);
  (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__ = { VITE_API_URL: double.api, VITE_WS_URL: double.ws };
  kept.set(STAMP_KEY, "s0");
  kept.set(TOKEN_KEY, "T1");
  bundle = join(ROOT, "build", "tests", "writer-device.mjs");
  await build({ entryPoints: [join(ROOT, "tests", "service", "writerDevice.ts")], outfile: bundle, bundle: true, platform: "node", format: "esm", target: "node20", external: ["ws"], logLevel: "error" });
});
afterAll(async () => {
  await double.close();
  delete (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__;
});

/** Device B: the writer process, one command and one answer at a time. */
class Writer {
  private readonly answers: ((line: string) => void)[] = [];
  private constructor(private readonly child: ChildProcessWithoutNullStreams) {
    createInterface({ input: child.stdout }).on("line", (line) => this.answers.shift()?.(line));
  }

  static async start(shelf: string): Promise<Writer> {
    const child = spawn(process.execPath, [bundle, double.api, double.ws, "T1", shelf]);
    const w = new Writer(child);
    await new Promise<string>((resolve) => w.answers.push(resolve));
    return w;
  }

  ask<T = Record<string, unknown>>(command: unknown): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      this.answers.push((line) => {
        const out = JSON.parse(line) as T & { error?: string };
        if (out.error !== undefined) reject(new Error("writer: " + out.error));
        else resolve(out);
      });
      this.child.stdin.write(JSON.stringify(command) + "\n");
    });
  }

  stop(): void {
    this.child.stdin.end();
    this.child.kill();
  }
}

const NOTES = ["0000000000000000000000N001", "0000000000000000000000N002"];
const MISSING = "0000000000000000000000N999";
const title = fc.constantFrom("Alpha", " Alpha ", "Beta", "", "Templates", "constructor", "a\u0000b", "x".repeat(300));

type Step =
  | { on: "A"; command: string; args: unknown }
  | { on: "B"; name: string; args: Record<string, unknown> }
  | { on: "A" | "B"; sync: "push" | "pull" };

const noteId = fc.constantFrom(...NOTES, MISSING, "", "__proto__");
const stepArb: fc.Arbitrary<Step> = fc.oneof(
  fc.record({ on: fc.constant("A" as const), command: fc.constant("notes.rename"), args: fc.record({ noteId, title }) }),
  fc.record({ on: fc.constant("A" as const), command: fc.constant("folders.create"), args: fc.record({ parentId: fc.constantFrom(null, MISSING, 7), name: title }) }),
  fc.record({ on: fc.constant("A" as const), command: fc.constant("notes.createAlias"), args: fc.record({ folderId: fc.constant(null), targetId: noteId }) }),
  fc.record({ on: fc.constant("A" as const), command: fc.constant("notes.setOutlineCollapse"), args: fc.record({ noteId, lines: fc.array(fc.integer({ min: -1, max: 9 }), { maxLength: 4 }) }) }),
  fc.record({ on: fc.constant("A" as const), command: fc.constantFrom("filters.create", "toString", "views.reorder"), args: fc.record({ name: title, rules: fc.constant([]) }) }),
  fc.record({ on: fc.constant("B" as const), name: fc.constant("note.rename"), args: fc.record({ id: fc.constantFrom(...NOTES), title }) }),
  fc.record({ on: fc.constantFrom("A" as const, "B" as const), sync: fc.constantFrom("push" as const, "pull" as const) }),
);

async function openA(shelf: string): Promise<{ engine: DeviceEngine; app: ShelfApplication }> {
  signInAs("u1", shelf);
  const memory = new MemoryDevice();
  // The transport asks the engine's device id at each call, once the engine is there.
  const net = accountTransport(shelf, () => engine.device);
  const engine: DeviceEngine = await DeviceEngine.boot(await memory.open(shelf), notesApp, net, { surface: () => undefined, actor: { uid: "u1", role: "owner" } });
  shelfCacheBridge.attach(shelf, cacheDeviceOf(engine));
  await shelfCacheBridge.hydrate(shelf);
  return { engine, app: createShelfApplication(shelf) };
}

let runs = 0;

test("random facade commands on A while B writes through the double: nothing throws, nothing is lost, both end alike", async () => {
  await fc.assert(
    fc.asyncProperty(fc.array(stepArb, { minLength: 4, maxLength: 18 }), async (steps) => {
      const shelf = SHELVES[runs++ % SHELVES.length] as string;
      // Each run starts from what the shelf holds: both devices read it first.
      const { engine, app } = await openA(shelf);
      const b = await Writer.start(shelf);
      try {
        await engine.pull();
        await b.ask({ t: "pull" });
        const accepted = new Set<string>();
        // The shelf's two notes exist on every run (creating them again is refused "exists").
        for (const [i, id] of NOTES.entries()) await commitNote(app, engine, id, "Note " + i);
        for (const step of steps) {
          if ("sync" in step) {
            if (step.on === "A") await (step.sync === "push" ? engine.push() : engine.pull()).catch(() => undefined);
            else await b.ask({ t: step.sync }).catch(() => undefined);
            await shelfCacheBridge.settle(shelf);
          } else if (step.on === "A") {
            const out = await app.execute(step.command, step.args);
            if (out.status === "locally-accepted" || out.status === "partially-accepted") for (const id of out.mutationIds) accepted.add(id);
          } else await b.ask({ t: "mutate", name: step.name, args: step.args });
        }
        // Everything sent and read, until neither owes anything.
        for (let round = 0; round < 10; round++) {
          await engine.push();
          await b.ask({ t: "push" });
          await engine.pull();
          await b.ask({ t: "pull" });
          const owedB = (await b.ask<{ owed: number }>({ t: "dump" })).owed;
          if (engine.owed().length === 0 && owedB === 0) break;
        }
        const logged = new Set(double.ctl.log({ shelf }).entries.map((e) => e.mutation.id));
        const refused = new Set(engine.refused().map((p) => p.mid));
        const queued = new Set(engine.pending().map((p) => p.mid));
        for (const id of accepted) expect({ id, kept: logged.has(id) || refused.has(id) || queued.has(id) }).toEqual({ id, kept: true });
        const dumpB = (await b.ask<{ dump: string }>({ t: "dump" })).dump;
        expect(dumpOf(engine)).toBe(dumpB);
        // Once the scope is stale, a command writes nothing.
        const before = JSON.stringify(engine.pending());
        signIn("u2", shelf);
        expect(await app.execute("notes.rename", { noteId: NOTES[0], title: "Stale" })).toMatchObject({ status: "rejected", reason: "stale_session" });
        expect(JSON.stringify(engine.pending())).toBe(before);
      } finally {
        b.stop();
        shelfCacheBridge.detach(shelf);
        signInAs("u1", shelf);
      }
    }),
    { numRuns: 8 },
  );
  // Eight runs through the double take half a minute on a quiet machine; a loaded one needs more.
}, 300_000);

async function commitNote(app: ShelfApplication, engine: DeviceEngine, id: string, name: string): Promise<void> {
  if ((await engine.row("note", id)) !== undefined) return;
  const { commitLocalMany } = await import("../../src/lib/localCommit");
  await commitLocalMany([{ name: "note.create", args: { id, folderId: null, title: name, content: "" } }], app.scope.shelfId);
}
