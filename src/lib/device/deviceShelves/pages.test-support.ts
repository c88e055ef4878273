// Pages of one profile in one test process: a shared IndexedDB (fake-indexeddb), the process's
// BroadcastChannel, and Web Locks in process (exclusive, first come first served), with ports
// that record what the list asked of the rest of the page.

import { IDBFactory } from "fake-indexeddb";
import { DeviceShelves } from "./list";
import type { ChannelLike, DeviceShelvesPorts, FirstNoteAnswer, LocksLike } from "./ports";

/// Exclusive locks by name, granted in the order asked, as the platform's Web Locks are.
export class InProcessLocks implements LocksLike {
  private readonly tails = new Map<string, Promise<unknown>>();
  readonly held = new Set<string>();

  request<T>(name: string, callback: () => Promise<T>): Promise<T> {
    const before = this.tails.get(name) ?? Promise.resolve();
    const run = before.then(async () => {
      this.held.add(name);
      try {
        return await callback();
      } finally {
        this.held.delete(name);
      }
    });
    const tail = run.catch(() => undefined);
    this.tails.set(name, tail);
    void tail.then(() => {
      if (this.tails.get(name) === tail) this.tails.delete(name);
    });
    return run;
  }

  /// Holds the lock until the answer is called.
  async hold(name: string): Promise<() => void> {
    let release: () => void = () => undefined;
    const released = new Promise<void>((resolve) => (release = resolve));
    let taken: () => void = () => undefined;
    const isTaken = new Promise<void>((resolve) => (taken = resolve));
    void this.request(name, async () => {
      taken();
      await released;
    });
    await isTaken;
    return release;
  }
}

export interface Profile {
  idb: IDBFactory;
  locks: InProcessLocks;
  /// Shelves whose offline store exists.
  stores: Set<string>;
  /// Notes written as the device person, by shelf.
  notes: Map<string, { name: string; args: Record<string, unknown> }[]>;
  channels: ChannelLike[];
  counter: number;
}

export function newProfile(): Profile {
  return { idb: new IDBFactory(), locks: new InProcessLocks(), stores: new Set(), notes: new Map(), channels: [], counter: 0 };
}

export interface PageFaults {
  makeStore?: (shelfId: string) => Promise<void> | void;
  clearStoredFiles?: (shelfId: string) => Promise<void> | void;
  removeShelf?: (shelfId: string) => boolean;
  firstNote?: FirstNoteAnswer;
}

export interface TestPage {
  shelves: DeviceShelves;
  logged: unknown[][];
  removed: { shelfId: string; reason: string }[];
  lastShelf: { id: string | null };
}

/// A page of the profile with its own list; `faults` stand in for failing neighbours.
export function openPage(profile: Profile, faults: PageFaults = {}): TestPage {
  const logged: unknown[][] = [];
  const removed: { shelfId: string; reason: string }[] = [];
  const lastShelf = { id: null as string | null };
  const next = (prefix: string) => prefix + String(++profile.counter).padStart(12, "0");
  const ports: DeviceShelvesPorts = {
    idb: profile.idb,
    locks: profile.locks,
    channel: (name) => {
      const channel = new BroadcastChannel(name) as unknown as ChannelLike;
      profile.channels.push(channel);
      return channel;
    },
    newShelfId: () => next("A"),
    newRunId: () => next("R"),
    newNoteId: () => next("N"),
    now: () => 1_700_000_000_000 + profile.counter,
    clearStoredFiles: async (shelfId) => {
      await faults.clearStoredFiles?.(shelfId);
    },
    makeStore: async (shelfId) => {
      await faults.makeStore?.(shelfId);
      profile.stores.add(shelfId);
    },
    removeShelf: async (shelfId, reason, unlist) => {
      if (faults.removeShelf?.(shelfId) === false) return false;
      profile.stores.delete(shelfId);
      removed.push({ shelfId, reason });
      await unlist();
      return true;
    },
    openDevicePersonMarks: () => undefined,
    writeAsDevicePerson: async (shelfId, name, args) => {
      if (faults.firstNote?.status === "refused") return faults.firstNote;
      const list = profile.notes.get(shelfId) ?? [];
      list.push({ name, args });
      profile.notes.set(shelfId, list);
      return { status: "applied" };
    },
    drained: async () => undefined,
    lastShelfId: () => lastShelf.id,
    log: (...parts) => logged.push(parts),
  };
  return { shelves: new DeviceShelves(ports), logged, removed, lastShelf };
}

/// Closes every page's channels, so the process may end.
export function closeProfile(profile: Profile, pages: readonly TestPage[]): void {
  for (const page of pages) page.shelves.close();
  for (const channel of profile.channels) channel.close();
}
