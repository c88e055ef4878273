// The service leader's push on fake time, over a real engine on a memory disk and a door in this
// process: when changes leave, and what each send result does next.

import { describe, expect, test } from "vitest";
import { hashText } from "../../../../shared/src/hash";
import { commit, type CommitRequest } from "../../../../shared/src/engine/commit";
import { DOOR_NOW, syncEngine, type LocalDoor } from "../../../../shared/src/engine/device/sync.test-support";
import { storageRoomMayHaveCome } from "../../storageRoom";
import { newId } from "../../../../shared/src/ids";
import { MAY_GO_AHEAD } from "../../../../shared/src/engine/device/requests";
import { ledEngine, type Led } from "./harness.test-support";
import { UNWATCHED_MAX_MS, UNWATCHED_PAUSE_MS } from "./sendWait";
import { WireLetGo } from "./status";

/** A change whose arguments go up beside the request, as uploads. */
const BIG = { steps: [{ op: "create", id: "n1" }, { op: "annotate", values: { big: "x".repeat(200_000) } }] };

const commits = (led: Led): number => led.net.sent.length;

/** Another device's changes landed at the door. */
async function otherDevice(door: LocalDoor, mutations: { name: string; args: Record<string, unknown> }[], n = 1): Promise<void> {
  const request = { device: "other", n, mutations: mutations.map((m, i) => ({ id: `other.${n}.${i}`, name: m.name, args: m.args })) } as unknown as CommitRequest;
  await commit(door.door, door.app, request, door.actor, hashText(JSON.stringify(request)), () => DOOR_NOW, {});
}

/** A door that answers "storage_full" to any request holding a change that may not go ahead. */
function fillStorage(led: Led, used = 1_000, limit = 1_000): { lift(): void } {
  let full = true;
  const under = led.net.commit;
  led.net.commit = async (body) => {
    const request = JSON.parse(body) as { mutations: { name: string }[] };
    if (full && request.mutations.some((m) => !MAY_GO_AHEAD.has(m.name))) return { status: 409, body: { code: "storage_full", detail: { used, limit, landed: 0 }, used, limit, landed: 0 } };
    return under(body);
  };
  return { lift: () => void (full = false) };
}

/** A leader holding an edit past the account's storage limit. */
async function heldEdit(): Promise<{ led: Led; storage: { lift(): void } }> {
  const led = await ledEngine();
  await led.engine.mutate("create", { id: "n2", texts: { body: "b\n" } });
  led.leader.kick(true);
  await led.leader.idle();
  const storage = fillStorage(led);
  await led.engine.mutate("set", { id: "n2", values: { color: "red" } });
  led.leader.kick(true);
  await led.leader.idle();
  expect(led.leader.status().storageFull).not.toBeNull();
  return { led, storage };
}

describe("when changes leave", () => {
  test("with nobody watching, a change waits for 2.5 s of quiet", async () => {
    const led = await ledEngine();
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    await led.leader.idle();
    await led.run(UNWATCHED_PAUSE_MS - 1);
    expect(commits(led)).toBe(0);
    await led.run(1);
    expect(commits(led)).toBe(1);
    expect(led.leader.status()).toMatchObject({ owed: 0, retrying: false, held: false, syncedAt: led.clock.now() });
  });

  test("typing on sends after 90 s at the latest", async () => {
    const led = await ledEngine();
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    for (let s = 1; s < 100 && commits(led) === 0; s++) {
      led.leader.edited(led.clock.now());
      await led.run(1_000);
    }
    expect(led.clock.now() - 1_800_000_000_000).toBe(UNWATCHED_MAX_MS);
    expect(commits(led)).toBe(1);
  });

  test("a watcher makes the wait 0", async () => {
    const led = await ledEngine();
    led.engine.watchers = 1;
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    await led.leader.idle();
    expect(commits(led)).toBe(1);
  });

  test("an urgent kick sends at once", async () => {
    const led = await ledEngine();
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    led.leader.kick(true);
    await led.leader.idle();
    expect(commits(led)).toBe(1);
  });
});

