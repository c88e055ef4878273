import { createServer, type Server } from "node:http";
import { createServer as createSocketServer, type AddressInfo, type Socket } from "node:net";
import { deflateRawSync } from "node:zlib";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { hashText } from "../../../../shared/src/hash";
import type { Entry } from "../../../../shared/src/engine/model";
import { mutation, testApp } from "../../../../shared/src/engine/testApp.test-support";
import { UploadsHeld, withUploads } from "../../../../shared/src/engine/uploads";
import { startServiceDouble, type ServiceDouble } from "../../../../tests/service/serviceDouble";
import type { Out } from "../../../../shared/src/engine/disk/contract";
import { syncEngine } from "../../../../shared/src/engine/device/sync.test-support";
import { WIRE_CONTENT_TYPE, wireDictionary } from "../../../../shared/src/engine/wire";
import { ANSWER_BYTES_MAX, ANSWER_QUIET_MS, ANSWER_TOO_LARGE, ApiError, request, StaleSessionError } from "../../api";
import { signIn } from "../../authScope";
import { isSessionDenial, subscribeSessionRefusal } from "../../sessionRefusal";
import { keepSession, TOKEN_KEY } from "../../sessionAuth";
import { forgetPageAddresses, pointPageAt } from "../../../../tests/service/pageSession.test-support";
import { accountTransport, queryOf } from "./accountTransport";

const SHELF = "0ABCDEFGHJKMN";
let double: ServiceDouble;
let kept = new Map<string, string>();

beforeAll(async () => {
  double = await startServiceDouble({ port: 0, filesPort: 0, app: testApp, sessions: { T1: "u1", T3: "u3" }, shelves: [{ id: SHELF, members: { u1: "owner", u3: "reader" } }] });
});
afterAll(async () => {
  await double.close();
  forgetPageAddresses();
});
beforeEach(() => {
  kept = pointPageAt(double);
  double.ctl.clearFaults();
});

let device = 0;
function fresh(hooks: { gone?: (code: string) => void } = {}) {
  const id = `dev${++device}`;
  return { id, t: accountTransport(SHELF, () => id, undefined, hooks) };
}
const body = (id: string, n: number, ms: unknown[]): string => JSON.stringify({ device: id, n, mutations: ms });

