import { describe, expect, it } from "vitest";
import type { Meta, Pend } from "../disk/contract";
import { DeviceEngine } from "./device";
import { ackedNote, ackRows, engineOn, idsOf, MemoryDevice, noTransport } from "./engine.test-support";
import { testApp } from "../testApp.test-support";

describe("boot, steps and listeners", () => {
  it("booting an empty disk writes meta with cursor 0, nextK 1, nextN 1, booted false and a new device id; booting again keeps it", async () => {
    const device = new MemoryDevice();
    const { engine } = await engineOn(device);
    const meta = engine.meta;
    expect(meta).toMatchObject({ nextN: 1, nextK: 1, cursor: 0, booted: false });
    expect(meta.device).toMatch(/^[0-9A-HJKMNP-TV-Z]{26}$/);
    await engine.mutate("create", { id: "a", texts: { body: "x" } });
    const again = await engineOn(device);
    expect(again.engine.meta).toEqual({ ...meta, nextK: 2 } satisfies Meta);
    expect((await again.engine.row("note", "a"))?.values.title).toBe("x");
  });

  it("run keeps steps one at a time, in the order asked, whatever each ended in", async () => {
    const { engine } = await engineOn(new MemoryDevice());
    const seen: string[] = [];
    const slow = engine.run(async () => {
      await new Promise((r) => setTimeout(r, 1));
      seen.push("a");
      throw new Error("a fails");
    });
    const next = engine.run(() => seen.push("b"));
    await expect(slow).rejects.toThrow("a fails");
    await next;
    expect(seen).toEqual(["a", "b"]);
  });

  it("a listener that throws breaks neither the answer nor onQueue; its error surfaces later", async () => {
    const { engine, surfaced } = await engineOn(new MemoryDevice());
    let queued = 0;
    engine.onChange = () => {
      throw new Error("listener fault");
    };
    engine.onQueue = () => {
      queued++;
    };
    const out = await engine.mutate("create", { id: "a" });
    expect(out.status).toBe("applied");
    expect(queued).toBe(1);
    expect(surfaced).toEqual([new Error("listener fault")]);
  });

  it("the default surface throws a listener's error again in a later microtask", async () => {
    const device = new MemoryDevice();
    const disk = await device.open("s");
    const engine = await DeviceEngine.boot(disk, testApp, noTransport, { now: () => device.now(), newId: idsOf(device) });
    const caught: unknown[] = [];
    const queue = globalThis.queueMicrotask;
    globalThis.queueMicrotask = (fn) => queue(() => {
      try {
        fn();
      } catch (e) {
        caught.push(e);
      }
    });
    try {
      engine.onQueue = () => {
        throw new Error("later");
      };
      await engine.mutate("create", { id: "a" });
      await Promise.resolve();
    } finally {
      globalThis.queueMicrotask = queue;
    }
    expect(caught).toEqual([new Error("later")]);
  });

  it("reads answer the view with the saved words; queue queries answer from RAM", async () => {
    const device = new MemoryDevice();
    const { engine, disk } = await engineOn(device);
    ackRows(disk, [ackedNote("a", "acked words")]);
    await engine.setFacts(engine.facts);
    await engine.saveText("note", "a", "body", "typed", { sitting: "s1" });
    expect(await engine.text("note", "a", "body")).toBe("typed");
    expect(engine.pending().map((p: Pend) => p.text?.mine)).toEqual(["typed"]);
    expect(engine.owed()).toHaveLength(1);
    expect(engine.oldestUnsent()).toBe(device.now());
    expect(await engine.ackedText("note", "a", "body")).toBe("acked words");
    expect(engine.showingOwnWords("note", "body", ["a", "b"])).toEqual(["a"]);
  });

  it("readHistory without a history on the transport is refused", async () => {
    const { engine } = await engineOn(new MemoryDevice());
    await expect(engine.readHistory("note", "a")).rejects.toThrow("engine: this shelf's transport serves no history");
    expect(engine.mutations()).toContain("create");
  });

  it("seeWatchers wakes the sender when the shelf goes from no watcher to some", async () => {
    const { engine } = await engineOn(new MemoryDevice());
    const work: boolean[] = [];
    engine.onWork = (urgent) => work.push(urgent);
    engine.seeWatchers({ w: 0 });
    engine.seeWatchers({ w: 2 });
    engine.seeWatchers({ w: 3 });
    expect(work).toEqual([false]);
    expect(engine.watchers).toBe(3);
  });

  it("setActor reruns the queue: a change the new role no longer allows still shows, with beyond set", async () => {
    const { engine } = await engineOn(new MemoryDevice());
    await engine.setActor({ uid: "u1", role: "owner" });
    await engine.mutate("create", { id: "a", values: { n: 1 } });
    await engine.setActor({ uid: "u1", role: "reader" });
    expect((await engine.row("note", "a"))?.values.n).toBe(1);
    expect([...(await engine.beyond()).values()]).toEqual(["denied"]);
  });

  it("tryChanges runs each change over the ones before it and writes nothing; a throw answers refused threw", async () => {
    const device = new MemoryDevice();
    const { engine, disk } = await engineOn(device);
    ackRows(disk, [ackedNote("a", "one")]);
    await engine.setFacts(engine.facts);
    const tried = await engine.tryChanges([
      { name: "create", args: { id: "b", values: { n: 1 } } },
      { name: "set", args: { id: "b", values: { n: 2 } } },
      { name: "do", args: { steps: [{ op: "throw" }] } },
      { text: { kind: "note", id: "a", field: "body", words: "two" } },
    ]);
    expect(tried[0]).toMatchObject({ after: [{ row: { id: "b", values: { n: 1 } } }] });
    expect(tried[1]).toMatchObject({ after: [{ row: { id: "b", values: { n: 2 } } }] });
    expect(tried[2]).toEqual({ refused: "threw" });
    expect(tried[3]).toMatchObject({ after: [{ texts: { body: "two" } }] });
    expect(engine.pending()).toEqual([]);
    expect(await engine.row("note", "b")).toBeUndefined();
  });
});
