// The leader's reading side on fake time: the socket, its heartbeats and frames, pulls, texts and
// the page's presence, over a real engine and a door in this process, with a socket double.

import { describe, expect, test, vi } from "vitest";
import { hashText } from "../../../../shared/src/hash";
import { commit, type CommitRequest } from "../../../../shared/src/engine/commit";
import { encodeEntry } from "../../../../shared/src/engine/compactEntry.test-support";
import { DOOR_NOW, type LocalDoor } from "../../../../shared/src/engine/device/sync.test-support";
import { testKinds } from "../../../../shared/src/engine/testApp.test-support";
import { ledEngine, type Led } from "./harness.test-support";
import { AFTER_OPEN_PULL_MS, HEARTBEAT_MS, HEARTBEAT_WAIT_MS, HIDDEN_CLOSE_MS } from "./leader";
import { readFrame } from "./socket";
import type { AppFrame } from "./status";

async function otherDevice(door: LocalDoor, n: number, name = "create", args: Record<string, unknown> = { id: "o" + String(n), texts: { body: "from the other device\n" } }): Promise<void> {
  const request = { device: "other", n, mutations: [{ id: `other.${n}`, name, args }] } as unknown as CommitRequest;
  await commit(door.door, door.app, request, door.actor, hashText("other" + String(n)), () => DOOR_NOW, {});
}

/** The leader's socket opened by the service. */
async function opened(led: Led): Promise<ReturnType<() => Led["sockets"][number]>> {
  const s = led.sockets.at(-1);
  if (s === undefined) throw new Error("no socket asked");
  s.open();
  await led.leader.idle();
  return s;
}

const logs = (led: Led): number => led.net.calls.log;

describe("the socket", () => {
  test("opening pulls, pulls again 2 s later, and sends a first heartbeat with the ticket", async () => {
    const led = await ledEngine();
    expect(led.leader.socketState).toBe("connecting");
    const before = logs(led);
    const s = await opened(led);
    expect(logs(led)).toBe(before + 1);
    expect(s.sent).toEqual([{ t: "hb", seq: 0, tk: "t1" }]);
    expect(s.url).toBe("ws://service.test/socket?token=t1");
    await led.run(AFTER_OPEN_PULL_MS);
    expect(logs(led)).toBe(before + 2);
  });

  test("a heartbeat seq ahead of the cursor pulls; an equal one notes the exchange", async () => {
    const led = await ledEngine();
    const s = await opened(led);
    await led.run(AFTER_OPEN_PULL_MS);
    const before = logs(led);
    s.frame({ t: "hb", seq: 3, w: 0, at: led.clock.now() });
    await led.leader.idle();
    expect(logs(led)).toBe(before + 1);
    await led.run(5_000);
    s.frame({ t: "hb", seq: 0, w: 0, at: led.clock.now() });
    await led.leader.idle();
    expect(logs(led)).toBe(before + 1);
    expect(led.leader.status().syncedAt).toBe(led.clock.now());
  });

  test("no heartbeat answer in 15 s drops the socket; reconnects wait 1, 2, 4 … 30 s, and 1 s again once one opens or the page comes online", async () => {
    let refuse = false;
    const asked: number[] = [];
    const ref: { led?: Led } = {};
    const led = await ledEngine({
      ports: {
        ticket: async () => {
          asked.push(ref.led?.clock.now() ?? 0);
          if (refuse) throw new Error("socket ticket: 503 busy");
          return "t" + String(asked.length);
        },
        socketUrl: (t) => "ws://service.test/?token=" + t,
      },
      start: false,
    });
    ref.led = led;
    led.leader.start();
    await led.leader.idle();
    const first = await opened(led);
    await led.run(HEARTBEAT_MS);
    expect(first.sent.at(-1)).toMatchObject({ t: "hb" });
    await led.run(HEARTBEAT_WAIT_MS - 1);
    expect(first.closedBy).toBeUndefined();
    refuse = true;
    await led.run(1);
    expect(first.closedBy).toBe("leader");
    const dropped = led.clock.now();
    await led.run(120_000);
    const gaps = asked.slice(1).map((t, i) => t - (i === 0 ? dropped : (asked[i] as number)));
    expect(gaps).toEqual([1_000, 2_000, 4_000, 8_000, 16_000, 30_000, 30_000]);
    // A socket that opens starts the waits again.
    refuse = false;
    await led.run(30_000);
    const again = await opened(led);
    again.serverClose();
    await led.leader.idle();
    const at = led.clock.now();
    const n = asked.length;
    await led.run(1_000);
    expect(asked.length).toBe(n + 1);
    expect((asked.at(-1) as number) - at).toBe(1_000);
    // As does coming online.
    refuse = true;
    (led.sockets.at(-1) as { serverClose(): void }).serverClose();
    await led.run(7_000);
    led.presence.goOffline();
    led.presence.goOnline();
    await led.leader.idle();
    const online = led.clock.now();
    const m = asked.length;
    await led.run(1_000);
    expect(asked.length).toBe(m + 1);
    expect((asked.at(-1) as number) - online).toBe(1_000);
  });

  test("a socket closed by the service pulls, then reconnects", async () => {
    const led = await ledEngine();
    const s = await opened(led);
    const before = logs(led);
    s.serverClose();
    await led.leader.idle();
    expect(logs(led)).toBe(before + 1);
    expect(led.sockets.length).toBe(1);
    await led.run(1_000);
    expect(led.sockets.length).toBe(2);
  });
});

