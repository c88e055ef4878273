import fc from "fast-check";
import { describe, expect, test } from "vitest";
import { newId } from "../../../shared/src/ids";
import { MemoryDevice } from "../../../shared/src/engine/disk/memory";
import type { Pend } from "../../../shared/src/engine/disk/contract";
import { LocalDoor, syncEngine } from "../../../shared/src/engine/device/sync.test-support";
import { CacheBridge, cacheRowOf, type RefusalKeeper } from "./bridge";
import { ShelfCaches } from "./cache";
import { cacheDeviceOf, caughtUp, deviceLive, devicePending } from "./device.test-support";
import { FAMILIES } from "./types";

const SHELF = "S1";

async function rig(options: { keeper?: RefusalKeeper } = {}) {
  const door = new LocalDoor();
  const disks = new MemoryDevice();
  const { engine } = await syncEngine(door.transport(), disks, "shelf", undefined, newId);
  await engine.pull();
  const caches = new ShelfCaches();
  caches.setCurrentShelf(SHELF);
  const bridge = new CacheBridge(caches, options);
  const device = cacheDeviceOf(engine);
  bridge.attach(SHELF, device);
  await bridge.hydrate(SHELF);
  return { door, disks, engine, caches, bridge, device };
}

const sortedLive = (caches: ShelfCaches, kind: string) => [...caches.live(kind, SHELF)].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));

describe("the bridge keeps a shelf's cache with its device", () => {
  test("a note made here lives in the overlay until it lands, then reads from the acknowledged rows", async () => {
    const { engine, caches, bridge } = await rig();
    await engine.mutate("create", { id: "n1", texts: { body: "Trip\nplans" } });
    await bridge.settle(SHELF);
    expect(caches.row("note", "n1")?.["title"]).toBe("Trip");
    expect(caches.ackedRow("note", "n1")).toBeNull();
    expect(caches.overlaySize()).toBe(1);
    expect(caches.pending().map((p) => p.name)).toEqual(["create"]);
    expect(caches.liveBody("n1")).toBe(true);
    await engine.push();
    await bridge.settle(SHELF);
    expect(caches.ackedRow("note", "n1")?.["title"]).toBe("Trip");
    expect(caches.overlaySize()).toBe(0);
    expect(caches.pending()).toEqual([]);
    expect(caches.liveBody("n1")).toBe(false);
    expect(caches.meta().cursor).toBe(engine.meta.cursor);
  });

  test("a note deleted here and not yet acknowledged reads as absent", async () => {
    const { engine, caches, bridge } = await rig();
    await engine.mutate("create", { id: "n1", texts: { body: "x" } });
    await engine.push();
    await engine.mutate("remove", { id: "n1" });
    await bridge.settle(SHELF);
    expect(caches.ackedRow("note", "n1")).not.toBeNull();
    expect(caches.row("note", "n1")).toBeNull();
    expect(caches.live("note")).toEqual([]);
  });

  test("hydration reads what the device already holds; with no device it fails in words", async () => {
    const { engine, caches, bridge, device } = await rig();
    await engine.mutate("create", { id: "a", texts: { body: "A" } });
    await engine.push();
    await engine.mutate("create", { id: "b", texts: { body: "B" } });
    const fresh = new ShelfCaches();
    fresh.setCurrentShelf(SHELF);
    const second = new CacheBridge(fresh);
    bridge.detach(SHELF);
    second.attach(SHELF, device);
    await second.hydrate(SHELF);
    expect(fresh.hydrated()).toBe(true);
    expect(sortedLive(fresh, "note")).toEqual(await deviceLive(engine, "note"));
    expect(fresh.pending()).toEqual(devicePending(engine));
    expect(caches.hydrated()).toBe(true);
    await expect(second.hydrate("S9")).rejects.toThrow("shelf S9 is not on this device: its rows cannot be read");
  });

  test("a reset while hydration reads applies nothing", async () => {
    const { engine, bridge } = await rig();
    await engine.mutate("create", { id: "a", texts: { body: "A" } });
    const caches = new ShelfCaches();
    caches.setCurrentShelf(SHELF);
    const late = new CacheBridge(caches, {
      queue: async (task) => {
        caches.reset();
        return task();
      },
    });
    bridge.detach(SHELF);
    late.attach(SHELF, cacheDeviceOf(engine));
    const reading = late.hydrate(SHELF);
    caches.reset();
    await reading;
    expect(caches.hydrated()).toBe(false);
    expect(caches.live("note")).toEqual([]);
  });

  test("refreshes wait while a local commit holds the device, then run once", async () => {
    const { engine, caches, bridge, device } = await rig();
    const told: number[] = [];
    caches.subscribeFamily("notes", () => told.push(caches.live("note").length));
    const release = bridge.holdRefreshes(device);
    await engine.mutate("create", { id: "a", texts: { body: "A" } });
    await engine.mutate("create", { id: "b", texts: { body: "B" } });
    await Promise.resolve();
    expect(caches.live("note")).toEqual([]);
    await release();
    await bridge.settle(SHELF);
    expect(told.at(-1)).toBe(2);
    expect(told.includes(1)).toBe(false);
  });

  test("a pending record the engine makes again with the same content is not published again; a changed one is", async () => {
    const { engine, caches, bridge } = await rig();
    const long = "words ".repeat(50_000);
    await engine.mutate("create", { id: "n1", texts: { body: "x" } }, undefined, { local: { acceptedContent: long } });
    await bridge.settle(SHELF);
    const puts: string[][] = [];
    const publish = caches.publish.bind(caches);
    caches.publish = (publication) => {
      puts.push((publication.pending?.put ?? []).map((record) => record.id));
      publish(publication);
    };
    // Every read of the queue answers new objects, as an engine that read its disk again does.
    const pending = engine.pending.bind(engine);
    engine.pending = () => pending().map((p) => structuredClone(p));
    await bridge.refresh(SHELF);
    expect(puts).toEqual([[]]);
    const [p] = pending();
    await engine.setLocal((p as Pend).k, { acceptedContent: long + "more" });
    await bridge.refresh(SHELF);
    expect(puts.flat()).toEqual([(p as Pend).mid]);
    expect(caches.pending()[0]?.["acceptedContent"]).toBe(long + "more");
  });

  test("a detached device's changes reach no cache", async () => {
    const { engine, caches, bridge, device } = await rig();
    bridge.detach(SHELF);
    await engine.mutate("create", { id: "a", texts: { body: "A" } });
    await bridge.settle();
    expect(caches.live("note")).toEqual([]);
    expect(typeof device.onChange).toBe("function");
  });
});

