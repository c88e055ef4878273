import { afterAll, beforeAll, describe, expect, test } from "vitest";
import WebSocket from "ws";
import { entriesOfFrame, type CompactEntry } from "../../shared/src/engine/frameEntry";
import type { Mutation } from "../../shared/src/engine/model";
import { mutation, testApp, testKinds } from "../../shared/src/engine/testApp.test-support";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

const SHELF = "3ABCDEFGHJKMN";
let double: ServiceDouble;

beforeAll(async () => {
  double = await startServiceDouble({
    port: 0,
    app: testApp,
    sessions: { T1: "u1", T2: "u2" },
    shelves: [{ id: SHELF, members: { u1: "owner", u2: "editor" } }],
  });
});
afterAll(() => double.close());

async function api(path: string, init: { method?: string; body?: unknown; token?: string; at?: ServiceDouble } = {}) {
  const res = await fetch((init.at ?? double).api + path, {
    method: init.method ?? "GET",
    headers: { authorization: `Bearer ${init.token ?? "T1"}`, "x-shelf-id": SHELF, "content-type": "application/json" },
    body: init.body === undefined ? undefined : JSON.stringify(init.body),
  });
  return { status: res.status, body: (await res.json()) as Record<string, unknown> };
}

async function ticket(device: string, token = "T1", at = double): Promise<string> {
  const got = await api(`/api/shelf/socket?device=${device}`, { token, at });
  expect(got.status).toBe(200);
  return got.body.ticket as string;
}

type Frame = Record<string, unknown> & { t: string };

// A device's socket with its frames kept in order. `next` answers the first frame of a kind
// (and passing `test`) not answered before, waiting for it when none has come yet.
interface Device {
  ws: WebSocket;
  frames: Frame[];
  next(kind: string, test?: (f: Frame) => boolean): Promise<Frame>;
  closed: Promise<{ code: number; reason: string }>;
}

async function connect(t: string, at = double): Promise<Device> {
  const ws = new WebSocket(`${at.ws.replace(/\/socket$/, "")}/?token=${encodeURIComponent(t)}`);
  const frames: Frame[] = [];
  const taken = new Set<Frame>();
  const waiters: { fits: (f: Frame) => boolean; resolve: (f: Frame) => void }[] = [];
  ws.on("message", (data) => {
    const frame = JSON.parse(String(data)) as Frame;
    frames.push(frame);
    const at = waiters.findIndex((w) => w.fits(frame));
    if (at < 0) return;
    taken.add(frame);
    waiters.splice(at, 1)[0]?.resolve(frame);
  });
  const closed = new Promise<{ code: number; reason: string }>((resolve) => ws.once("close", (code, reason) => resolve({ code, reason: String(reason) })));
  await new Promise<void>((resolve, reject) => {
    ws.once("open", () => resolve());
    ws.once("error", reject);
  });
  const next = (kind: string, test: (f: Frame) => boolean = () => true): Promise<Frame> => {
    const fits = (f: Frame): boolean => f.t === kind && test(f);
    const come = frames.find((f) => !taken.has(f) && fits(f));
    if (come !== undefined) {
      taken.add(come);
      return Promise.resolve(come);
    }
    return new Promise((resolve) => waiters.push({ fits, resolve }));
  };
  return { ws, frames, closed, next };
}

// Waits until `done` holds; the test's own time limit bounds the wait.
async function until(done: () => boolean): Promise<void> {
  while (!done()) await new Promise((resolve) => setTimeout(resolve, 10));
}

