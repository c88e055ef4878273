// Shelf devices in two tabs over one IndexedDB database (fake-indexeddb): gestures that race
// another tab, a full device giving way, the booted signal, and the bound on stale tries.
import "fake-indexeddb/auto";
import { forceCloseDatabase, IDBFactory } from "fake-indexeddb";
import { describe, expect, it, vi } from "vitest";

import { noTransport } from "../../../shared/src/engine/device/engine.test-support";
import { DiskStale, type DeviceDisks } from "../../../shared/src/engine/disk/contract";
import { rowKey } from "../../../shared/src/engine/model";
import { testApp } from "../../../shared/src/engine/testApp.test-support";
import { platformChannel, type ChannelFactory } from "./idb/channel";
import { IdbDisks } from "./idb/idbDisks";
import { faultyIdb } from "./idb/idbTestbed.test-support";
import { SHELF_TRIES, ShelfDevice, type ShelfDeviceOptions } from "./shelfDevice";

const NAME = "tg-engine:acc:SHELF";

function tab(disks: DeviceDisks, extra: Partial<ShelfDeviceOptions> = {}): Promise<ShelfDevice> {
  return ShelfDevice.open("SHELF", NAME, { app: testApp, net: noTransport, disks, ...extra });
}

function profile(channel: ChannelFactory | undefined) {
  const base = new IDBFactory();
  return { base, disks: () => new IdbDisks({ factory: base, channel }) };
}

describe("the shelf device", () => {
  it("applies a gesture made over another tab's unheard write once the engine caught up", async () => {
    const p = profile(undefined);
    const a = await tab(p.disks());
    const b = await tab(p.disks());
    await b.gesture(() => b.engine.mutate("create", { id: "n", values: { title: "one" } }), (o) => o.status === "applied");
    // Tab a has not heard: its first try is stale, the next runs over the caught-up view.
    const changed: string[][] = [];
    a.onChange = (keys) => changed.push([...keys]);
    const answer = await a.gesture(() => a.engine.mutate("do", { steps: [{ op: "create", id: "z" }, { op: "read", id: "n" }] }), (o) => o.status === "applied");
    // Read over the caught-up view: the row tab b made is there (over the stale view it was null).
    expect(answer.status === "applied" && answer.annotations?.["read:note:n"]).toHaveProperty("title");
    expect(changed.flat()).toContain(rowKey("note", "n"));
    a.close();
    b.close();
  });

  it("runs a gesture answered unchanged again when another tab wrote meanwhile", async () => {
    const p = profile(undefined);
    const a = await tab(p.disks());
    const b = await tab(p.disks());
    let runs = 0;
    const answer = await a.gesture(async () => {
      runs++;
      if (runs === 1) {
        await b.engine.mutate("create", { id: "m" });
        await a.disk.refresh();
        return "unchanged";
      }
      return "applied";
    }, (o) => o === "applied");
    expect([answer, runs]).toEqual(["applied", 2]);
    a.close();
    b.close();
  });

  it("gives way once on a full device, then lands, without telling the room lost", async () => {
    const base = new IDBFactory();
    const { factory, arm } = faultyIdb(base, (db) => forceCloseDatabase(db as never));
    const room: boolean[] = [];
    let freed = 0;
    const a = await tab(new IdbDisks({ factory, channel: undefined }), {
      onRoom: (r) => room.push(r),
      giveWay: async () => {
        // The second time, freeing room does not help.
        if (++freed === 2) arm("full");
        return 1;
      },
    });
    arm("full");
    const answer = await a.gesture(() => a.engine.mutate("create", { id: "x" }), (o) => o.status === "applied");
    expect(answer.status).toBe("applied");
    expect(freed).toBe(1);
    expect(room).not.toContain(false);
    // Full again after giving way: the error reaches the caller, the room told lost.
    arm("full");
    const second = await a.gesture(() => a.engine.mutate("create", { id: "y" }), (o) => o.status === "applied").catch((e: Error) => e.message);
    expect(second).toBe("device_full");
    expect(room.at(-1)).toBe(false);
    a.close();
  });

  it("tells onBooted exactly once, when another tab's write makes the shelf booted", async () => {
    const p = profile(platformChannel);
    let booted = 0;
    const a = await tab(p.disks(), { onBooted: () => booted++ });
    const b = await tab(p.disks());
    await b.disk.write([{ s: "meta", k: "meta", v: { ...b.engine.meta, booted: true } }, { s: "rows", k: rowKey("note", "r"), v: { kind: "note", id: "r", values: { title: "r" }, mrev: 1, texts: {} } }]);
    await vi.waitFor(() => expect(booted).toBe(1));
    b.disk.settle(b.disk.epoch);
    await b.refresh();
    await b.disk.write([{ s: "rows", k: rowKey("note", "s"), v: { kind: "note", id: "s", values: { title: "s" }, mrev: 2, texts: {} } }]);
    await vi.waitFor(() => expect(a.engine.live.row("note", "s")).toBeDefined());
    expect(booted).toBe(1);
    a.close();
    b.close();
  });

  it("throws after 8 stale tries", async () => {
    const p = profile(undefined);
    const a = await tab(p.disks());
    let runs = 0;
    await expect(
      a.gesture(async () => {
        runs++;
        throw new DiskStale();
      }, () => true),
    ).rejects.toBeInstanceOf(DiskStale);
    expect(runs).toBe(SHELF_TRIES);
    a.close();
  });
});
