// Where the page hears the shelves' sync statuses: each device registry of the page (the device
// person's, the signed-in account's) added as a source. A registry tells one status callback;
// the source chains onto it so whoever set it before still hears.
//
// The page's event loop.

import type { LeaderStatus } from "../../../lib/engine/leader/status";
import type { DeviceRegistry } from "../../../lib/engine/registry/registry";

export interface SyncSource {
  /// Every shelf's last told status.
  statuses(): ReadonlyMap<string, LeaderStatus>;
  /// Hears each status told; answers how to stop.
  subscribe(listener: () => void): () => void;
  /// Whether the source holds the shelf.
  holds(shelfId: string): boolean;
  /// Syncs the shelf now; throws what the exchange threw.
  syncNow(shelfId: string): Promise<void>;
}

const sources = new Set<SyncSource>();
const listeners = new Set<() => void>();

function tell(): void {
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch {
      // One listener's failure never stops the others.
    }
  }
}

/// Adds a source; answers how to remove it (a registry that ended).
export function addSyncSource(source: SyncSource): () => void {
  sources.add(source);
  const stop = source.subscribe(tell);
  tell();
  return () => {
    stop();
    if (sources.delete(source)) tell();
  };
}

/// Hears any source's status; answers how to stop.
export function subscribeSyncSources(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/// Every status the page hears, by shelf.
export function allStatuses(): Map<string, LeaderStatus> {
  const out = new Map<string, LeaderStatus>();
  for (const source of sources) for (const [shelf, status] of source.statuses()) out.set(shelf, status);
  return out;
}

export function sourceHolding(shelfId: string): SyncSource | undefined {
  for (const source of sources) if (source.holds(shelfId)) return source;
  return undefined;
}

const chained = new WeakMap<DeviceRegistry, Set<() => void>>();

/// A device registry as a source.
export function registrySource(registry: DeviceRegistry): SyncSource {
  let heard = chained.get(registry);
  if (heard === undefined) {
    const set = new Set<() => void>();
    heard = set;
    chained.set(registry, set);
    const before = registry.onStatus;
    registry.onStatus = (shelf, status) => {
      before?.(shelf, status);
      for (const listener of [...set]) listener();
    };
  }
  const set = heard;
  return {
    statuses: () => registry.statuses,
    subscribe: (listener) => {
      set.add(listener);
      return () => set.delete(listener);
    },
    holds: (shelfId) => registry.statuses.has(shelfId) || registry.devices.has(shelfId),
    syncNow: (shelfId) => registry.syncNow(shelfId),
  };
}
