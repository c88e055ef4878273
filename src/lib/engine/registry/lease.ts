// Where the platform has no Web Locks, exclusive locks are leases of the registry's own: a record
// {holder, until} per lock name in the IndexedDB database "tesselgrove-wire-lease", taken in one
// read-write transaction when free, expired, or held by a holder that does not answer a probe on
// the "tesselgrove-lease" channel within 500 ms; renewed every 3 s for 10 s; given back when the
// callback settles (and said so on the channel, so a waiting tab asks at once).
//
// Shared requests (the removal lock's opening side) run at once: a lease orders writers only.
//
// Single-threaded: the page's event loop.

import { platformChannel, post, type ChannelFactory, type ChannelLike } from "../idb/channel";
import { ended, openForWriting, req, type IdbFactory } from "../idb/idb";
import { systemClock, type Clock } from "../leader";
import { abortError, type LockOptions, type Locks } from "./locks";

export const LEASE_DB = "tesselgrove-wire-lease";
export const LEASE_STORE = "lease";
export const LEASE_CHANNEL = "tesselgrove-lease";
export const LEASE_MS = 10_000;
export const RENEW_MS = 3_000;
export const PROBE_MS = 500;

interface Lease {
  holder: string;
  until: number;
}

export interface LeaseOptions {
  factory?: IdbFactory;
  channel?: ChannelFactory | undefined;
  clock?: Clock;
}

const isAborted = (signal: AbortSignal | undefined): boolean => signal?.aborted === true;

export class LeaseLocks implements Locks {
  readonly me = Date.now().toString(36) + "-" + Math.random().toString(36).slice(2, 10);
  private readonly clock: Clock;
  private readonly channel: ChannelLike | undefined;
  private readonly held = new Set<string>();
  private readonly heard = new Set<(data: unknown) => void>();
  private closed = false;

  constructor(private readonly options: LeaseOptions = {}) {
    this.clock = options.clock ?? systemClock;
    this.channel = ("channel" in options ? options.channel : platformChannel)?.(LEASE_CHANNEL);
    if (this.channel !== undefined) this.channel.onmessage = (event) => this.hear(event.data);
  }

  private get factory(): IdbFactory {
    const f = this.options.factory ?? (globalThis as { indexedDB?: IdbFactory }).indexedDB;
    if (f === undefined) throw new Error("device registry: this platform has neither Web Locks nor IndexedDB");
    return f;
  }

  private hear(data: unknown): void {
    if (typeof data !== "object" || data === null) return;
    const m = data as { probe?: unknown; holder?: unknown };
    if (typeof m.probe === "string" && m.holder === this.me && this.held.has(m.probe)) post(this.channel, { alive: m.probe, holder: this.me });
    for (const fn of [...this.heard]) fn(data);
  }

  /** Takes the lease when free, expired, ours, or (with `steal`) held by `steal`. Answers the holder seen when not taken. */
  private async take(name: string, steal?: string): Promise<Lease | undefined> {
    const db = await openForWriting(this.factory, LEASE_DB, [LEASE_STORE]);
    try {
      const tx = db.transaction([LEASE_STORE], "readwrite");
      const end = ended(tx);
      const store = tx.objectStore(LEASE_STORE);
      const now = this.clock.now();
      const lease = (await req(store.get(name))) as Lease | undefined;
      let seen: Lease | undefined;
      if (lease === undefined || lease.until <= now || lease.holder === this.me || lease.holder === steal) store.put({ holder: this.me, until: now + LEASE_MS }, name);
      else seen = lease;
      if (!(await end).ok) throw new Error("device registry: the wire lease could not be written");
      return seen;
    } finally {
      db.close();
    }
  }

  private async give(name: string): Promise<void> {
    try {
      const db = await openForWriting(this.factory, LEASE_DB, [LEASE_STORE]);
      try {
        const tx = db.transaction([LEASE_STORE], "readwrite");
        const end = ended(tx);
        const store = tx.objectStore(LEASE_STORE);
        const lease = (await req(store.get(name))) as Lease | undefined;
        if (lease?.holder === this.me) store.delete(name);
        await end;
      } finally {
        db.close();
      }
    } catch {
      // An expired lease frees itself.
    }
    post(this.channel, { released: name });
  }

  /** Waits for a message on the channel or `ms`, whichever comes first. */
  private wait(ms: number, signal?: AbortSignal, until?: (data: unknown) => boolean): Promise<boolean> {
    return new Promise((resolve) => {
      const finish = (answer: boolean): void => {
        this.clock.clearTimeout(timer);
        this.heard.delete(check);
        signal?.removeEventListener("abort", aborted);
        resolve(answer);
      };
      const check = (data: unknown): void => {
        if (until === undefined || until(data)) finish(true);
      };
      const aborted = (): void => finish(false);
      const timer = this.clock.setTimeout(() => finish(false), ms);
      this.heard.add(check);
      signal?.addEventListener("abort", aborted, { once: true });
    });
  }

  async request<T>(name: string, options: LockOptions, callback: (lock: unknown) => Promise<T> | T): Promise<T> {
    if (options.mode === "shared") return callback({ name, mode: "shared" });
    const signal = options.signal;
    for (;;) {
      if (signal?.aborted === true || this.closed) throw abortError(signal);
      const seen = await this.take(name);
      if (seen === undefined) break;
      // Held elsewhere: a holder that does not answer within 500 ms is gone.
      post(this.channel, { probe: name, holder: seen.holder });
      const alive = await this.wait(PROBE_MS, signal, (d) => typeof d === "object" && d !== null && (d as { alive?: unknown }).alive === name);
      if (!alive && !isAborted(signal) && (await this.take(name, seen.holder)) === undefined) break;
      await this.wait(RENEW_MS, signal, (d) => typeof d === "object" && d !== null && (d as { released?: unknown }).released === name);
    }
    this.held.add(name);
    let renewing = true;
    // A lease is ours until it runs out unrenewed or another holder took it (a probe we could not
    // answer in time): `holds` lets work done under it check before each step that must be alone.
    let until = this.clock.now() + LEASE_MS;
    let lost = false;
    const renew = (): void => {
      if (!renewing) return;
      const asked = this.clock.now();
      void this.take(name).then(
        (seen) => {
          if (seen !== undefined) lost = true;
          else until = Math.max(until, asked + LEASE_MS);
        },
        () => undefined,
      );
      timer = this.clock.setTimeout(renew, RENEW_MS);
    };
    let timer = this.clock.setTimeout(renew, RENEW_MS);
    const holds = (): boolean => !lost && !this.closed && this.clock.now() < until;
    try {
      return await callback({ name, mode: "exclusive", holds });
    } finally {
      renewing = false;
      this.clock.clearTimeout(timer);
      this.held.delete(name);
      await this.give(name);
    }
  }

  close(): void {
    this.closed = true;
    this.channel?.close();
  }
}
