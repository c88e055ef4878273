import { createServer, type IncomingHttpHeaders } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, describe, expect, test } from "vitest";
import { DOWNLOAD_BUDGET_BYTES, request, putSigned } from "./api";
import { LIVE_API_ORIGIN, LIVE_APP_ORIGIN, LIVE_WS_ORIGIN } from "./apiHost";
import { apiUrl, engineSocketOrigin } from "./apiUrl";
import { setSessionKeeper, TOKEN_KEY, type Keeper } from "./sessionAuth";

const g = globalThis as { __TG_HELPER_ENV__?: unknown; location?: unknown };
afterEach(() => {
  delete g.__TG_HELPER_ENV__;
  delete g.location;
});

describe("where the service is", () => {
  test("apiUrl: same origin on the live app origin, else the run's origin, else the live API origin", () => {
    expect(apiUrl()).toBe(LIVE_API_ORIGIN);
    g.location = { origin: LIVE_APP_ORIGIN };
    expect(apiUrl()).toBe("");
    delete g.location;
    g.__TG_HELPER_ENV__ = { VITE_API_URL: "http://127.0.0.1:9/", VITE_WS_URL: " ws://127.0.0.1:9/socket/ " };
    expect(apiUrl()).toBe("http://127.0.0.1:9");
    expect(engineSocketOrigin()).toBe("ws://127.0.0.1:9/socket");
    delete g.__TG_HELPER_ENV__;
    expect(engineSocketOrigin()).toBe(LIVE_WS_ORIGIN);
  });
});

describe("what goes where", () => {
  test("the token goes to the API origin only; a shelf of the wrong shape sends no x-shelf-id", async () => {
    const seen: IncomingHttpHeaders[] = [];
    const server = createServer((req, res) => {
      seen.push(req.headers);
      req.resume();
      req.on("end", () => res.writeHead(200, { "content-type": "application/json" }).end("{}"));
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
    const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    const kept = new Map<string, string>([[TOKEN_KEY, "SECRET"]]);
    const keeper: Keeper = { get: (k) => kept.get(k) ?? null, set: (k, v) => void kept.set(k, v), clear: (k) => void kept.delete(k) };
    setSessionKeeper(keeper, true);
    g.__TG_HELPER_ENV__ = { VITE_API_URL: origin };
    try {
      await request("/api/x", {}, "not-a-shelf");
      await request("/api/x", {}, "0ABCDEFGHJKMN");
      expect(await putSigned(`${origin}/signed?sig=1`, { "content-type": "text/plain" }, new Uint8Array([65]))).toBe(200);
      expect(seen[0]?.authorization).toBe("Bearer SECRET");
      expect(seen[0]?.["x-session-transport"]).toBe("bearer");
      expect(seen[0]?.["x-shelf-id"]).toBeUndefined();
      expect(seen[1]?.["x-shelf-id"]).toBe("0ABCDEFGHJKMN");
      expect(seen[2]?.authorization).toBeUndefined();
      expect(seen[2]?.cookie).toBeUndefined();
      for (const path of ["//elsewhere.example/x", "https://elsewhere.example/x", "/\\elsewhere.example", "/\t/elsewhere.example/x", "/\n/elsewhere.example/x", "/\r/elsewhere.example/x", "/x\0y"]) {
        await expect(request(path)).rejects.toThrow("request: not a path of the service");
      }
      expect(seen.length).toBe(3);
    } finally {
      server.closeAllConnections();
      server.close();
    }
  });
});

describe("paths on the live app origin", () => {
  const realFetch = globalThis.fetch;
  afterEach(() => {
    globalThis.fetch = realFetch;
  });

  // On the live app origin the API is the page's own origin and a path is fetched as it stands;
  // the URL parser drops tabs and line breaks, so "/\t/host" would be read as "//host".
  test.each([
    { name: "a tab", path: "/\t/elsewhere.example/x" },
    { name: "a line feed", path: "/\n/elsewhere.example/x" },
    { name: "a carriage return", path: "/\r/elsewhere.example/x" },
  ])("a path holding $name is refused before anything is sent", async ({ path }) => {
    const asked: string[] = [];
    globalThis.fetch = ((url: string) => {
      asked.push(new URL(url, LIVE_APP_ORIGIN).origin);
      return Promise.resolve(new Response("{}", { status: 200 }));
    }) as typeof fetch;
    g.location = { origin: LIVE_APP_ORIGIN };
    await expect(request(path)).rejects.toThrow("request: not a path of the service");
    await request("/api/x");
    expect(asked).toEqual([LIVE_APP_ORIGIN]);
  });
});

describe("downloads", () => {
  const realFetch = globalThis.fetch;
  afterEach(() => {
    globalThis.fetch = realFetch;
  });

  // The helper host's Response carries its bytes whole and has no `body` stream.
  const streamless = (bytes: Uint8Array): Response =>
    ({
      ok: true,
      status: 200,
      headers: new Headers(),
      arrayBuffer: () => Promise.resolve(bytes.slice().buffer),
    }) as unknown as Response;

  test("an answer without a stream gives its bytes, and one over the budget fails", async () => {
    g.__TG_HELPER_ENV__ = { VITE_API_URL: "http://127.0.0.1:9" };
    const bytes = new Uint8Array([1, 2, 3, 250]);
    globalThis.fetch = () => Promise.resolve(streamless(bytes));
    const got = (await request("/files/x", {}, null, "download")) as { bytes: Uint8Array };
    expect([...got.bytes]).toEqual([...bytes]);

    globalThis.fetch = () => Promise.resolve(streamless(new Uint8Array(DOWNLOAD_BUDGET_BYTES + 1)));
    await expect(request("/files/x", {}, null, "download")).rejects.toThrow("Download exceeded decoded page budget");
  });
});
