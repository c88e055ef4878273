// The open shelves the local commit writes to: the device the shelf cache's bridge bound to each
// shelf, and the cache's rows as they stood before a run (the bridge holds refreshes while it runs).
//
// Single-threaded: the page's event loop.

import type { DeviceEngine } from "../../../shared/src/engine/device";
import { shelfCacheBridge, shelfCaches, type CacheDevice, type CacheRow } from "../shelfCache";

/** The name the page gives a save of a note's body. */
export const NOTE_EDIT = "note.edit";

export interface OpenShelf {
  device: CacheDevice;
  engine: DeviceEngine;
}

/** The shelf's open device; the device registry binds the device engine itself. */
export function openShelfOf(shelfId: string): OpenShelf | undefined {
  const device = shelfCacheBridge.deviceOf(shelfId);
  return device === undefined ? undefined : { device, engine: device.engine as DeviceEngine };
}

/** A row as the shelf shows it; undefined when there is none. */
export function cacheRow(shelfId: string, kind: string, id: string): CacheRow | undefined {
  return shelfCaches.row(kind, id, shelfId) ?? undefined;
}

/** The change number of a mutation id (the device id, "." and the number); NaN when it has none. */
export function orderOfMid(mid: string): number {
  const dot = mid.lastIndexOf(".");
  return dot < 0 ? NaN : Number(mid.slice(dot + 1));
}