describe("kept refusals and the keeper", () => {
  async function refusedRig(keeper?: RefusalKeeper) {
    const r = await rig(keeper === undefined ? {} : { keeper });
    // A move into a folder that does not exist is refused at the door and kept by the device.
    await r.engine.mutate("create", { id: "n1", texts: { body: "x" } });
    await r.engine.push();
    await r.engine.mutate("move", { id: "n1", folder: "nowhere" });
    await r.engine.push();
    return r;
  }

  test("the default keeper keeps nothing, so a refusal is offered again", async () => {
    const offered: string[][] = [];
    const { engine, bridge } = await refusedRig(async (_shelf, refused) => {
      offered.push(refused.map((p: Pend) => p.mid));
      return [];
    });
    await bridge.settle(SHELF);
    const refused = engine.refused().map((p) => p.mid);
    expect(refused).toHaveLength(1);
    await bridge.refresh(SHELF);
    await bridge.settle(SHELF);
    expect(offered.filter((mids) => mids.includes(refused[0] as string)).length).toBeGreaterThanOrEqual(2);
  });

  test("a refusal the keeper kept is not offered again", async () => {
    const offered: string[] = [];
    const { engine, bridge } = await refusedRig(async (_shelf, refused) => {
      offered.push(...refused.map((p: Pend) => p.mid));
      return refused.map((p: Pend) => p.mid);
    });
    await bridge.settle(SHELF);
    await bridge.refresh(SHELF);
    await bridge.settle(SHELF);
    expect(offered).toEqual(engine.refused().map((p) => p.mid));
  });
});