describe("service client", () => {
  test.each([
    ["/api/shelf/list", 401, { code: "session" }, true],
    ["/api/shelf/list", 401, { error: "x" }, false],
    ["/api/shelf/list", 401, {}, true],
    ["/api/shelf/list", 403, { error: "member" }, false],
    ["/api/login", 401, {}, false],
    ["/api/login?x=1", 401, {}, false],
    ["/api/loginx", 401, {}, true],
    ["/api/shelf/list", 500, {}, false],
  ])("isSessionDenial(%s, %i, %j) = %s", (path, status, payload, denial) => {
    expect(isSessionDenial(path, status, payload)).toBe(denial);
  });

  test("a denial that raced a new sign-in is retried once with the new token, and reported only when denied again", async () => {
    const reported: string[] = [];
    const off = subscribeSessionRefusal((path) => reported.push(path));
    kept.set(TOKEN_KEY, "stale");
    const p = request("/api/shelf/entries?after=0", {}, SHELF);
    keepSession({ sessionToken: "T1" });
    await expect(p).resolves.toMatchObject({ seq: expect.any(Number) });
    expect(reported).toEqual([]);
    kept.set(TOKEN_KEY, "stale");
    const q = request("/api/shelf/entries?after=0", {}, SHELF);
    keepSession({ sessionToken: "stale2" });
    const err = await q.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).message).toBe("GET /api/shelf/entries?after=0 failed: 401");
    expect(String((err as ApiError).message)).not.toContain("stale");
    expect(reported).toEqual(["/api/shelf/entries?after=0"]);
    off();
  });

  test("an account switch while a request is out fails it with StaleSessionError", async () => {
    signIn("u1", SHELF);
    double.ctl.fault({ route: "entries", kind: "delay", ms: 50 });
    const p = request("/api/shelf/entries?after=0", {}, SHELF);
    signIn("u2", SHELF);
    await expect(p).rejects.toBeInstanceOf(StaleSessionError);
    await expect(p).rejects.toThrow("The signed-in account changed during this operation.");
  });

  test("a download stops at 16 MiB + 1 byte", async () => {
    const server: Server = createServer((req, res) => {
      const size = req.url === "/big" ? 16 * 1024 * 1024 + 1 : 16 * 1024 * 1024;
      res.writeHead(200, { "content-type": "application/octet-stream", "x-shelf-download": '{"rows":2}' });
      res.end(Buffer.alloc(size, 1));
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
    (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__ = { VITE_API_URL: `http://127.0.0.1:${(server.address() as AddressInfo).port}` };
    try {
      await expect(request("/big", {}, SHELF, "download")).rejects.toThrow("Download exceeded decoded page budget");
      const ok = await request<{ bytes: Uint8Array; info: unknown; release: () => void }>("/fits", {}, SHELF, "download");
      expect([ok.bytes.length, ok.info]).toEqual([16 * 1024 * 1024, { rows: 2 }]);
      ok.release();
    } finally {
      server.closeAllConnections();
      server.close();
    }
  }, 60_000);
});

describe("account transport over the double", () => {
  test("queries leave out what is empty; a value that is no shelf fails at once", () => {
    expect(queryOf([["a", 1], ["b", undefined], ["c", ""], ["d", "x y"]])).toBe("?a=1&d=x%20y");
    expect(() => accountTransport("nope", () => "d")).toThrow("accountTransport: not a shelf id: nope");
  });

  test.each([
    { name: "an empty kind", kind: "", ids: ["a"], want: "/api/shelf/row?ids=a" },
    { name: "ids that need escapes", kind: "note", ids: ["w/2,3", "b"], want: "/api/shelf/row?kind=note&ids=w%2F2%2C3,b" },
    { name: "no ids", kind: "note", ids: [], want: "/api/shelf/row?kind=note" },
  ])("whole rows of $name ask a well-formed address", async ({ kind, ids, want }) => {
    const asked: string[] = [];
    const real = globalThis.fetch;
    const spy = vi.spyOn(globalThis, "fetch").mockImplementation((url, init) => {
      asked.push(String(url).slice(double.api.length));
      return real(url, init);
    });
    try {
      await fresh().t.rowsWhole(kind, ids);
    } finally {
      spy.mockRestore();
    }
    expect(asked).toEqual([want]);
  });

  test("commit, log, rows, whole rows, ticket and socket URL", async () => {
    const { id, t } = fresh();
    const ms = [mutation("create", { id: "w1", texts: { body: "line\n" + "x".repeat(5000) } }), mutation("create", { id: "w/2,3", texts: { body: "y" } })];
    const landed = await t.commit(body(id, 1, ms));
    expect(landed.status).toBe(200);
    expect((landed.body.entries as Entry[]).length).toBe(2);
    const log = await t.log(0);
    expect(log.body.seq).toBe(double.ctl.log({ shelf: SHELF }).seq);
    const rows = await t.rows(null, 2);
    expect(rows.status).toBe(200);
    const whole = await t.rowsWhole("note", ["w1", "w/2,3", "none"]);
    expect(whole.body.absent).toEqual(["none"]);
    // A whole read carries every word, large ones too: only listing pages leave them out.
    expect((whole.body.rows as { big?: boolean }[]).some((r) => r.big === true)).toBe(false);
    expect(JSON.stringify(whole.body.rows)).toContain("x".repeat(5000));
    const ticket = await t.ticket(id);
    expect(ticket).not.toBe("");
    expect(t.socketUrl(ticket)).toBe(`${double.ws}?token=${ticket}`);
    const stale = await t.commit(body(id, 3, ms));
    expect([stale.status, stale.body.code, stale.body.last]).toEqual([409, "out_of_order", 1]);
  });

  test("a large commit's strings go to signed URLs and land as sent", async () => {
    const { id, t } = fresh();
    const big = "z".repeat(70_000) + "ü";
    const sent = body(id, 1, [mutation("create", { id: "big1", texts: { body: big.slice(0, 19_000) }, $pad: big, pad2: "p".repeat(120_000) } as never)]);
    const out = await withUploads(sent, (ups) => t.upload(ups), new UploadsHeld());
    expect(typeof out).toBe("string");
    expect((out as string).length).toBeLessThan(sent.length);
    const answer = await t.commit(out as string);
    expect(answer.status).toBe(200);
    const reader = accountTransport(SHELF, () => "r");
    kept.set(TOKEN_KEY, "T3");
    expect(await reader.upload([{ digest: "d", text: "x" }])).toBe("refused");
  });

  test.each([
    [{ code: "rate_limited", retryAfter: 0 }, { wait: 1, code: "rate_limited" }],
    [{ code: "upload_budget", detail: { retryAfter: 30 } }, { wait: 30, code: "upload_budget" }],
    [{}, { wait: 1, code: "rate_limited" }],
  ])("upload signing 429 %j", async (answer, outcome) => {
    const { t } = fresh();
    double.ctl.fault({ route: "upload", kind: "status", status: 429, body: answer });
    expect(await t.upload([{ digest: "d", text: "x" }])).toEqual(outcome);
  });

  test("the gone hook is told once per call for 410 and 403 member", async () => {
    const codes: string[] = [];
    const { t } = fresh({ gone: (c) => codes.push(c) });
    double.ctl.fault({ route: "entries", kind: "status", status: 410, body: { code: "shelf_deleted" } });
    expect((await t.log(0)).status).toBe(410);
    double.ctl.fault({ route: "list", kind: "status", status: 403, body: { code: "member" } });
    expect((await t.rows()).status).toBe(403);
    expect(codes).toEqual(["shelf_deleted", "member"]);
  });

  test("a ticket ask that never answers is abandoned after 15 s", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const { t } = fresh();
      double.ctl.fault({ route: "socket", kind: "delay", ms: 60_000 });
      const p = t.ticket("d");
      const seen = p.catch((e: unknown) => e);
      await vi.advanceTimersByTimeAsync(15_001);
      expect(String(await seen)).toContain("socket ticket");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("faults end to end", () => {
  const landedOnce = (): void => {
    const ids = double.ctl.log({ shelf: SHELF }).entries.map((e) => e.mutation.id);
    expect(new Set(ids).size).toBe(ids.length);
  };

  test.each([["dropBefore"], ["dropAfter"]] as const)("%s: the call throws, the resend lands once", async (kind) => {
    const { id, t } = fresh();
    const b = body(id, 1, [mutation("create", { id: `${kind}-a` })]);
    double.ctl.fault({ route: "commit", kind });
    await expect(t.commit(b)).rejects.toThrow();
    const again = await t.commit(b);
    expect(again.status).toBe(200);
    landedOnce();
  });

  test("a request delivered twice lands once", async () => {
    const { id, t } = fresh();
    double.ctl.fault({ route: "commit", kind: "twice" });
    expect((await t.commit(body(id, 1, [mutation("create", { id: "twice-a" })]))).status).toBe(200);
    landedOnce();
  });

  test.each([
    [{ kind: "status", status: 503, body: { code: "busy", retryAfterMs: 500 } }, 503, "busy"],
    [{ kind: "status", status: 502 }, 502, "fault"],
    [{ kind: "storageFull" }, 409, "storage_full"],
    [{ kind: "loseClaims", n: 6 }, 503, "busy"],
  ] as const)("%j answers %i %s", async (fault, status, code) => {
    const { id, t } = fresh();
    double.ctl.fault({ route: "commit", ...fault } as never);
    const got = await t.commit(body(id, 1, [mutation("create", { id: `f-${status}-${code}-${device}` })]));
    expect([got.status, got.body.code]).toEqual([status, code]);
  });

  test("a refused name lands refused with its word; a wire answer that does not inflate throws", async () => {
    const { id, t } = fresh();
    double.ctl.fault({ route: "commit", kind: "refuseName", name: "create", word: "closed" });
    const got = await t.commit(body(id, 1, [mutation("create", { id: "refused-a" })]));
    const entry = (got.body.entries as Entry[])[0];
    expect(entry?.refused).toBe("closed");
    double.ctl.clearFaults();
    double.ctl.fault({ route: "entries", kind: "badWire" });
    await expect(t.log(0)).rejects.toThrow();
  });

  test("a seeded rate of drops: every request resent until it answers lands exactly once", async () => {
    const { id, t } = fresh();
    double.ctl.fault({ route: "commit", kind: "dropAfter", rate: 0.4, seed: 7 });
    for (let n = 1; n <= 8; n++) {
      const b = body(id, n, [mutation("create", { id: `rate-${n}` })]);
      for (let tries = 0; ; tries++) {
        expect(tries).toBeLessThan(40);
        const got = await t.commit(b).catch(() => undefined);
        if (got !== undefined) {
          expect(got.status).toBe(200);
          break;
        }
      }
    }
    landedOnce();
    expect(hashText("x")).toHaveLength(22);
  });
});

/** A loopback server that accepts and answers only what `answer` writes, if anything; tells each connection. */
async function quietServer(answer: (socket: Socket) => void = () => undefined) {
  const sockets: Socket[] = [];
  let told: ((s: Socket) => void) | undefined;
  const server = createSocketServer((socket) => {
    sockets.push(socket);
    socket.on("error", () => undefined);
    // The request is read (so the client's send completes), and answered as the case says.
    socket.once("data", () => {
      answer(socket);
      told?.(socket);
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
  const api = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    api,
    asked: () => new Promise<Socket>((r) => (told = r)),
    close: async () => {
      for (const s of sockets) s.destroy();
      await new Promise<void>((r) => server.close(() => r()));
    },
  };
}

const pointAt = (api: string): void => {
  (globalThis as { __TG_HELPER_ENV__?: { VITE_API_URL?: string } }).__TG_HELPER_ENV__ = { VITE_API_URL: api, VITE_WS_URL: double.ws } as never;
};

// The test's own guard runs on the real clock, so a call that never settles fails the case rather
// than holding it under the faked one.
const realSetTimeout = globalThis.setTimeout;
const settles = <T>(p: Promise<T>): Promise<T> =>
  Promise.race([p, new Promise<never>((_, reject) => realSetTimeout(() => reject(new Error("the call never settled")), 30_000))]);

describe("answers that never come, never end or never stop", () => {
  test("a service that accepts the commit and never answers fails it as a network failure after the quiet limit; the engine sends it again and it lands once", async () => {
    const hang = await quietServer();
    try {
      const { engine } = await syncEngine(accountTransport(SHELF, () => engine.device), undefined, "shelf", testApp);
      await engine.pull();
      await engine.mutate("create", { id: "quiet-1", values: {} });
      const out = (await engine.build()) as Out;
      pointAt(hang.api);
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      const asked = hang.asked();
      const sent = engine.send(out);
      await asked;
      await vi.advanceTimersByTimeAsync(ANSWER_QUIET_MS - 1_000);
      let settled = false;
      void sent.then(() => (settled = true));
      await vi.advanceTimersByTimeAsync(0);
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1_001);
      expect(await settles(sent)).toBe("retry");
      vi.useRealTimers();
      // Still the request out, with the same bytes: sent again where the service answers.
      expect(engine.isOut(out)).toBe(true);
      pointPageAt(double);
      expect(await engine.send(out)).toBe("done");
      const ids = double.ctl.log({ shelf: SHELF }).entries.map((e) => e.mutation.id);
      for (const m of (JSON.parse(out.body) as { mutations: { id: string }[] }).mutations) expect(ids.filter((id) => id === m.id)).toHaveLength(1);
      expect(engine.ackedRow("note", "quiet-1")).toBeDefined();
    } finally {
      vi.useRealTimers();
      pointPageAt(double);
      await hang.close();
    }
  });

  test.each([
    { name: "the log", call: (t: ReturnType<typeof accountTransport>) => t.log(0) },
    { name: "the listing", call: (t: ReturnType<typeof accountTransport>) => t.rows(null) },
  ])("$name asked of a service that never answers fails with the quiet limit's words", async ({ call }) => {
    const hang = await quietServer();
    try {
      const t = accountTransport(SHELF, () => "q", undefined, { quietMs: 5_000 });
      pointAt(hang.api);
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      const asked = hang.asked();
      const seen = call(t).catch((e: unknown) => e);
      await asked;
      await vi.advanceTimersByTimeAsync(5_001);
      const error = await settles(seen);
      expect(error).toBeInstanceOf(TypeError);
      expect(String(error)).toContain("fetch failed: the service did not answer: no data came within 5 s");
    } finally {
      vi.useRealTimers();
      pointPageAt(double);
      await hang.close();
    }
  });

  test("an answer whose head came and whose body stops fails as a failed read", async () => {
    const hang = await quietServer((socket) => socket.write('HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n{"seq":'));
    const real = globalThis.fetch;
    let head: () => void = () => undefined;
    const headCame = new Promise<void>((r) => (head = r));
    const spy = vi.spyOn(globalThis, "fetch").mockImplementation(async (url, init) => {
      const res = await real(url, init);
      head();
      return res;
    });
    try {
      const t = accountTransport(SHELF, () => "q", undefined, { quietMs: 5_000 });
      pointAt(hang.api);
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      const seen = t.log(0).catch((e: unknown) => e);
      await headCame;
      await vi.advanceTimersByTimeAsync(5_001);
      expect(String(await settles(seen))).toContain("fetch failed reading the answer: no data came within 5 s");
    } finally {
      spy.mockRestore();
      vi.useRealTimers();
      pointPageAt(double);
      await hang.close();
    }
  });

  const bigJson = (): Buffer => {
    const text = Buffer.alloc(ANSWER_BYTES_MAX + 1, 0x78);
    text[0] = 0x22;
    text[text.length - 1] = 0x22;
    return text;
  };

  test.each([
    {
      name: "a JSON answer one byte past the bound, sent in pieces",
      write: (socket: Socket) => {
        socket.write("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n");
        const body = bigJson();
        for (let at = 0; at < body.length; at += 1 << 20) {
          const piece = body.subarray(at, Math.min(body.length, at + (1 << 20)));
          socket.write(piece.length.toString(16) + "\r\n");
          socket.write(piece);
          socket.write("\r\n");
        }
        socket.end("0\r\n\r\n");
      },
    },
    {
      name: "an answer that declares more than the bound",
      write: (socket: Socket) => socket.write(`HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: ${ANSWER_BYTES_MAX + 1}\r\n\r\n"x`),
    },
    {
      name: "a wire answer that inflates past the bound",
      write: (socket: Socket) => {
        const packed = deflateRawSync(bigJson(), { dictionary: Buffer.from(wireDictionary()) });
        socket.end(Buffer.concat([Buffer.from(`HTTP/1.1 200 OK\r\ncontent-type: ${WIRE_CONTENT_TYPE}\r\ncontent-length: ${packed.length}\r\nconnection: close\r\n\r\n`), packed]));
      },
    },
  ])("$name is refused as the helper host refuses it", async ({ write }) => {
    const big = await quietServer(write);
    try {
      pointAt(big.api);
      const error = await accountTransport(SHELF, () => "q").log(0).catch((e: unknown) => e);
      expect(error).toBeInstanceOf(TypeError);
      expect((error as TypeError).message).toBe(ANSWER_TOO_LARGE);
    } finally {
      pointPageAt(double);
      await big.close();
    }
  }, 60_000);
});

afterEach(() => vi.useRealTimers());
