// The double at its edges: the door's entry limits, bodies past their cap, a fault that strikes
// one person only, who is asked before a body is read, a port it cannot bind, a snapshot that keeps its log across a restart, and the
// compact socket frames a device fills from what it holds.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { createServer, type Server } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import WebSocket from "ws";
import { applyEntry } from "../../shared/src/engine/apply";
import { entriesOfFrame, type CompactEntry, type CompactTouch, type Held } from "../../shared/src/engine/frameEntry";
import { wholeAnswer } from "../../shared/src/engine/leanAnswer";
import { PlainStore } from "../../shared/src/engine/memorySource.test-support";
import type { Entry, Mutation } from "../../shared/src/engine/model";
import { hasOwnKey } from "../../shared/src/engine/own";
import { hashText } from "../../shared/src/hash";
import { mutation, testApp, testKinds } from "../../shared/src/engine/testApp.test-support";
import { bundleServiceDouble } from "./bundle";
import { startServiceDouble, type DoubleOptions, type ServiceDouble } from "./serviceDouble";

const SHELF = "5ABCDEFGHJKMN";
const base: DoubleOptions = { port: 0, app: testApp, sessions: { T1: "u1", T2: "u2" }, shelves: [{ id: SHELF, members: { u1: "owner", u2: "editor" } }] };

const opened: ServiceDouble[] = [];
async function start(over: Partial<DoubleOptions> = {}): Promise<ServiceDouble> {
  const double = await startServiceDouble({ ...base, ...over });
  opened.push(double);
  return double;
}
afterEach(async () => {
  await Promise.all(opened.splice(0).map((d) => d.close()));
});

