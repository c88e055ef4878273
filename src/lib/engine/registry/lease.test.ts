import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";

import { FakeClock } from "../leader/fakeClock.test-support";
import { LEASE_MS, LeaseLocks, PROBE_MS, RENEW_MS } from "./lease";

type Held = { holds: () => boolean };
const tick = () => new Promise<void>((resolve) => setTimeout(resolve, 5));

async function until(what: () => boolean): Promise<void> {
  for (let i = 0; i < 400 && !what(); i++) await tick();
  expect(what()).toBe(true);
}

describe("the lease that stands in for Web Locks", () => {
  it("holds while it is ours; a holder that never answers its probe loses it to the next taker, and knows at its next renewal", async () => {
    const factory = new IDBFactory();
    const clock = new FakeClock();
    const a = new LeaseLocks({ factory, channel: undefined, clock });
    const b = new LeaseLocks({ factory, channel: undefined, clock });
    let aLock: Held | undefined;
    let releaseA: () => void = () => undefined;
    const aDone = a.request("commit:s", { mode: "exclusive" }, (lock) => {
      aLock = lock as Held;
      return new Promise<void>((resolve) => (releaseA = resolve));
    });
    await until(() => aLock !== undefined);
    expect(aLock?.holds()).toBe(true);

    let bRan = false;
    const bDone = b.request("commit:s", { mode: "exclusive" }, () => {
      bRan = true;
    });
    // B probes A on a channel nobody hears, waits out the probe, and takes the lease from A.
    await until(() => clock.waits().includes(PROBE_MS));
    await clock.advance(PROBE_MS, tick);
    await until(() => bRan);
    await bDone;
    expect(aLock?.holds()).toBe(true);
    // A learns it at its next renewal, which finds another holder's record.
    const c = new LeaseLocks({ factory, channel: undefined, clock });
    let cLock: Held | undefined;
    let releaseC: () => void = () => undefined;
    const cDone = c.request("commit:s", { mode: "exclusive" }, (lock) => {
      cLock = lock as Held;
      return new Promise<void>((resolve) => (releaseC = resolve));
    });
    await until(() => cLock !== undefined);
    await clock.advance(RENEW_MS, tick);
    await until(() => aLock?.holds() === false);
    expect(cLock?.holds()).toBe(true);
    releaseA();
    await aDone;
    releaseC();
    await cDone;
  });

  it("a lease not renewed in time no longer holds, and a closed lock holds nothing", async () => {
    const factory = new IDBFactory();
    const clock = new FakeClock();
    const a = new LeaseLocks({ factory, channel: undefined, clock });
    let lock: Held | undefined;
    let release: () => void = () => undefined;
    const done = a.request("commit:s", { mode: "exclusive" }, (l) => {
      lock = l as Held;
      return new Promise<void>((resolve) => (release = resolve));
    });
    await until(() => lock !== undefined);
    // The clock jumps past the lease without the renewal timer having run (a page frozen in the background).
    clock.t += LEASE_MS;
    expect(lock?.holds()).toBe(false);
    a.close();
    expect(lock?.holds()).toBe(false);
    release();
    await done;
  });
});
