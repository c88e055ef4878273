// The local leader of a shelf kept on this device: over the door's commit run in this process
// (the offline door's answers) and over the memory door's log.

import { describe, expect, test } from "vitest";
import { hashText } from "../../../../shared/src/hash";
import { commit, type CommitRequest } from "../../../../shared/src/engine/commit";
import { DOOR_NOW } from "../../../../shared/src/engine/device/sync.test-support";
import { localLed } from "./harness.test-support";
import { WireLetGo } from "./status";

describe("the local leader", () => {
  test("pulls first, then sends after the pause, and owes nothing", async () => {
    const l = await localLed();
    const request = { device: "before", n: 1, mutations: [{ id: "before.1", name: "create", args: { id: "n0", texts: { body: "kept\n" } } }] } as unknown as CommitRequest;
    await commit(l.door.door, l.door.app, request, l.door.actor, hashText("x"), () => DOOR_NOW, {});
    l.leader.start();
    await l.leader.idle();
    expect(await l.engine.text("note", "n0", "body")).toBe("kept\n");
    await l.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    await l.leader.idle();
    expect(l.net.sent.length).toBe(0);
    await l.run(2_500);
    expect(l.net.sent.length).toBe(1);
    expect(l.leader.status()).toEqual({ owed: 0, refused: 0, offline: false, retrying: false, held: false });
    expect(l.door.rows()).toContain("n1");
  });

  test("backs off 0.5, 1, 2, 4, 8 … 30 s without the spread, and waits a minute on hold", async () => {
    const l = await localLed();
    for (let i = 0; i < 8; i++) l.net.script.push(new Error("store closed"));
    l.net.script.push({ status: 401, body: {} });
    l.leader.start();
    await l.leader.idle();
    await l.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    l.leader.kick(true);
    await l.leader.idle();
    const waits: number[] = [];
    for (let i = 0; i < 8; i++) {
      expect(l.leader.status().retrying).toBe(true);
      const [w] = l.clock.waits();
      waits.push(w as number);
      await l.run(w as number);
    }
    expect(waits).toEqual([500, 1_000, 2_000, 4_000, 8_000, 16_000, 30_000, 30_000]);
    expect(l.leader.status()).toMatchObject({ held: true, retrying: false });
    expect(l.clock.waits()).toEqual([60_000]);
    await l.run(60_000);
    expect(l.leader.status()).toMatchObject({ owed: 0, held: false });
  });

  test("a stopped local leader leaves no timer and answers read with WireLetGo", async () => {
    const l = await localLed();
    l.leader.start();
    await l.leader.idle();
    l.net.script.push(new Error("store closed"));
    await l.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    l.leader.kick(true);
    await l.leader.idle();
    expect(l.clock.pending).toBe(1);
    await l.leader.stop();
    expect(l.clock.pending).toBe(0);
    await expect(l.leader.read()).rejects.toBeInstanceOf(WireLetGo);
  });
});
