// A second device in a process of its own (its channels, locks and clocks apart): a device engine
// running the notes app on a memory disk, talking to the double through the account transport.
// It reads one JSON command a line on standard input and answers one JSON line each:
//   {t: "mutate", name, args} -> {status}; {t: "push"} / {t: "pull"} -> {ok}; {t: "dump"} -> {dump, owed}.
// Arguments: the double's API and socket addresses, the session token and the shelf id.

import { createInterface } from "node:readline";
import { DeviceEngine } from "../../shared/src/engine/device";
import { dumpOf } from "../../shared/src/engine/device/sync.test-support";
import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import { notesApp } from "../../shared/src/notesApp/app";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { setSessionKeeper, STAMP_KEY, TOKEN_KEY, type Keeper } from "../../src/lib/sessionAuth";

const [api, ws, token, shelf] = process.argv.slice(2) as [string, string, string, string];
const kept = new Map<string, string>([
  [STAMP_KEY, "s0"],
  [TOKEN_KEY, token],
]);
const keeper: Keeper = { get: (k) => kept.get(k) ?? null, set: (k, v) => void kept.set(k, v), clear: (k) => void kept.delete(k) };
setSessionKeeper(keeper, true);
(globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__ = { VITE_API_URL: api, VITE_WS_URL: ws };

const memory = new MemoryDevice();
// The transport asks the engine's device id at each call, once the engine is there.
const net = accountTransport(shelf, () => engine.device);
const engine: DeviceEngine = await DeviceEngine.boot(await memory.open(shelf), notesApp, net, { surface: () => undefined, actor: { uid: "u1", role: "owner" } });

type Command = { t: "mutate"; name: string; args: Record<string, unknown> } | { t: "push" } | { t: "pull" } | { t: "dump" };

async function answer(c: Command): Promise<unknown> {
  switch (c.t) {
    case "mutate":
      return { status: (await engine.mutate(c.name, c.args as never)).status };
    case "push":
      await engine.push();
      return { ok: true };
    case "pull":
      await engine.pull();
      return { ok: true };
    case "dump":
      return { dump: dumpOf(engine), owed: engine.owed().length };
  }
}

// One command at a time, in order.
let chain: Promise<void> = Promise.resolve();
const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  chain = chain.then(async () => {
    try {
      process.stdout.write(JSON.stringify(await answer(JSON.parse(line) as Command)) + "\n");
    } catch (e) {
      process.stdout.write(JSON.stringify({ error: e instanceof Error ? e.message : String(e) }) + "\n");
    }
  });
});
lines.on("close", () => process.exit(0));
process.stdout.write(JSON.stringify({ ready: true }) + "\n");
