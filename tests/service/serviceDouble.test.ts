import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { inflateRawSync } from "node:zlib";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { applyEntry } from "../../shared/src/engine/apply";
import { wholeAnswer } from "../../shared/src/engine/leanAnswer";
import { PlainStore } from "../../shared/src/engine/memorySource.test-support";
import type { Entry, Mutation } from "../../shared/src/engine/model";
import { mutation, testApp, testKinds } from "../../shared/src/engine/testApp.test-support";
import { wireDictionary } from "../../shared/src/engine/wire";
import { bundleServiceDouble } from "./bundle";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

const SHELF = "0ABCDEFGHJKMN";
let double: ServiceDouble;

beforeAll(async () => {
  double = await startServiceDouble({
    port: 0,
    app: testApp,
    sessions: { T1: "u1", T2: "u2", T3: "u3" },
    shelves: [{ id: SHELF, members: { u1: "owner", u3: "reader" } }],
  });
});
afterAll(() => double.close());

async function call(path: string, init: { method?: string; body?: unknown; token?: string; shelf?: string; wire?: boolean } = {}) {
  const headers: Record<string, string> = { "content-type": "application/json" };
  if (init.token !== null) headers.authorization = `Bearer ${init.token ?? "T1"}`;
  headers["x-shelf-id"] = init.shelf ?? SHELF;
  if (init.wire === true) headers["x-tg-wire"] = "x-tg-d1";
  const res = await fetch(double.api + path, { method: init.method ?? "GET", headers, body: init.body === undefined ? undefined : JSON.stringify(init.body) });
  const bytes = Buffer.from(await res.arrayBuffer());
  const type = res.headers.get("content-type") ?? "";
  const text = type.startsWith("application/x-tg-wire") ? inflateRawSync(bytes, { dictionary: Buffer.from(wireDictionary()) }).toString() : bytes.toString();
  return { status: res.status, type, body: (text === "" ? {} : JSON.parse(text)) as Record<string, unknown> };
}

describe("service double", () => {
  test.each([
    ["no session", { token: "nope" }, 401, "session"],
    ["not a member", { token: "T2" }, 403, "member"],
    ["a shelf id of the wrong shape", { shelf: "x" }, 403, "member"],
  ])("%s", async (_n, init, status, code) => {
    const got = await call("/api/shelf/entries?after=0", init);
    expect([got.status, got.body.code]).toEqual([status, code]);
  });

  test("commit lands, answers lean entries over the wire, and a replica of the answers equals the door", async () => {
    const ms: Mutation[] = [mutation("create", { id: "a", texts: { body: "one\ntwo" } }, { sessionStart: 5 }), mutation("set", { id: "a", values: { v: 1 } })];
    const got = await call("/api/shelf/commit", { method: "POST", body: { device: "d1", n: 1, mutations: ms }, wire: true });
    expect(got.type).toBe("application/x-tg-wire");
    expect(got.body.lean).toBe(1);
    const entries = wholeAnswer(got.body.entries as Entry[], ms);
    const replica = new PlainStore();
    for (const e of entries) applyEntry(replica, e, testKinds);
    expect(replica.dump()).toBe(double.ctl.log({ shelf: SHELF }).rows);
    const again = await call("/api/shelf/commit", { method: "POST", body: { device: "d1", n: 1, mutations: ms } });
    expect(again.body.entries).toEqual(got.body.entries);
    expect(double.ctl.log({ shelf: SHELF }).entries.length).toBe(2);
    const log = await call("/api/shelf/entries?after=0&device=d1", { wire: true });
    expect((log.body.entries as Entry[]).map((e) => e.seq)).toEqual([1, 2]);
    const rows = await call("/api/shelf/row?kind=note&ids=a,zz");
    expect(rows.body.absent).toEqual(["zz"]);
    const list = await call("/api/shelf/list?device=d1");
    expect((list.body.rows as unknown[]).length).toBe(1);
  });

  test("a person's own shelf, readers' upload signing and a deleted shelf", async () => {
    expect((await call("/api/shelf/entries?after=0", { shelf: "USER#u2", token: "T2" })).status).toBe(200);
    expect((await call("/api/shelf/entries?after=0", { shelf: "USER#u1", token: "T2" })).status).toBe(403);
    const up = await call("/api/shelf/commit/upload", { method: "POST", token: "T3", body: { ups: [{ digest: "d", bytes: 1, sent: "s" }] } });
    expect([up.status, up.body.code]).toEqual([403, "no_grant"]);
    double.ctl.addShelf({ id: "1ABCDEFGHJKMN", members: { u1: "owner" } });
    double.ctl.deleteShelf({ shelf: "1ABCDEFGHJKMN" });
    const gone = await call("/api/shelf/entries?after=0", { shelf: "1ABCDEFGHJKMN" });
    expect([gone.status, gone.body.code]).toEqual([410, "shelf_deleted"]);
  });

  test("the process form prints one JSON line, serves, and ends when its input closes", async () => {
    const bundle = await bundleServiceDouble();
    const child = spawn(process.execPath, [bundle, "--port", "0", "--app", "test", "--session", "S=u9", "--shelf", `${SHELF}:u9:owner`], { stdio: ["pipe", "pipe", "inherit"] });
    const line = await new Promise<string>((resolve) => createInterface({ input: child.stdout }).once("line", resolve));
    const origins = JSON.parse(line) as { api: string; ws: string; files: string; control: string; token: string };
    expect(origins.api).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
    const res = await fetch(origins.api + "/api/shelf/entries?after=0", { headers: { authorization: "Bearer S", "x-shelf-id": SHELF } });
    expect(res.status).toBe(200);
    const ctl = await fetch(origins.control + "/journal", { method: "POST", headers: { authorization: `Bearer ${origins.token}` } });
    expect(((await ctl.json()) as unknown[]).length).toBe(1);
    expect((await fetch(origins.control + "/journal", { method: "POST" })).status).toBe(401);
    const exited = new Promise<number | null>((resolve) => child.once("exit", resolve));
    child.stdin.end();
    expect(await exited).toBe(0);
  }, 30_000);
});

