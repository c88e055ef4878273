// Device engines for the shelf cache's tests: an engine wrapped as the device the cache binds
// to (its change callback and queue watchers), and the readers the cache must agree with.

import type { DeviceEngine } from "../../../shared/src/engine/device/index";
import type { CacheDevice } from "./bridge";
import { cacheRowOf } from "./bridge";
import { pendingRecordsOf } from "./pending";
import type { CacheRow, PendingRecord } from "./types";

export interface TestCacheDevice extends CacheDevice {
  readonly engine: DeviceEngine;
  /// Another page wrote: take it in and tell the queue's watchers, as the shelf device does.
  external(): Promise<void>;
}

/// The engine as a shelf device: its changes go to whoever set `onChange`, its queue moves to
/// every watcher.
export function cacheDeviceOf(engine: DeviceEngine): TestCacheDevice {
  const watchers = new Set<() => void>();
  const device: TestCacheDevice = {
    engine,
    onChange: undefined,
    external: async () => {
      await caughtUp(engine);
      for (const watcher of [...watchers]) watcher();
    },
    watchQueue: (listener) => {
      watchers.add(listener);
      return () => watchers.delete(listener);
    },
  };
  engine.onChange = (keys) => device.onChange?.(keys);
  engine.onQueue = () => {
    for (const watcher of [...watchers]) watcher();
  };
  return device;
}

/// What the device shows of a kind, as cache rows sorted by id, tombstones left out.
export async function deviceLive(engine: DeviceEngine, kind: string): Promise<CacheRow[]> {
  const rows = (await engine.rows(kind)).map((row) => cacheRowOf(row, engine.app.kinds)).filter((row) => row.deleted !== true);
  return rows.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export function devicePending(engine: DeviceEngine): PendingRecord[] {
  return pendingRecordsOf(engine.pending());
}

/// Takes in what other pages wrote to the engine's disk, as the page's shelf device does: read
/// the disk again, work the view out over it, and settle at the epoch that was read.
export async function caughtUp(engine: DeviceEngine): Promise<void> {
  const disk = engine.disk as unknown as { refresh(): Promise<void>; settled: boolean; epoch: number; settle(epoch: number): void };
  await disk.refresh();
  for (let round = 0; round < 8 && !disk.settled; round++) {
    const epoch = disk.epoch;
    await engine.setFacts(undefined);
    disk.settle(epoch);
  }
}
