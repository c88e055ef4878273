// fetch, the session object and the pieces without a Node twin, over fake operations.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FetchAnswer } from "../core";
import { FakeCore } from "./fakeCore";
import { buildNetwork } from "./network";

function answer(fields: Partial<FetchAnswer> = {}): FetchAnswer {
  return { status: 200, statusText: "OK", url: "https://api.example/", headers: [], body: new Uint8Array(0), ...fields };
}

describe("fetch", () => {
  let core: FakeCore;
  let net: ReturnType<typeof buildNetwork>;
  beforeEach(() => {
    core = new FakeCore();
    net = buildNetwork(core);
  });

  it("sends a text body as UTF-8 with a text content type unless one is given", async () => {
    await net.fetch("https://api.example/a", { method: "post", body: "é" });
    await net.fetch(new net.URL("https://api.example/b"), {
      method: "PUT",
      body: "x",
      headers: { "Content-Type": "application/json", "X-Mine": "1" },
    });
    const [first, second] = core.asks;
    expect(first!.ask).toEqual({
      method: "POST",
      url: "https://api.example/a",
      headers: [["content-type", "text/plain;charset=UTF-8"]],
      hasBody: true,
    });
    expect([...first!.body]).toEqual([0xc3, 0xa9]);
    expect(second!.ask.headers).toEqual([
      ["content-type", "application/json"],
      ["x-mine", "1"],
    ]);
  });

  it("sends bytes of any view, and no body as an empty array with hasBody false", async () => {
    const buffer = new Uint8Array([9, 1, 2, 3, 9]).buffer;
    await net.fetch({ url: "https://api.example/r" } as unknown as string, {
      method: "PUT",
      body: new DataView(buffer, 1, 3),
    });
    await net.fetch("https://api.example/g");
    expect([...core.asks[0]!.body]).toEqual([1, 2, 3]);
    expect(core.asks[0]!.ask.url).toBe("https://api.example/r");
    expect(core.asks[1]!.ask).toMatchObject({ method: "GET", hasBody: false });
    expect(core.asks[1]!.body.length).toBe(0);
  });

  it.each([
    ["a GET with a body", "https://api.example/", { body: "x" }, "TypeError: fetch: a GET or HEAD request has no body"],
    ["a HEAD with a body", "https://api.example/", { method: "head", body: new Uint8Array(1) }, "TypeError: fetch: a GET or HEAD request has no body"],
    ["a body of another kind", "https://api.example/", { method: "POST", body: { a: 1 } }, "TypeError: fetch: the helper sends a string or bytes as a body"],
    ["a relative URL", "/x", {}, "TypeError: Invalid URL: /x"],
    ["a bad header", "https://api.example/", { headers: [["a b", "1"]] }, "TypeError: Headers: not a header name: a b"],
    ["a signal that is not an AbortSignal", "https://api.example/", { signal: {} }, "TypeError: fetch: the signal is not an AbortSignal"],
  ])("refuses %s without any request", async (_name, input, init, message) => {
    await expect(net.fetch(input, init)).rejects.toThrow(message.replace(/^TypeError: /, ""));
    await net.fetch(input, init).catch((error: unknown) => expect(error).toBeInstanceOf(TypeError));
    expect(core.asks).toHaveLength(0);
    expect(core.openResources()).toEqual([]);
  });

  it("answers a Response of the operation's answer", async () => {
    const body = new TextEncoder().encode('{"a":1}');
    core.answer = async () =>
      answer({ status: 201, statusText: "Created", url: "https://api.example/x", headers: [["x-b", "2"], ["content-type", "application/json"]], body });
    const response = await net.fetch("https://api.example/x");
    expect([response.status, response.statusText, response.ok, response.url, response.redirected, response.type]).toEqual([
      201,
      "Created",
      true,
      "https://api.example/x",
      false,
      "basic",
    ]);
    expect([...response.headers]).toEqual([
      ["content-type", "application/json"],
      ["x-b", "2"],
    ]);
    expect(await response.json()).toEqual({ a: 1 });
    expect(response.bodyUsed).toBe(true);
    await expect(response.text()).rejects.toThrow("Response: the body was already read");
  });

  it("hands the answer's bytes over when its body is taken, once, and copies what a clone took", async () => {
    const body = new Uint8Array([1, 2, 3]);
    core.answer = async () => answer({ body });
    const whole = await net.fetch("https://api.example/x");
    const twin = whole.clone();
    expect(await whole.arrayBuffer()).toBe(body.buffer);
    const twinBytes = await twin.bytes();
    expect(twinBytes).not.toBe(body);
    expect([...twinBytes]).toEqual([1, 2, 3]);
    expect(await (await net.fetch("https://api.example/x")).bytes()).toBe(body);
    // The same bytes made into a second Response are shared with the first: they are copied.
    expect(await new net.Response(body).arrayBuffer()).not.toBe(body.buffer);
  });

  it("rejects with the signal's reason when aborted, before or during the request, and closes its handle", async () => {
    const early = new net.AbortController();
    early.abort();
    await expect(net.fetch("https://api.example/", { signal: early.signal })).rejects.toBe(early.signal.reason);
    expect(core.asks).toHaveLength(0);

    let cancelled = false;
    core.answer = (_ask, _body, handle) =>
      new Promise((_resolve, reject) => {
        core.cancelWatchers.get(handle)!.push(() => {
          cancelled = true;
          reject(new TypeError("fetch: aborted"));
        });
      });
    const during = new net.AbortController();
    const pending = net.fetch("https://api.example/", { signal: during.signal });
    await Promise.resolve();
    during.abort("stop");
    await expect(pending).rejects.toBe("stop");
    expect(cancelled).toBe(true);
    expect(core.openResources()).toEqual([]);
  });

  it("passes an operation's TypeError on and makes any other failure a TypeError", async () => {
    const refusal = new TypeError("fetch: https://evil.example is not a host the helper reaches (only https://api.example)");
    core.answer = async () => {
      throw refusal;
    };
    await expect(net.fetch("https://evil.example/")).rejects.toBe(refusal);
    core.answer = async () => {
      throw new RangeError("odd");
    };
    const error = await net.fetch("https://api.example/").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(TypeError);
    expect((error as Error).message).toBe("odd");
    expect(core.openResources()).toEqual([]);
  });

  it("tells a session change made by an answer or a failure before the caller sees it", async () => {
    const told: number[] = [];
    net.tgHelperSession.addEventListener("change", () => told.push(core.session!.seq));
    core.answer = async () => {
      core.session = { state: "ended", seq: 1 };
      return answer({ status: 401 });
    };
    const response = await net.fetch("https://api.example/");
    expect(told).toEqual([1]);
    expect(response.status).toBe(401);
    core.answer = async () => {
      core.session = { state: "signedIn", seq: 2 };
      throw new TypeError("fetch failed: gone");
    };
    await expect(net.fetch("https://api.example/")).rejects.toThrow("fetch failed: gone");
    expect(told).toEqual([1, 2]);
    core.answer = async () => answer();
    await net.fetch("https://api.example/");
    expect(told).toEqual([1, 2]);
  });
});