describe("service double reads and edges", () => {
  test("a log read below a trimmed floor answers bootstrap; a split listing hands out ranges that cover every row once", async () => {
    const shelf = "2ABCDEFGHJKMN";
    double.ctl.addShelf({ id: shelf, members: { u1: "owner" } });
    const ms = Array.from({ length: 150 }, (_, i) => mutation("create", { id: `r${String(i).padStart(3, "0")}` }));
    for (let n = 0; n < 3; n++) {
      const got = await call("/api/shelf/commit", { method: "POST", shelf, body: { device: "dz", n: n + 1, mutations: ms.slice(n * 50, n * 50 + 50) } });
      expect(got.status).toBe(200);
    }
    double.ctl.trim({ shelf, floor: 100 });
    expect((await call("/api/shelf/entries?after=10", { shelf })).body.bootstrap).toBe(true);
    expect(((await call("/api/shelf/entries?after=120", { shelf })).body.entries as unknown[]).length).toBe(30);
    const first = await call("/api/shelf/list?device=dz&split=3", { shelf });
    expect((first.body.more as unknown[]).length).toBe(2);
    const ids: string[] = (first.body.rows as { row: { id: string } }[]).map((r) => r.row.id);
    const cursors = [first.body.nextCursor, ...((first.body.more ?? []) as { cursor: string }[]).map((m) => m.cursor)].filter((c) => typeof c === "string");
    for (let cursor = cursors.shift(); cursor !== undefined; cursor = cursors.shift()) {
      const page = await call(`/api/shelf/list?device=dz&cursor=${encodeURIComponent(cursor as string)}`, { shelf });
      ids.push(...(page.body.rows as { row: { id: string } }[]).map((r) => r.row.id));
      if (typeof page.body.nextCursor === "string") cursors.push(page.body.nextCursor);
    }
    expect(ids.sort()).toEqual(ms.map((m) => m.args.id).sort());
  });

  test("CORS answers listed origins only", async () => {
    const d = await startServiceDouble({ port: 0, app: testApp, origins: ["https://app.example"] });
    try {
      const listed = await fetch(d.api + "/api/shelf/list", { method: "OPTIONS", headers: { origin: "https://app.example" } });
      expect(listed.headers.get("access-control-allow-origin")).toBe("https://app.example");
      const other = await fetch(d.api + "/api/shelf/list", { method: "OPTIONS", headers: { origin: "https://evil.example" } });
      expect(other.headers.get("access-control-allow-origin")).toBeNull();
    } finally {
      await d.close();
    }
  });
});

test("TLS from a given key and certificate", async () => {
  const dir = mkdtempSync(join(tmpdir(), "double-tls-"));
  try {
    execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", join(dir, "k.pem"), "-out", join(dir, "c.pem"), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"], { stdio: "ignore" });
    const cert = readFileSync(join(dir, "c.pem"));
    const d = await startServiceDouble({ port: 0, app: testApp, sessions: { T: "u1" }, tls: { key: readFileSync(join(dir, "k.pem")), cert } });
    try {
      expect(d.api.startsWith("https://127.0.0.1:")).toBe(true);
      const status = await new Promise<number>((resolve, reject) => {
        const req = httpsRequest(d.api + "/api/shelf/entries?after=0", { ca: cert, headers: { authorization: "Bearer T", "x-shelf-id": "USER#u1" } }, (res) => {
          res.resume();
          resolve(res.statusCode ?? 0);
        });
        req.on("error", reject);
        req.end();
      });
      expect(status).toBe(200);
    } finally {
      await d.close();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}, 30_000);