describe("engine socket of the service double", () => {
  test("a ticket serves one connect; an unknown or used one is refused with 401", async () => {
    const t = await ticket("d1");
    const a = await connect(t);
    expect(double.ctl.sockets()).toEqual([{ shelf: SHELF, device: "d1", uid: "u1" }]);
    for (const refused of [t, "no-such-ticket"]) {
      const status = await new Promise<number>((resolve) => {
        const ws = new WebSocket(`${double.ws}?token=${refused}`);
        ws.on("unexpected-response", (_req, res) => resolve(res.statusCode ?? 0));
        ws.on("open", () => resolve(101));
        ws.on("error", () => undefined);
      });
      expect(status).toBe(401);
    }
    a.ws.close(1000);
    await a.closed;
  });

  test("heartbeats answer the shelf's seq; other devices' commits arrive as compact entries; watcher counts follow the sockets", async () => {
    const a = await connect(await ticket("da"));
    await a.next("w", (f) => f.w === 0);  // alone on the shelf
    const b = await connect(await ticket("db", "T2"));
    await a.next("w", (f) => f.w === 1);

    a.ws.send(JSON.stringify({ t: "hb", seq: 0, tk: "x" }));
    const hb = await a.next("hb");
    expect(hb.w).toBe(1);
    expect(typeof hb.at).toBe("number");
    const seqBefore = hb.seq as number;

    const ms: Mutation[] = [mutation("create", { id: "sock1", texts: { body: "hello" } })];
    const got = await api("/api/shelf/commit", { method: "POST", body: { device: "da", n: 1, mutations: ms } });
    expect(got.status).toBe(200);
    const frame = await b.next("e");
    const nothingHeld = { hash: () => undefined, value: () => undefined };
    const { whole, complete } = entriesOfFrame(frame.e as CompactEntry[], testKinds, nothingHeld);
    expect(complete).toBe(true);
    expect(whole.map((e) => [e.seq, e.device])).toEqual([[seqBefore + 1, "da"]]);
    // The sender hears nothing of its own commit on its socket.
    a.ws.send(JSON.stringify({ t: "hb", seq: 0, tk: "x" }));
    expect((await a.next("hb")).seq).toBe(seqBefore + 1);
    expect(a.frames.some((f) => f.t === "e")).toBe(false);

    double.ctl.pushPull({ shelf: SHELF });
    expect((await a.next("p")).w).toBe(1);

    b.ws.close(1000);
    await b.closed;
    await a.next("w", (f) => f.w === 0);
    a.ws.close(1000);
    await a.closed;
  });

  test("muted pushes: a commit reaches no other socket, heartbeats still answer with the new seq, and unmuted pushes flow again", async () => {
    const a = await connect(await ticket("dm"));
    const b = await connect(await ticket("dn", "T2"));
    await a.next("w", (f) => f.w === 1);
    double.ctl.mutePushes({ on: true });
    try {
      b.ws.send(JSON.stringify({ t: "hb", seq: 0, tk: "x" }));
      const before = (await b.next("hb")).seq as number;
      const got = await api("/api/shelf/commit", { method: "POST", body: { device: "dm", n: 1, mutations: [mutation("create", { id: "muted1" })] } });
      expect(got.status).toBe(200);
      b.ws.send(JSON.stringify({ t: "hb", seq: 0, tk: "x" }));
      // The heartbeat after the commit answers its seq: the commit was told to nobody by then.
      expect((await b.next("hb")).seq).toBe(before + 1);
      expect(b.frames.some((f) => f.t === "e")).toBe(false);
    } finally {
      double.ctl.mutePushes({ on: false });
    }
    await api("/api/shelf/commit", { method: "POST", body: { device: "dm", n: 2, mutations: [mutation("create", { id: "muted2" })] } });
    const frame = await b.next("e");
    expect(entriesOfFrame(frame.e as CompactEntry[], testKinds, { hash: () => undefined, value: () => undefined }).whole.map((e) => e.device)).toEqual(["dm"]);
    for (const d of [a, b]) {
      d.ws.close(1000);
      await d.closed;
    }
  });

  test("closes sockets with the code a test asks", async () => {
    const a = await connect(await ticket("dc"));
    double.ctl.closeSockets({ shelf: SHELF, code: 4001, reason: "shelf gone" });
    expect(await a.closed).toEqual({ code: 4001, reason: "shelf gone" });
    await until(() => double.ctl.sockets().length === 0);
  });
});

describe("engine socket pings", () => {
  let pinging: ServiceDouble;
  beforeAll(async () => {
    pinging = await startServiceDouble({ port: 0, app: testApp, sessions: { T1: "u1" }, shelves: [{ id: SHELF, members: { u1: "owner" } }], pingMs: 50 });
  });
  afterAll(() => pinging.close());

  test("the double pings, and a socket whose peer stops answering is ended", async () => {
    const a = await connect(await ticket("dp", "T1", pinging), pinging);
    await new Promise<void>((resolve) => a.ws.once("ping", () => resolve()));
    // The client stops reading, so it never sees the next ping to answer it.
    (a.ws as unknown as { _socket: { pause(): void } })._socket.pause();
    await until(() => pinging.ctl.sockets().length === 0);
    a.ws.terminate();
  });
});