describe("send results", () => {
  test('"done" and "rebuilt" loop on until nothing is owed', async () => {
    const led = await ledEngine();
    led.net.script.push({ status: 409, body: { code: "out_of_order", detail: { last: 0 } } });
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    led.leader.kick(true);
    await led.leader.idle();
    expect(commits(led)).toBe(2);
    expect(led.leader.status()).toMatchObject({ owed: 0, retrying: false });
    expect(led.clock.pending).toBe(0);
  });

  test('"wait" shows uploadsWaiting only while its request is out', async () => {
    const led = await ledEngine();
    led.net.uploads.push({ wait: 30, code: "upload_budget" });
    await led.engine.mutate("do", BIG);
    led.leader.kick(true);
    await led.leader.idle();
    const until = led.clock.now() + 30_000;
    expect(commits(led)).toBe(0);
    expect(led.leader.status().uploadsWaiting).toEqual({ until });
    expect(led.leader.status().retrying).toBe(false);
    await led.run(29_999);
    expect(commits(led)).toBe(0);
    await led.run(1);
    expect(commits(led)).toBe(1);
    expect(led.leader.status()).toMatchObject({ owed: 0, uploadsWaiting: null });
  });

  test('"wait" is dropped once the request it held is taken apart', async () => {
    const led = await ledEngine();
    led.net.uploads.push({ wait: 30, code: "upload_budget" }, "too_big");
    await led.engine.mutate("do", BIG);
    led.leader.kick(true);
    await led.leader.idle();
    expect(led.leader.status().uploadsWaiting).not.toBeNull();
    await led.run(30_000);
    // Too big alone: kept refused, and nothing is out to wait for.
    expect(led.leader.status()).toMatchObject({ uploadsWaiting: null, refused: 1, owed: 0 });
  });

  test('"full" on deletes and edits sends the deletes at once and holds the edits 15 minutes', async () => {
    const led = await ledEngine();
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    await led.engine.mutate("create", { id: "n2", texts: { body: "b\n" } });
    led.leader.kick(true);
    await led.leader.idle();
    const storage = fillStorage(led, 900, 1_000);
    await led.engine.mutate("set", { id: "n2", values: { color: "red" } });
    await led.engine.mutate("bulk.delete", { id: "n1" });
    led.leader.kick(true);
    await led.leader.idle();
    const log = led.door.door.log.map((e) => e.mutation.name);
    expect(log).toContain("bulk.delete");
    expect(log).not.toContain("set");
    expect(led.leader.status()).toMatchObject({ owed: 1, storageFull: { used: 900, limit: 1_000 }, retrying: false });
    expect(led.clock.waits()).toEqual([15 * 60_000]);
    // More edits while held do not knock on the door.
    const knocks = commits(led);
    await led.engine.mutate("set", { id: "n2", values: { color: "blue" } });
    led.leader.kick(true);
    await led.leader.idle();
    expect(commits(led)).toBe(knocks);
    storage.lift();
    await led.run(15 * 60_000 - 1);
    expect(commits(led)).toBe(knocks);
    await led.run(1);
    expect(led.leader.status()).toMatchObject({ owed: 0, storageFull: null });
  });

  test("a hold past the storage limit ends early when another device's delete lands", async () => {
    const { led, storage } = await heldEdit();
    await otherDevice(led.door, [{ name: "create", args: { id: "n9" } }]);
    storage.lift();
    await led.leader.read();
    await led.leader.idle();
    // Another device's edit makes no room: still held.
    expect(led.leader.status().owed).toBe(1);
    await otherDevice(led.door, [{ name: "bulk.delete", args: { id: "n9" } }], 2);
    await led.leader.read();
    await led.leader.idle();
    expect(led.leader.status()).toMatchObject({ owed: 0, storageFull: null });
  });

  test('"hold" waits 60 s', async () => {
    const led = await ledEngine();
    led.net.script.push({ status: 401, body: {} });
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    led.leader.kick(true);
    await led.leader.idle();
    expect(led.leader.status()).toMatchObject({ held: true, owed: 1 });
    await led.run(59_999);
    expect(commits(led)).toBe(1);
    await led.run(1);
    expect(commits(led)).toBe(2);
    expect(led.leader.status()).toMatchObject({ held: false, owed: 0 });
  });

  test.each([
    ["the least spread", 0],
    ["the most spread", 0.999_999],
  ])("five failures wait between half of and all of 0.5, 1, 2, 4 and 8 s (%s)", async (_name, r) => {
    const led = await ledEngine({ random: () => r });
    for (let i = 0; i < 5; i++) led.net.script.push(new Error("network down"));
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    led.leader.kick(true);
    await led.leader.idle();
    for (const base of [500, 1_000, 2_000, 4_000, 8_000]) {
      expect(led.leader.status().retrying).toBe(true);
      const [wait] = led.clock.waits();
      expect(wait).toBeGreaterThanOrEqual(base / 2);
      expect(wait).toBeLessThanOrEqual(base);
      await led.run(wait as number);
    }
    expect(commits(led)).toBe(6);
    expect(led.leader.status()).toMatchObject({ owed: 0, retrying: false });
  });

  test("one run sends at most 1,000 requests, then yields to the event loop", async () => {
    const led = await ledEngine();
    for (let i = 0; i < 1_001; i++) led.net.script.push({ status: 409, body: { code: "out_of_order", detail: { last: 0 } } });
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    led.leader.kick(true);
    await led.leader.idle();
    expect(commits(led)).toBe(1_000);
    expect(led.clock.waits()).toEqual([0]);
    await led.run(0);
    expect(commits(led)).toBe(1_002);
    expect(led.leader.status().owed).toBe(0);
  });

  test("WireLetGo does not back off", async () => {
    const led = await ledEngine({ ports: { holds: () => false }, start: false });
    led.leader.start();
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    led.leader.kick(true);
    await led.leader.idle();
    expect(commits(led)).toBe(0);
    expect(led.leader.status().retrying).toBe(false);
    expect(led.clock.pending).toBe(0);
    await expect(led.leader.read()).rejects.toBeInstanceOf(WireLetGo);
  });

  test("a request answered without a fate for a change shows as failed", async () => {
    const led = await ledEngine();
    led.net.script.push({ status: 200, body: { n: 1, entries: [] } });
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    led.leader.kick(true);
    await led.leader.idle();
    expect(led.leader.status().fault).toMatchObject({ n: 1 });
  });
});

