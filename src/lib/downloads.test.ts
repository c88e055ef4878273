import { describe, expect, test } from "vitest";
import { FakeClock } from "./engine/leader/fakeClock.test-support";
import { DownloadActivity, DownloadScheduler, DOWNLOADS_EXPIRE_MS, DOWNLOADS_HEARTBEAT_MS } from "./downloads";
import { TabBroadcast, type ChannelLike } from "./tabBroadcast";

const tick = (): Promise<void> => new Promise((r) => setImmediate(r));

describe("DownloadScheduler", () => {
  test("six downloads asked at once: five start; the sixth when one releases", async () => {
    const s = new DownloadScheduler();
    const started: number[] = [];
    const releases: (() => void)[] = [];
    for (let i = 0; i < 6; i++)
      void s.acquire().then((release) => {
        started.push(i);
        releases.push(release);
      });
    await tick();
    expect(started).toEqual([0, 1, 2, 3, 4]);
    releases[0]?.();
    releases[0]?.();
    await tick();
    expect(started).toEqual([0, 1, 2, 3, 4, 5]);
    expect(s.active).toBe(5);
  });

  test("background downloads wait while a foreground load is pending, and at most four run at once", async () => {
    const s = new DownloadScheduler();
    const end = s.prioritizeForeground();
    const started: string[] = [];
    for (let i = 0; i < 6; i++) void s.acquire(0, undefined, true).then(() => started.push("bg" + String(i)));
    void s.acquire(0).then(() => started.push("fg"));
    await tick();
    expect(started).toEqual(["fg"]);
    end();
    end();
    await tick();
    expect(started).toEqual(["fg", "bg0", "bg1", "bg2", "bg3"]);
    expect(s.backgroundActive).toBe(4);
  });

  test("higher priority first, ties in arrival order", async () => {
    const s = new DownloadScheduler(1);
    const first = await s.acquire();
    const order: string[] = [];
    void s.acquire(0).then((r) => (order.push("low"), r()));
    void s.acquire(5).then((r) => (order.push("high"), r()));
    void s.acquire(5).then((r) => (order.push("high2"), r()));
    first();
    for (let i = 0; i < 5; i++) await tick();
    expect(order).toEqual(["high", "high2", "low"]);
  });

  test('a download aborted in the queue fails "Download cancelled" and never starts', async () => {
    const s = new DownloadScheduler(1);
    const first = await s.acquire();
    const abort = new AbortController();
    let started = false;
    const waiting = s.acquire(0, abort.signal).then(() => (started = true));
    abort.abort();
    await expect(waiting).rejects.toMatchObject({ name: "AbortError", message: "Download cancelled" });
    first();
    await tick();
    expect(started).toBe(false);
    expect(s.waiting).toBe(0);
    const own = new Error("the person closed the file");
    await expect(s.acquire(0, AbortSignal.abort(own))).rejects.toBe(own);
  });
});

/** BroadcastChannels of one profile, delivering to every other channel of the same name. */
class Hub {
  private readonly channels: { name: string; ch: ChannelLike }[] = [];
  open = (name: string): ChannelLike => {
    const ch: ChannelLike = {
      onmessage: null,
      postMessage: (data) => {
        for (const o of this.channels) if (o.name === name && o.ch !== ch) o.ch.onmessage?.({ data: structuredClone(data) });
      },
      close: () => undefined,
    };
    this.channels.push({ name, ch });
    return ch;
  };
}

function windowOn(hub: Hub, clock: FakeClock, person: { id: string | null; gen: number }) {
  const bus = new TabBroadcast(hub.open, () => person.id);
  let hide = (): void => undefined;
  let show = (): void => undefined;
  const activity = new DownloadActivity(() => ({
    bus,
    clock,
    account: { generation: () => person.gen, subscribe: () => () => undefined },
    page: (h, s) => {
      hide = h;
      show = s;
      return () => undefined;
    },
  }));
  return { bus, activity, hide: () => hide(), show: () => show() };
}

