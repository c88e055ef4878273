// The Web Locks double the registry's Node tests run on: it must keep the platform's rules, or
// the tests of one leader per shelf would prove nothing.
import { describe, expect, it } from "vitest";

import { LocksProfile } from "./locks.test-support";

const gate = () => {
  let open: () => void = () => undefined;
  const shut = new Promise<void>((r) => (open = r));
  return { shut, open };
};

describe("the Web Locks double", () => {
  it("grants an exclusive lock to one tab at a time, first come first served, released when the callback settles", async () => {
    const profile = new LocksProfile();
    const [a, b, c] = [profile.tab(), profile.tab(), profile.tab()];
    const order: string[] = [];
    const g = gate();
    const first = a.request("w", {}, async () => {
      order.push("a");
      await g.shut;
    });
    const second = b.request("w", {}, () => void order.push("b"));
    const third = c.request("w", {}, () => {
      order.push("c");
      throw new Error("c failed");
    });
    await Promise.resolve();
    expect(order).toEqual(["a"]);
    g.open();
    await first;
    await second;
    await expect(third).rejects.toThrow("c failed");
    expect(order).toEqual(["a", "b", "c"]);
    expect(profile.holders("w")).toEqual([]);
  });

  it("lets shared holders in together, and an exclusive one waits for all of them", async () => {
    const profile = new LocksProfile();
    const [a, b, c] = [profile.tab(), profile.tab(), profile.tab()];
    const g = gate();
    const readers = [a.request("r", { mode: "shared" }, () => g.shut), b.request("r", { mode: "shared" }, () => g.shut)];
    let wrote = false;
    const writer = c.request("r", { mode: "exclusive" }, () => void (wrote = true));
    await Promise.resolve();
    expect(profile.holders("r")).toHaveLength(2);
    expect(wrote).toBe(false);
    g.open();
    await Promise.all([...readers, writer]);
    expect(wrote).toBe(true);
  });

  it("rejects an aborted wait with AbortError and never runs it", async () => {
    const profile = new LocksProfile();
    const [a, b] = [profile.tab(), profile.tab()];
    const g = gate();
    const held = a.request("w", {}, () => g.shut);
    const controller = new AbortController();
    let ran = false;
    const waiting = b.request("w", { signal: controller.signal }, () => void (ran = true));
    controller.abort();
    await expect(waiting).rejects.toMatchObject({ name: "AbortError" });
    g.open();
    await held;
    expect(ran).toBe(false);
    await expect(b.request("w", { signal: controller.signal }, () => undefined)).rejects.toMatchObject({ name: "AbortError" });
  });

  it("frees every lock of a tab that ends, and the next tab in the queue takes it", async () => {
    const profile = new LocksProfile();
    const [a, b] = [profile.tab(), profile.tab()];
    void a.request("w", {}, () => new Promise(() => undefined));
    const waitsForever = a.request("x", { mode: "shared" }, () => new Promise(() => undefined));
    void waitsForever;
    let took = false;
    const next = b.request("w", {}, () => void (took = true));
    a.end();
    await next;
    expect(took).toBe(true);
    expect(profile.holders("x")).toEqual([]);
    await expect(a.request("w", {}, () => undefined)).rejects.toMatchObject({ name: "AbortError" });
  });
});