async function call(double: ServiceDouble, path: string, body?: unknown, token = "T1") {
  const res = await fetch(double.api + path, {
    method: body === undefined ? "GET" : "POST",
    headers: { authorization: `Bearer ${token}`, "x-shelf-id": SHELF, "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: (text === "" ? {} : JSON.parse(text)) as Record<string, unknown> };
}
const commitBody = (device: string, n: number, mutations: Mutation[]) => ({ device, n, mutations });
const create = (id: string, body: string): Mutation => mutation("create", { id, texts: { body } });

describe("the door's limits", () => {
  test("an entry past the entry limit is refused too_large; entries past the request limit answer 413 too_large", async () => {
    // Each note's first line is short, so its values stay under the kind's cap: only the door's limits bite.
    const double = await start({ entryLimits: { entry: 2500, request: 4000 } });
    const one = await call(double, "/api/shelf/commit", commitBody("d1", 1, [create("big", "t\n" + "x".repeat(3000)), create("small", "y")]));
    expect(one.status).toBe(200);
    expect(wholeAnswer(one.body.entries as Entry[], []).map((e) => e.refused)).toEqual(["too_large", undefined]);
    const two = await call(double, "/api/shelf/commit", commitBody("d1", 2, ["a", "b", "c"].map((id) => create(id, "t\n" + "x".repeat(2000)))));
    expect([two.status, two.body.code]).toEqual([413, "too_large"]);
  });

  test("a signed upload longer than it said is answered 413 too_large", async () => {
    const double = await start();
    const asked = await call(double, "/api/shelf/commit/upload", { ups: [{ digest: "d", bytes: 4, sent: "s" }] });
    const url = (asked.body.signed as { url: string }[])[0]?.url as string;
    const put = await fetch(url, { method: "PUT", body: "x".repeat(100), headers: { "content-type": "text/plain" } });
    expect([put.status, ((await put.json()) as { code: string }).code]).toEqual([413, "too_large"]);
  });
});

describe("faults", () => {
  test("a fault naming a person strikes only that person's requests: another member's go through", async () => {
    const double = await start();
    double.ctl.fault({ route: "*", kind: "status", status: 503, times: 5, uid: "u1" });
    expect((await call(double, "/api/shelf/list", undefined, "T2")).status).toBe(200);
    expect((await call(double, "/api/shelf/list", undefined, "T1")).status).toBe(503);
    double.ctl.clearFaults();
    expect((await call(double, "/api/shelf/list", undefined, "T1")).status).toBe(200);
  });
});

describe("asking before reading", () => {
  // Sends the headers of a 50 MB body and only its first kilobyte: the answer must come without
  // the rest, since who asks is known from the headers.
  async function halfSent(double: ServiceDouble, path: string, authorization: string): Promise<number> {
    return new Promise((resolve, reject) => {
      const req = httpRequest(double.api + path, { method: "POST", headers: { authorization, "x-shelf-id": SHELF, "content-type": "application/json", "content-length": 50_000_000 } });
      req.on("response", (res) => {
        res.resume();
        resolve(res.statusCode ?? 0);
        req.destroy();
      });
      req.on("error", reject);
      req.write(Buffer.alloc(1024, 0x20));
    });
  }

  test.each([
    { name: "an unknown session", path: "/api/shelf/commit", token: "Bearer nope", status: 401 },
    { name: "a person who is not a member", path: "/api/shelf/commit", token: "Bearer T3", status: 403 },
    { name: "a control call without the control token", path: "/control/journal", token: "Bearer nope", status: 401 },
  ])("$name is answered before the body is read", async ({ path, token, status }) => {
    const double = await start({ sessions: { ...base.sessions, T3: "u3" } });
    expect(await halfSent(double, path, token)).toBe(status);
  });
});

describe("starting", () => {
  let blocker: Server;
  let taken: number;
  beforeAll(async () => {
    blocker = createServer();
    await new Promise<void>((resolve) => blocker.listen(0, "127.0.0.1", () => resolve()));
    taken = (blocker.address() as { port: number }).port;
  });
  afterAll(() => void blocker.close());

  test("a port it cannot bind is refused in a sentence, in process and as a process (exit 2)", async () => {
    await expect(startServiceDouble({ ...base, port: taken })).rejects.toThrow(`cannot listen on 127.0.0.1:${taken}: EADDRINUSE`);
    const bundle = await bundleServiceDouble();
    const child = spawn(process.execPath, [bundle, "--port", String(taken), "--app", "test"], { stdio: ["pipe", "pipe", "pipe"] });
    let err = "";
    child.stderr.on("data", (c: Buffer) => (err += c.toString()));
    const code = await new Promise<number | null>((resolve) => child.once("exit", resolve));
    expect({ code, err }).toEqual({ code: 2, err: `service double: cannot listen on 127.0.0.1:${taken}: EADDRINUSE\n` });
  }, 30_000);
});

describe("a snapshot across a restart", () => {
  let folder: string;
  beforeAll(() => {
    folder = mkdtempSync(join(tmpdir(), "double-snapshot-"));
  });
  afterAll(() => rmSync(folder, { recursive: true, force: true }));

  test("keeps the log, and a device resending a request whose answer it lost lands it once", async () => {
    const snapshot = join(folder, "double.json");
    const first = await start({ snapshot });
    const landed = [create("s1", "one"), create("s2", "two")];
    expect((await call(first, "/api/shelf/commit", commitBody("dev", 1, landed))).status).toBe(200);
    // The second request lands, but its answer is lost on the way back.
    first.ctl.fault({ route: "commit", kind: "dropAfter", times: 1 });
    const lost = [mutation("set", { id: "s1", values: { v: 1 } })];
    await expect(call(first, "/api/shelf/commit", commitBody("dev", 2, lost))).rejects.toThrow();
    const before = first.ctl.log({ shelf: SHELF });
    expect(before.seq).toBe(3);
    await first.close();
    opened.splice(opened.indexOf(first), 1);

    const second = await start({ snapshot });
    expect(second.ctl.log({ shelf: SHELF })).toEqual(before);
    const resent = await call(second, "/api/shelf/commit", commitBody("dev", 2, lost));
    expect(resent.status).toBe(200);
    expect(wholeAnswer(resent.body.entries as Entry[], lost).map((e) => e.seq)).toEqual([3]);
    expect(second.ctl.log({ shelf: SHELF }).seq).toBe(3);
    const next = await call(second, "/api/shelf/commit", commitBody("dev", 3, [create("s3", "three")]));
    expect(wholeAnswer(next.body.entries as Entry[], []).map((e) => e.seq)).toEqual([4]);
  });

  test("a snapshot that is not one ends the start with a sentence naming it", async () => {
    const broken = join(folder, "broken.json");
    const { writeFileSync } = await import("node:fs");
    writeFileSync(broken, "{not json");
    await expect(startServiceDouble({ ...base, snapshot: broken })).rejects.toThrow(`cannot take up the snapshot ${broken}`);
  });
});

describe("compact socket frames", () => {
  type Frame = { t: string; e?: CompactEntry[] };

  // A device's socket that keeps its "e" frames and hands them out in order.
  async function listen(double: ServiceDouble, device: string, token: string) {
    const got = await call(double, `/api/shelf/socket?device=${device}`, undefined, token);
    const ws = new WebSocket(`${double.ws}?token=${got.body.ticket as string}`);
    const frames: Frame[] = [];
    const waiting: ((f: Frame) => void)[] = [];
    ws.on("message", (data) => {
      const frame = JSON.parse(String(data)) as Frame;
      if (frame.t === "hb") return void hb.shift()?.();
      if (frame.t !== "e") return;
      const w = waiting.shift();
      if (w !== undefined) w(frame);
      else frames.push(frame);
    });
    const hb: (() => void)[] = [];
    await new Promise<void>((resolve, reject) => {
      ws.once("open", () => resolve());
      ws.once("error", reject);
    });
    return {
      ws,
      /** Tells the seq it holds and waits for the answer, so the double knows it before what follows. */
      tell: (seq: number) =>
        new Promise<void>((resolve) => {
          hb.push(resolve);
          ws.send(JSON.stringify({ t: "hb", seq, tk: "x" }));
        }),
      next: () => new Promise<Frame>((resolve) => (frames.length > 0 ? resolve(frames.shift() as Frame) : waiting.push(resolve))),
    };
  }

  // What a device holds: its landed rows, which answer a text's hash and a field's value only at
  // the revision the row stands at.
  const heldOf = (store: PlainStore): Held => ({
    hash: (kind, id, field, rev) => {
      const state = store.row(kind, id)?.texts[field];
      return state !== undefined && state.rev === rev ? state.hash : undefined;
    },
    value: (kind, id, key, mrev) => {
      const row = store.row(kind, id);
      return row !== undefined && row.mrev === mrev && hasOwnKey(row.values, key) ? row.values[key] : undefined;
    },
  });
  const touches = (frame: Frame): CompactTouch[] => (frame.e ?? []).flatMap((e) => e.t);

  test("a device that told its seq fills hashes and stamp values from what it holds, and lands the door's own entries", async () => {
    const double = await start({ compactFrames: true });
    expect((await call(double, "/api/shelf/commit", commitBody("w", 1, [create("n1", "one\n")]))).status).toBe(200);
    const replica = new PlainStore();
    const boot = await call(double, "/api/shelf/entries?after=0", undefined, "T2");
    for (const e of boot.body.entries as Entry[]) applyEntry(replica, e, testKinds);
    const told = await listen(double, "r", "T2");
    await told.tell(boot.body.seq as number);
    const silent = await listen(double, "q", "T2");

    const edit = mutation("$text", { kind: "note", id: "n1", field: "body", change: { base: { rev: 1, hash: hashText("one\n") }, whole: "one two\n" } });
    const again = mutation("$text", { kind: "note", id: "n1", field: "body", change: { base: { prev: true, hash: hashText("one two\n") }, whole: "one two three\n" } });
    const request = [edit, again, create("n2", "new")];
    expect((await call(double, "/api/shelf/commit", commitBody("w", 2, request))).status).toBe(200);
    const frame = await told.next();
    const letters = touches(frame);
    // The edit leans on the held row: its hash before is left out, and so are its stamp values, new and previous.
    expect(letters[0]).toMatchObject({ k: "note", i: "n1", S: 1, B: 1, w: { body: [1, 0, hashText("one two\n"), expect.anything()] } });
    // The second edit leans on the first, in the same frame.
    expect(letters[1]).toMatchObject({ i: "n1", S: 1, B: 1 });
    const { whole, complete } = entriesOfFrame(frame.e as CompactEntry[], testKinds, heldOf(replica));
    expect(complete).toBe(true);
    const log = double.ctl.log({ shelf: SHELF });
    expect(whole).toEqual(log.entries.slice(1));
    for (const e of whole) applyEntry(replica, e, testKinds);
    expect(replica.dump()).toBe(log.rows);

    // A device the double knows nothing of gets B only where the frame itself can fill it.
    const other = touches(await silent.next());
    expect([other[0]?.B, other[1]?.B]).toEqual([undefined, 1]);
    told.ws.close();
    silent.ws.close();
  });
});