describe("news from other devices", () => {
  test("another device's words on a text with an unsent change send it at once", async () => {
    const led = await ledEngine();
    await led.leader.read();
    await led.engine.mutate("create", { id: "n1", texts: { body: "one\ntwo\n" } });
    led.leader.kick(true);
    await led.leader.idle();
    const other = await syncEngine(led.door.transport(), undefined, "shelf", undefined, newId);
    await other.engine.pull();
    await other.engine.saveText("note", "n1", "body", "ONE\ntwo\n");
    expect(await other.engine.push()).toBe("done");
    await led.engine.saveText("note", "n1", "body", "one\ntwo\nthree\n");
    await led.leader.idle();
    const before = commits(led);
    await led.leader.read();
    await led.leader.idle();
    expect(commits(led)).toBe(before + 1);
    await led.leader.read();
    expect(await led.engine.text("note", "n1", "body")).toBe("ONE\ntwo\nthree\n");
  });

  test("room said to have come by another leader ends the hold at once", async () => {
    const { led, storage } = await heldEdit();
    storage.lift();
    storageRoomMayHaveCome();
    await led.leader.idle();
    expect(led.leader.status()).toMatchObject({ owed: 0, storageFull: null });
  });
});

describe("the status", () => {
  test("is told only when it changed", async () => {
    const led = await ledEngine();
    const told = led.statuses.length;
    led.leader.tell();
    led.leader.kick(false);
    await led.leader.idle();
    expect(led.statuses.length).toBe(told);
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    await led.leader.idle();
    expect(led.statuses.at(-1)).toMatchObject({ owed: 1 });
  });

  test("stop() leaves no timer and gives the engine's hooks back; a stopped leader does nothing", async () => {
    const led = await ledEngine();
    led.net.script.push(new Error("network down"));
    await led.engine.mutate("create", { id: "n1", texts: { body: "a\n" } });
    led.leader.kick(true);
    await led.leader.idle();
    expect(led.clock.pending).toBeGreaterThan(0);
    await led.leader.stop();
    expect(led.clock.pending).toBe(0);
    expect(led.engine.onWork).toBeUndefined();
    expect(led.engine.onEditing).toBeUndefined();
    led.leader.kick(true);
    await led.leader.idle();
    expect(commits(led)).toBe(1);
    await expect(led.leader.read()).rejects.toBeInstanceOf(WireLetGo);
  });

  test("a leader stopped before it started leaves the engine's hooks as they were", async () => {
    const led = await ledEngine({ start: false });
    const owner = (): void => undefined;
    led.engine.onWork = owner;
    await led.leader.stop();
    expect(led.engine.onWork).toBe(owner);
  });
});
