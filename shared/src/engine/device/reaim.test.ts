// Re-aiming: a gesture pressed while this device's own earlier change was out names the row at
// the revision it saw; once the drain has passed that change, the guard is moved on to where the
// change left the row, unless another device moved the row between.

import { describe, expect, test } from "vitest";
import type { Out } from "../disk/contract";
import type { Entry } from "../model";
import type { DeviceEngine } from "./device";
import { newId } from "../../ids";
import { LocalDoor, syncEngine } from "./sync.test-support";

/** A shelf with note n acked at seq 1; the engine's change setting x is out, a guarded gesture pressed after it. */
async function guardedBehindOwnChange(): Promise<{ door: LocalDoor; engine: DeviceEngine; out: Out; other: DeviceEngine }> {
  const door = new LocalDoor();
  const { engine } = await syncEngine(door.transport(), undefined, "shelf", undefined, newId);
  const { engine: other } = await syncEngine(door.transport(), undefined, "shelf", undefined, newId);
  await engine.pull();
  await engine.mutate("create", { id: "n", values: {} });
  expect(await engine.push()).toBe("done");
  await other.pull();
  expect(engine.ackedRow("note", "n")?.mrev).toBe(1);
  await engine.mutate("set", { id: "n", values: { x: 1 } });
  const out = (await engine.build()) as Out;
  expect((await engine.mutate("guarded", { guard: { id: "n", rev: 1 }, values: { y: 2 } })).status).toBe("applied");
  return { door, engine, out, other };
}

const guardOf = (engine: DeviceEngine): unknown => engine.pending().find((p) => p.name === "guarded")?.args.guard;

describe("reaimAfter", () => {
  test("a guard at the rev this device's own change moved the row from is re-aimed at that change's seq, and the gesture lands", async () => {
    const { door, engine, out } = await guardedBehindOwnChange();
    const work: boolean[] = [];
    engine.onWork = (urgent) => work.push(urgent);
    expect(await engine.send(out)).toBe("done");
    expect(guardOf(engine)).toEqual({ id: "n", rev: 2 });
    // The leader hears that a re-aimed change waits.
    expect(work).toContain(false);
    expect(await engine.push()).toBe("done");
    expect(engine.refused()).toEqual([]);
    expect(door.door.source.rows.get("note\0n")?.values).toMatchObject({ x: 1, y: 2 });
  });

  test("a move of another device between is not carried across: the guard keeps its rev and the door refuses it", async () => {
    const { door, engine, out, other } = await guardedBehindOwnChange();
    // The other device moves the row first; this device's change lands after it, merged.
    await other.mutate("set", { id: "n", values: { z: 3 } });
    expect(await other.push()).toBe("done");
    expect(await engine.send(out)).toBe("done");
    // The answer's entry waits behind the other device's; the pull drains both in seq order.
    await engine.pull();
    expect(guardOf(engine)).toEqual({ id: "n", rev: 1 });
    expect(await engine.push()).toBe("done");
    expect(engine.refused().map((p) => [p.name, p.reason])).toEqual([["guarded", "guard_moved"]]);
    expect(door.door.source.rows.get("note\0n")?.values.y).toBeUndefined();
  });

  test("the guard is re-aimed when the own entry arrives by a pull rather than the answer", async () => {
    const { engine, out, door } = await guardedBehindOwnChange();
    // The answer is lost after the door landed the change; the log brings the entry.
    const lost = { ...door.transport(), commit: async (body: string) => (await door.transport().commit(body), Promise.reject(new Error("lost"))) };
    (engine as unknown as { net: unknown }).net = lost;
    expect(await engine.send(out)).toBe("retry");
    (engine as unknown as { net: unknown }).net = door.transport();
    await engine.pull();
    const entries: Entry[] = door.door.after(0);
    expect(entries.map((e) => e.mutation.name)).toEqual(["create", "set"]);
    expect(await engine.push()).toBe("done");
    expect(engine.refused()).toEqual([]);
    expect(door.door.source.rows.get("note\0n")?.values).toMatchObject({ x: 1, y: 2 });
  });
});
