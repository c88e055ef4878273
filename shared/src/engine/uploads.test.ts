import { describe, expect, test } from "vitest";
import { sha256HexUtf8 } from "../hash";
import { covers, rangesOfAnswer } from "./listing";
import { resolveUploads, UploadsHeld, withUploads, type Upload, type UploadOutcome } from "./uploads";

function uploader(answer: (ask: Upload[]) => UploadOutcome = () => "ok") {
  const store = new Map<string, string>();
  const asks: Upload[][] = [];
  const fn = async (ask: Upload[]): Promise<UploadOutcome> => {
    asks.push(ask);
    const a = answer(ask);
    if (a === "ok") for (const u of ask) store.set(u.digest, u.text);
    return a;
  };
  return { store, asks, fn };
}

const body = (mutations: unknown[]): string => JSON.stringify({ device: "d", n: 1, mutations });
const m = (args: unknown, extra: Record<string, unknown> = {}) => ({ id: "x", name: "set", args, ...extra });

describe("withUploads and its reverse", () => {
  const cases: [string, unknown[]][] = [
    ["a string of 64,001 bytes in a large request", [m({ body: "a".repeat(64_001), pad: "p".repeat(120_000) })]],
    ["a string of exactly 64,000 bytes beside others", [m({ body: "b".repeat(64_000), more: "c".repeat(64_000), last: "d".repeat(64_000) })]],
    ["\"$\" keys and __proto__", [m(JSON.parse('{"$up":"x","$$a":1,"__proto__":{"$upj":"y"},"big":"' + "e".repeat(70_000) + '","pad":"' + "f".repeat(120_000) + '"}'))]],
    ["many mid-sized arguments bundled", Array.from({ length: 40 }, (_, i) => m({ i, text: "g".repeat(6_000) }))],
    ["a base moved whole", [m({ a: 1 }, { base: { row: { values: Object.fromEntries(Array.from({ length: 3000 }, (_, i) => [`k${i}`, "v".repeat(30)])) } } }), m({ pad: "h".repeat(100_000) })]],
  ];
  test.each(cases)("%s comes back as sent", async (_name, mutations) => {
    const sent = body(mutations);
    const up = uploader();
    const held = new UploadsHeld();
    const out = await withUploads(sent, up.fn, held);
    expect(typeof out).toBe("string");
    expect(out).not.toBe(sent);
    const request = JSON.parse(out as string) as { ups: Record<string, number>; mutations: unknown[] };
    expect((out as string).length).toBeLessThan(sent.length);
    for (const [d, bytes] of Object.entries(request.ups)) {
      expect(sha256HexUtf8(up.store.get(d) as string)).toBe(d);
      expect(Buffer.byteLength(up.store.get(d) as string)).toBe(bytes);
      expect(held.has(d)).toBe(true);
    }
    for (const ask of up.asks) expect(ask.length).toBeLessThanOrEqual(4);
    const back = resolveUploads(request, (d) => up.store.get(d));
    expect(JSON.stringify(back)).toBe(JSON.stringify({ device: "d", n: 1, mutations: JSON.parse(sent).mutations }));
  });

  test("bodies of 180,000 bytes go as they are; 180,001 do not", async () => {
    const base = body([m({ s: "" })]);
    const exact = body([m({ s: "i".repeat(180_000 - base.length) })]);
    expect(exact.length).toBe(180_000);
    const up = uploader();
    expect(await withUploads(exact, up.fn, new UploadsHeld())).toBe(exact);
    const over = body([m({ s: "i".repeat(180_001 - base.length) })]);
    const out = await withUploads(over, up.fn, new UploadsHeld());
    expect(out).not.toBe(over);
    expect(JSON.stringify(resolveUploads(JSON.parse(out as string), (d) => up.store.get(d)))).toBe(over);
  });

  test("held digests are not uploaded again; refusals, holds and waits are answered", async () => {
    const sent = body([m({ body: "k".repeat(200_000) })]);
    const held = new UploadsHeld();
    const up = uploader();
    await withUploads(sent, up.fn, held);
    await withUploads(sent, up.fn, held);
    expect(up.asks.length).toBe(1);
    expect(await withUploads(sent, uploader(() => "refused").fn, new UploadsHeld())).toBe(sent);
    expect(await withUploads(sent, uploader(() => "hold").fn, new UploadsHeld())).toBe("hold");
    expect(await withUploads(sent, uploader(() => ({ wait: 30, code: "upload_budget" })).fn, new UploadsHeld())).toEqual({ wait: 30, code: "upload_budget" });
    await expect(withUploads(sent, async () => Promise.reject(new Error("net down")), new UploadsHeld())).rejects.toThrow("net down");
  });

  test("a missing upload answers 409 upload_missing with its digests", () => {
    expect(() => resolveUploads({ mutations: [m({ a: { $up: "d1" }, b: { $up: "d1" } })] }, () => undefined)).toThrow(
      expect.objectContaining({ status: 409, code: "upload_missing", detail: { digests: ["d1"] } }),
    );
  });

  test("the held list forgets after 12 hours, past 4,096, when landed and when the door names missing ones", () => {
    let now = 0;
    const held = new UploadsHeld(() => now);
    for (let i = 0; i < 4_097; i++) held.add(`d${i}`);
    expect(held.size).toBe(4_096);
    expect(held.has("d0")).toBe(false);
    held.landed(JSON.stringify({ ups: { d1: 3 } }));
    expect(held.has("d1")).toBe(false);
    held.missing(["d2"]);
    expect([held.has("d2"), held.has("d3")]).toEqual([false, true]);
    now = 12 * 3600 * 1000;
    expect(held.has("d3")).toBe(false);
    held.add("x");
    held.missing();
    expect(held.size).toBe(0);
  });
});

describe("listing ranges", () => {
  test.each([
    ["more repeating nextCursor", { nextCursor: "c1", more: [{ cursor: "c1" }] }, [{ next: "c1" }]],
    ["kinds kept as texts", { nextCursor: "c1", kinds: ["note", 3], more: [{ cursor: "c2", kinds: ["folder"] }, { cursor: "" }, { cursor: 5 }] }, [{ next: "c1", kinds: ["note"] }, { next: "c2", kinds: ["folder"] }]],
    ["done", { nextCursor: null }, []],
  ])("%s", (_n, answer, ranges) => {
    expect(rangesOfAnswer(answer)).toEqual(ranges);
  });
  test("covers", () => {
    expect(covers([], "note")).toBe(false);
    expect(covers([{ next: "a" }], "note")).toBe(true);
    expect(covers([{ next: "a", kinds: ["folder"] }], "note")).toBe(false);
  });
});
