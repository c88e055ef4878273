import { describe, expect, it } from "vitest";
import type { Pend } from "../disk/contract";
import { MemoryDevice } from "../disk/memory";
import { rowKey } from "../model";
import { Batch } from "./batch";
import { CHANGES_TOLD_MAX } from "./types";
import { ackedNote, ackRows, engineOn } from "./engine.test-support";

const pend = (k: number, name = "set"): Pend => ({ k, mid: `d.${k}`, name, args: {}, state: "unsent", at: 0 });

describe("the write batch", () => {
  it("writes each key once, as the batch leaves it, in the order of its last write", async () => {
    const disk = await new MemoryDevice().open("s", { apps: ["marks"] });
    disk.writeNow([{ s: "pend", k: 1, v: pend(1) }]);
    const b = new Batch(disk);
    b.put("meta", "meta", 1);
    b.put("pend", 2, pend(2));
    b.del("pend", 1);
    b.put("meta", "meta", 2);
    b.del("pend", 2);
    b.del("pend", 9);
    b.app([{ store: "marks", key: "m", value: true }]);
    // Deleting a key the disk never held (put and taken out in the batch, or never there) writes nothing.
    expect(b.final()).toEqual([
      { s: "pend", k: 1, del: true },
      { s: "meta", k: "meta", v: 2 },
      { s: "app:marks", k: "m", v: true },
    ]);
    expect(b.get("meta", "meta")).toBe(2);
    expect(b.movesQueue()).toBe(true);
    expect(() => b.app([{ store: "other", key: 1, value: 1 }])).toThrow("engine disk: no app store other");
    expect(() => b.put("nope", 1, 1)).toThrow("engine disk: no store nope");
  });

  it("a savepoint drops what came after it and brings back what stood under it", async () => {
    const disk = await new MemoryDevice().open("s");
    disk.writeNow([{ s: "pend", k: 1, v: pend(1) }]);
    const b = new Batch(disk);
    b.put("pend", 3, pend(3));
    const point = b.savepoint();
    b.put("pend", 3, pend(3, "later"));
    b.del("pend", 1);
    b.put("pend", 2, pend(2));
    expect(b.pend([pend(1)]).map((p) => [p.k, p.name])).toEqual([
      [2, "set"],
      [3, "later"],
    ]);
    point.back();
    expect(b.pend([pend(1)]).map((p) => [p.k, p.name])).toEqual([
      [1, "set"],
      [3, "set"],
    ]);
    expect(b.keys("pend").sort()).toEqual([1, 3]);
    expect(b.final()).toEqual([{ s: "pend", k: 3, v: pend(3) }]);
  });

  it("writes over one another after a savepoint still go back to what stood before it, released or nested", async () => {
    const disk = await new MemoryDevice().open("s");
    disk.writeNow([{ s: "meta", k: "m", v: 0 }]);
    const b = new Batch(disk);
    b.put("meta", "m", 1);
    b.put("meta", "m", 2);
    const outer = b.savepoint();
    b.put("meta", "m", 3);
    const inner = b.savepoint();
    b.put("meta", "m", 4);
    b.put("meta", "m", 5);
    inner.back();
    expect(b.get("meta", "m")).toBe(3);
    inner.release();
    b.put("meta", "m", 6);
    b.put("meta", "m", 7);
    b.del("meta", "m");
    expect(b.get("meta", "m")).toBeUndefined();
    outer.back();
    expect(b.get("meta", "m")).toBe(2);
    expect(b.final()).toEqual([{ s: "meta", k: "m", v: 2 }]);
    outer.release();
    b.put("meta", "m", 8);
    const last = b.savepoint();
    b.put("meta", "n", 1);
    last.back();
    expect([b.get("meta", "m"), b.get("meta", "n")]).toEqual([8, undefined]);
    expect(b.final()).toEqual([{ s: "meta", k: "m", v: 8 }]);
  });
});

describe("watching the disk", () => {
  it("a map cleared under the engine makes the view be worked out whole, which still shows the queue", async () => {
    const device = new MemoryDevice();
    const t = await engineOn(device);
    ackRows(t.disk, [ackedNote("a", "one")]);
    await t.engine.mutate("create", { id: "x", values: { folder: "f1" } });
    // Another writer's whole read of the maps: the engine cannot tell its rows apart.
    (t.disk.mem.rows as Map<string, unknown>).clear();
    expect(t.engine.whole).toBe(true);
    t.disk.writeNow([]);
    await t.engine.setFacts(t.engine.facts);
    expect(t.engine.whole).toBe(false);
    expect((await t.engine.row("note", "x"))?.values.folder).toBe("f1");
    expect(t.engine.ackedRow("note", "x")).toBeUndefined();
    expect(await t.engine.row("note", "a")).toBeUndefined();
    expect(rowKey("note", "x")).toBe("note\0x");
  });

  it(`past ${CHANGES_TOLD_MAX.toLocaleString("en")} rows told apart, what was told is dropped and the view is worked out whole`, async () => {
    const device = new MemoryDevice();
    const t = await engineOn(device);
    const rows = t.disk.mem.rows as Map<string, unknown>;
    const { row } = ackedNote("a", "one");
    // As a whole read of another writer's rows lays them into RAM.
    for (let i = 0; i < CHANGES_TOLD_MAX; i++) rows.set(rowKey("note", `r${i}`), { ...row, id: `r${i}` });
    expect(t.engine.whole).toBe(false);
    expect(t.engine.movedRows.size).toBe(CHANGES_TOLD_MAX);
    rows.set(rowKey("note", "one more"), { ...row, id: "one more" });
    expect(t.engine.whole).toBe(true);
    expect(t.engine.movedRows.size).toBe(0);
    await t.engine.setFacts(t.engine.facts);
    expect((await t.engine.rows("note")).length).toBe(CHANGES_TOLD_MAX + 1);
  });
});
