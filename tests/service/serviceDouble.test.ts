import { spawn } from "node:child_process";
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