describe("Response", () => {
  const net = buildNetwork(new FakeCore());

  it("takes texts, byte arrays, other views and array buffers, and refuses anything else", async () => {
    const bytes = new Uint8Array([1, 2, 3, 4]);
    expect(await new net.Response("é").bytes()).toEqual(new Uint8Array([0xc3, 0xa9]));
    expect(await new net.Response(new Uint16Array(bytes.buffer, 2, 1)).bytes()).toEqual(new Uint8Array([3, 4]));
    expect(await new net.Response(bytes.buffer).bytes()).toEqual(bytes);
    expect(await new net.Response().text()).toBe("");
    expect(() => new net.Response({})).toThrow("Response: the helper takes a string or bytes as a body");
  });

  it("answers copies, decodes ill-formed UTF-8, and clones until the body is taken", async () => {
    const bytes = new Uint8Array([0x61, 0xff, 0x62, 0x63]);
    const response = new net.Response(bytes.subarray(1, 3), { status: 404, statusText: "Not Found", headers: { A: "1" } });
    const twin = response.clone();
    const buffer = await response.arrayBuffer();
    expect([...new Uint8Array(buffer)]).toEqual([0xff, 0x62]);
    expect(buffer.byteLength).toBe(2);
    expect(() => response.clone()).toThrow("Response: the body was already read");
    expect([twin.status, twin.statusText, twin.ok, twin.headers.get("a")]).toEqual([404, "Not Found", false, "1"]);
    expect(await twin.text()).toBe("\ufffdb");
    const own = new net.Response(bytes);
    const copy = await own.bytes();
    copy[0] = 0;
    expect(bytes[0]).toBe(0x61);
    const whole = await new net.Response(bytes).arrayBuffer();
    expect(whole).not.toBe(bytes.buffer);
    expect([...new Uint8Array(whole)]).toEqual([...bytes]);
  });
});