describe("download activity across windows", () => {
  test("another window's downloads are seen; its page hide announces an empty list", () => {
    const hub = new Hub();
    const clock = new FakeClock();
    const person = { id: "u1", gen: 1 };
    const a = windowOn(hub, clock, person);
    const b = windowOn(hub, clock, person);
    b.activity.begin("S2")();
    let told = 0;
    b.activity.subscribe(() => told++);
    const end = a.activity.begin("S1");
    expect(a.activity.shelves()).toEqual(["S1"]);
    expect(b.activity.shelves()).toEqual(["S1"]);
    expect(told).toBe(1);
    a.hide();
    expect(b.activity.shelves()).toEqual([]);
    a.show();
    expect(b.activity.shelves()).toEqual(["S1"]);
    end();
    expect(b.activity.shelves()).toEqual([]);
  });

  test("a window that vanishes without a word is forgotten after 90 s", async () => {
    const hub = new Hub();
    const clock = new FakeClock();
    const person = { id: "u1", gen: 1 };
    const a = windowOn(hub, clock, person);
    const b = windowOn(hub, clock, person);
    b.activity.begin("S0")();
    a.activity.begin("S1");
    a.activity.dispose();
    let told = 0;
    b.activity.subscribe(() => told++);
    await clock.advance(DOWNLOADS_EXPIRE_MS - DOWNLOADS_HEARTBEAT_MS);
    expect(b.activity.shelves()).toEqual(["S1"]);
    await clock.advance(DOWNLOADS_HEARTBEAT_MS);
    expect(b.activity.shelves()).toEqual([]);
    expect(told).toBe(1);
    expect(clock.pending).toBe(0);
  });

  test("another person's windows, stale revisions and this window's own messages are not heard", () => {
    const hub = new Hub();
    const clock = new FakeClock();
    const a = windowOn(hub, clock, { id: "u1", gen: 1 });
    const other = windowOn(hub, clock, { id: "u2", gen: 1 });
    const b = windowOn(hub, clock, { id: "u1", gen: 1 });
    b.activity.begin("B")();
    other.activity.begin("X");
    expect(b.activity.shelves()).toEqual([]);
    a.bus.publish({ type: "downloads", sender: "t1", revision: 5, shelves: ["S5"] });
    a.bus.publish({ type: "downloads", sender: "t1", revision: 4, shelves: ["S4"] });
    a.bus.publish({ type: "downloads", sender: "__proto__", revision: 1, shelves: ["P"] });
    expect(b.activity.shelves()).toEqual(["P", "S5"]);
    let heard = 0;
    b.bus.subscribe(() => heard++);
    b.bus.publish({ type: "downloads-query" });
    expect(heard).toBe(0);
  });

  test("a change of account forgets every count and announcement", () => {
    const hub = new Hub();
    const clock = new FakeClock();
    const person = { id: "u1", gen: 1 };
    const a = windowOn(hub, clock, person);
    const end = a.activity.begin("S1");
    person.gen = 2;
    end();
    const again = a.activity.begin("S2");
    expect(a.activity.shelves()).toEqual(["S2"]);
    again();
    expect(a.activity.shelves()).toEqual([]);
  });
});

describe("where there is no broadcast channel, document or local storage (the helper host)", () => {
  test("downloads are counted in memory and nothing throws", () => {
    const bus = new TabBroadcast(() => undefined, () => null);
    const activity = new DownloadActivity(() => ({ bus, clock: new FakeClock(), account: { generation: () => 0, subscribe: () => () => undefined }, page: () => () => undefined }));
    const end = activity.begin("S1");
    expect(activity.shelves()).toEqual(["S1"]);
    expect(activity.running("S1")).toBe(1);
    end();
    expect(activity.shelves()).toEqual([]);
    bus.publish({ type: "x" });
    bus.close();
  });
});