describe("watchers", () => {
  test("a count going from 0 to more sends at once; one read at an older time is ignored", async () => {
    const led = await ledEngine();
    const s = await opened(led);
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    await led.leader.idle();
    expect(led.net.sent.length).toBe(0);
    s.frame({ t: "w", w: 1, at: 100 });
    await led.leader.idle();
    expect(led.net.sent.length).toBe(1);
    expect(led.leader.watched()).toBe(true);
    s.frame({ t: "w", w: 0, at: 50 });
    expect(led.leader.watched()).toBe(true);
    s.frame({ t: "w", w: 0, at: 200 });
    expect(led.leader.watched()).toBe(false);
  });
});

describe("presence", () => {
  test("hiding sends at once and closes the socket after 30 s; showing it again within 30 s keeps it", async () => {
    const led = await ledEngine();
    const s = await opened(led);
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    await led.leader.idle();
    led.presence.hide();
    await led.leader.idle();
    expect(led.net.sent.length).toBe(1);
    await led.run(HIDDEN_CLOSE_MS - 1);
    led.presence.show();
    await led.run(HIDDEN_CLOSE_MS);
    expect(s.closedBy).toBeUndefined();
    led.presence.hide();
    await led.run(HIDDEN_CLOSE_MS);
    expect(s.closedBy).toBe("leader");
    expect(led.leader.socketState).toBe("none");
    led.presence.show();
    await led.leader.idle();
    expect(led.sockets.length).toBe(2);
  });

  test("offline: told, and no pull or send runs", async () => {
    const led = await ledEngine();
    await opened(led);
    led.presence.goOffline();
    expect(led.statuses.at(-1)?.offline).toBe(true);
    const before = logs(led);
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    led.leader.kick(true);
    await led.run(AFTER_OPEN_PULL_MS + 3_000);
    expect(led.net.sent.length).toBe(0);
    expect(logs(led)).toBe(before);
    led.presence.goOnline();
    await led.leader.idle();
    expect(led.net.sent.length).toBe(1);
    expect(led.statuses.at(-1)?.offline).toBe(false);
  });
});