describe("the session object", () => {
  it("tells one change per moved seq after each door, and none for a refusal", async () => {
    const core = new FakeCore();
    core.session = { state: "signedOut", seq: 4 };
    const net = buildNetwork(core);
    const session = net.tgHelperSession;
    const told: string[] = [];
    session.onchange = () => told.push("handler");
    session.addEventListener("change", () => told.push("listener"));
    const calls: unknown[][] = [];
    core.ops.op_helper_sign_in = async (...args) => {
      calls.push(args);
      return { status: 401, body: { error: "invalid_credentials" } };
    };
    expect(await session.signIn("a@b.example", 12)).toEqual({ status: 401, body: { error: "invalid_credentials" } });
    expect(told).toEqual([]);
    core.ops.op_helper_sign_in = async (...args) => {
      calls.push(args);
      core.session = { state: "signedIn", seq: 5, person: "p" };
      return { status: 200, body: { account: "x" } };
    };
    const pending = session.signIn("a@b.example", "pw", 7);
    await pending;
    expect(told).toEqual(["handler", "listener"]);
    session.check();
    expect(told).toHaveLength(2);
    expect(calls).toEqual([
      ["a@b.example", "12", null],
      ["a@b.example", "pw", "7"],
    ]);
    expect(session.state()).toEqual({ state: "signedIn", seq: 5, person: "p" });
  });

  it("tells a change when a door fails after moving the session (sign-out)", async () => {
    const core = new FakeCore();
    const net = buildNetwork(core);
    let told = 0;
    net.tgHelperSession.addEventListener("change", () => (told += 1));
    core.ops.op_helper_sign_out = async () => {
      core.session = { state: "signedOut", seq: 1 };
      throw new TypeError("logout: no answer");
    };
    await expect(net.tgHelperSession.signOut()).rejects.toThrow("logout: no answer");
    expect(told).toBe(1);
  });

  it("passes each door's arguments as texts or null", async () => {
    const core = new FakeCore();
    const net = buildNetwork(core);
    const seen: unknown[][] = [];
    core.ops.op_helper_second_factor = async (...args) => (seen.push(args), { status: 200, body: null });
    core.ops.op_helper_provider_redeem = async (...args) => (seen.push(args), { status: 200, body: null });
    core.ops.op_helper_apple_token = async (...args) => (seen.push(args), { status: 200, body: null });
    await net.tgHelperSession.secondFactor(1, 2);
    await net.tgHelperSession.providerRedeem(3);
    await net.tgHelperSession.appleToken("t", "c");
    await net.tgHelperSession.appleToken("t", "c", "N");
    expect(seen).toEqual([["1", "2"], ["3"], ["t", "c", null], ["t", "c", "N"]]);
    expect(net.tgHelperSession.providerBegin()).toBe("challenge");
    expect(await net.tgHelperSession.appleBegin()).toBe("nonce");
  });

  it("answers null and starts at 0 without a network", () => {
    const core = new FakeCore();
    core.session = null;
    const net = buildNetwork(core);
    expect(net.tgHelperSession.state()).toBeNull();
    net.tgHelperSession.check();
  });
});

describe("events and signals without a Node twin", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("prints a throwing listener's stack to standard error and runs the next one", () => {
    const core = new FakeCore();
    const net = buildNetwork(core);
    const target = new net.EventTarget();
    const seen: string[] = [];
    target.addEventListener("x", () => {
      throw new Error("boom");
    });
    target.addEventListener("x", () => {
      throw "plain";
    });
    target.addEventListener("x", () => seen.push("next"));
    target.dispatchEvent(new net.Event("x"));
    expect(seen).toEqual(["next"]);
    expect(core.printed[0]).toMatch(/^err: helper: an event listener threw: Error: boom\n {4}at /);
    expect(core.printed[0]!.endsWith("\n")).toBe(true);
    expect(core.printed[1]).toBe("err: helper: an event listener threw: plain\n");
  });

  it("times a signal out on an unrefed timer", () => {
    const core = new FakeCore();
    const net = buildNetwork(core);
    const signal = net.AbortSignal.timeout(15_000);
    expect(core.timers).toEqual([{ ms: 15_000, refed: false }]);
    vi.advanceTimersByTime(14_999);
    expect(signal.aborted).toBe(false);
    vi.advanceTimersByTime(1);
    expect((signal.reason as Error).name).toBe("TimeoutError");
  });

  it("stamps events with the monotonic clock and keeps the message and close fields", () => {
    const core = new FakeCore();
    core.now = 42.5;
    const net = buildNetwork(core);
    const message = new net.MessageEvent("message", { data: [1], origin: "wss://ws.example" });
    const close = new net.CloseEvent("close", { code: 4001, reason: "r", wasClean: 1 });
    const bare = new net.CloseEvent("close");
    expect([message.timeStamp, message.data, message.origin, new net.MessageEvent("m").origin]).toEqual([42.5, [1], "wss://ws.example", ""]);
    expect([close.code, close.reason, close.wasClean, bare.code, bare.reason, bare.wasClean]).toEqual([4001, "r", true, 0, "", false]);
    expect([net.performance.now(), net.performance.timeOrigin > 0, Object.isFrozen(net.performance)]).toEqual([42.5, true, true]);
  });
});