type Op = { t: "create"; id: string } | { t: "set"; id: string; v: number } | { t: "remove"; id: string } | { t: "push" } | { t: "other"; id: string; v: number };

const ids = fc.constantFrom("a", "b", "c", "__proto__");
const ops: fc.Arbitrary<Op[]> = fc.array(
  fc.oneof(
    fc.record({ t: fc.constant("create" as const), id: ids }),
    fc.record({ t: fc.constant("set" as const), id: ids, v: fc.integer({ min: 0, max: 3 }) }),
    fc.record({ t: fc.constant("remove" as const), id: ids }),
    fc.constant<Op>({ t: "push" }),
    fc.record({ t: fc.constant("other" as const), id: ids, v: fc.integer({ min: 0, max: 3 }) }),
  ),
  { maxLength: 14 },
);

describe("after changes settle, every reader equals the device", () => {
  test("changes, acknowledgements, deletes and another page's writes", async () => {
    await fc.assert(
      fc.asyncProperty(ops, async (list) => {
        const { disks, engine, caches, bridge, door, device } = await rig();
        // Another page of the same profile: its own engine over the same database.
        const other = (await syncEngine(door.transport(), disks, "shelf", undefined, newId)).engine;
        const told = new Map<string, number>();
        for (const family of FAMILIES) caches.subscribeFamily(family, () => told.set(family, (told.get(family) ?? 0) + 1));
        for (const op of list) {
          if (op.t !== "push" && op.t !== "other") await caughtUp(engine);
          if (op.t === "create") await engine.mutate("create", { id: op.id, texts: { body: op.id + "\nbody" } });
          else if (op.t === "set") await engine.mutate("set", { id: op.id, values: { v: op.v } });
          else if (op.t === "remove") await engine.mutate("remove", { id: op.id });
          else if (op.t === "push") {
            await caughtUp(engine);
            await engine.push();
          }
          else {
            // The other page catches up with this one's writes first, as its shelf device would.
            await caughtUp(other);
            await other.mutate("set", { id: op.id, values: { w: op.v } });
            // This page takes in the other page's write as its shelf device does on the disk's signal.
            await device.external();
          }
        }
        await bridge.settle(SHELF);
        expect(sortedLive(caches, "note")).toEqual(await deviceLive(engine, "note"));
        expect(caches.pending()).toEqual(devicePending(engine));
        for (const id of ["a", "b", "c", "__proto__"]) {
          const acked = engine.ackedRow("note", id);
          expect(caches.ackedRow("note", id)).toEqual(acked === undefined ? null : cacheRowOf(acked, engine.app.kinds));
        }
        expect(caches.meta().cursor).toBe(engine.meta.cursor);
        expect(caches.meta().order).toBe(engine.meta.nextK);
        // A cache filled whole from the device now reads the same as the one kept by refreshes.
        const fresh = new ShelfCaches();
        fresh.setCurrentShelf(SHELF);
        const second = new CacheBridge(fresh);
        second.attach(SHELF, cacheDeviceOf(engine));
        await second.hydrate(SHELF);
        expect(sortedLive(fresh, "note")).toEqual(sortedLive(caches, "note"));
        expect(fresh.pending()).toEqual(caches.pending());
        for (const id of ["a", "b", "c", "__proto__"]) {
          expect([fresh.row("note", id), fresh.ackedRow("note", id), fresh.liveBody(id)]).toEqual([caches.row("note", id), caches.ackedRow("note", id), caches.liveBody(id)]);
        }
      }),
      {
        numRuns: 40,
        // A removal that lands changes the acknowledged row but not what the device shows.
        examples: [
          [
            [
              { t: "create", id: "__proto__" },
              { t: "push" },
              { t: "remove", id: "__proto__" },
              { t: "push" },
            ],
          ],
        ],
      },
    );
  });
});