describe("frames", () => {
  test("entries in a frame reach the engine without reading the log", async () => {
    const led = await ledEngine();
    const s = await opened(led);
    await led.run(AFTER_OPEN_PULL_MS);
    const before = logs(led);
    await otherDevice(led.door, 1);
    s.frame({ t: "e", e: led.door.door.after(0).map((e) => encodeEntry(e, testKinds)), w: 1, at: led.clock.now() });
    await led.leader.idle();
    expect(await led.engine.text("note", "o1", "body")).toBe("from the other device\n");
    expect(logs(led)).toBe(before);
  });

  test('a gap left by an "e" frame pulls once after 1 s', async () => {
    const led = await ledEngine();
    const s = await opened(led);
    await led.run(AFTER_OPEN_PULL_MS);
    await otherDevice(led.door, 1);
    await otherDevice(led.door, 2);
    const second = led.door.door.after(1);
    const before = logs(led);
    s.frame({ t: "e", e: second.map((e) => encodeEntry(e, testKinds)), w: 1, at: led.clock.now() });
    await led.run(999);
    expect(logs(led)).toBe(before);
    await led.run(1);
    expect(logs(led)).toBe(before + 1);
    expect(await led.engine.text("note", "o2", "body")).toBe("from the other device\n");
    await led.run(10_000);
    expect(logs(led)).toBe(before + 1);
  });

  test("a frame not taken pulls soon", async () => {
    const led = await ledEngine();
    const s = await opened(led);
    await led.run(AFTER_OPEN_PULL_MS);
    vi.spyOn(led.engine, "receiveFrame").mockRejectedValueOnce(new Error("engine: a frame's entry names a text or a value this device does not hold at its base"));
    const before = logs(led);
    s.frame({ t: "e", e: [], w: 0, at: led.clock.now() });
    await led.leader.idle();
    expect(logs(led)).toBe(before + 1);
  });

  test.each([
    ["text that is not JSON", "{not json"],
    ["a list", "[1,2]"],
    ["an unknown kind", JSON.stringify({ t: "zz", w: 1 })],
    ["a watcher count that is not a number", JSON.stringify({ t: "w", w: "1", at: 1 })],
    ["an infinite watcher count", '{"t":"w","w":1e999,"at":1}'],
    ["an infinite read time", '{"t":"p","w":1,"at":-1e999}'],
    ["an infinite seq", '{"t":"hb","seq":1e999,"w":0,"at":1}'],
    ["a heartbeat without a seq", JSON.stringify({ t: "hb", w: 0, at: 1 })],
    ["entries that are not a list", JSON.stringify({ t: "e", e: { s: 1 }, w: 0, at: 1 })],
    ["an app frame to anything but the shelf or the person", JSON.stringify({ t: "x", to: "constructor", body: 1 })],
    ["an app frame to __proto__", JSON.stringify({ t: "x", to: "__proto__", body: 1 })],
  ])("%s is ignored without closing the socket", async (_name, text) => {
    const led = await ledEngine();
    const s = await opened(led);
    await led.run(AFTER_OPEN_PULL_MS);
    const frames: AppFrame[] = [];
    led.leader.onAppFrame = (f) => void frames.push(f);
    const before = logs(led);
    s.frame(text);
    await led.leader.idle();
    expect(readFrame(text)).toBeUndefined();
    expect(s.closedBy).toBeUndefined();
    expect(logs(led)).toBe(before);
    expect(led.leader.watched()).toBe(false);
    expect(frames).toEqual([]);
  });

  test("app frames reach the owner in order; what the owner throws is swallowed", async () => {
    const led = await ledEngine();
    const s = await opened(led);
    const frames: AppFrame[] = [];
    led.leader.onAppFrame = (f) => {
      frames.push(f);
      throw new Error("the owner's fault");
    };
    s.frame({ t: "x", to: "shelf", body: { a: 1 } });
    s.frame({ t: "x", to: "person", body: "b" });
    expect(frames).toEqual([
      { to: "shelf", body: { a: 1 } },
      { to: "person", body: "b" },
    ]);
    expect(s.closedBy).toBeUndefined();
  });
});

describe("pulls and texts", () => {
  test("a failed pull is tried again after 2 s; failed texts after 5 s", async () => {
    const led = await ledEngine();
    const pull = vi.spyOn(led.engine, "pull").mockRejectedValueOnce(new Error("log 503"));
    const texts = vi.spyOn(led.engine, "fetchTexts");
    const s = await opened(led);
    void s;
    expect(pull).toHaveBeenCalledTimes(1);
    await led.run(AFTER_OPEN_PULL_MS - 1);
    expect(pull).toHaveBeenCalledTimes(1);
    await led.run(1);
    // The retry and the after-open pull came due together: one pull ran for both.
    expect(pull.mock.calls.length).toBeGreaterThanOrEqual(2);
    texts.mockRejectedValueOnce(new Error("rows whole 503"));
    await led.leader.read();
    await led.leader.idle();
    const n = texts.mock.calls.length;
    await led.run(4_999);
    expect(texts).toHaveBeenCalledTimes(n);
    await led.run(1);
    expect(texts).toHaveBeenCalledTimes(n + 1);
  });

  test("read() pulls now, notes the exchange and rejects as the read failed", async () => {
    const led = await ledEngine();
    await led.run(1_000);
    await led.leader.read();
    expect(led.leader.status().syncedAt).toBe(led.clock.now());
    vi.spyOn(led.engine, "pull").mockRejectedValueOnce(new Error("log 401"));
    await expect(led.leader.read()).rejects.toThrow("log 401");
  });
});

describe("stop", () => {
  test("does not wait for a ticket that never comes, and opens nothing after", async () => {
    let give: ((t: string) => void) | undefined;
    const led = await ledEngine({ ports: { ticket: () => new Promise((r) => (give = r)), socketUrl: (t) => t }, start: false });
    led.leader.start();
    await led.leader.stop();
    give?.("late");
    await led.leader.idle();
    expect(led.sockets.length).toBe(0);
    expect(led.clock.pending).toBe(0);
  });

  test("leaves no timer, socket, listener or tracked work", async () => {
    const led = await ledEngine();
    const s = await opened(led);
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    expect(led.clock.pending).toBeGreaterThan(0);
    await led.leader.stop();
    expect(led.clock.pending).toBe(0);
    expect(s.closedBy).toBe("leader");
    expect(led.presence.listening).toBe(0);
    expect(led.engine.watchers).toBe(0);
    s.frame({ t: "p", w: 1, at: 1 });
    led.presence.hide();
    await led.leader.idle();
    expect(led.clock.pending).toBe(0);
  });
});
