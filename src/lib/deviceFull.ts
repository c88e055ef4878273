// The device-full signal: which places of the device ran out of room ("replica": the engine
// disks, "files": stored file bytes, "shelves": the device's shelf list, "leases": the wire
// lease), kept as a JSON list under one local-storage key so every window sees it, and heard
// again when another window changes it.
//
// Single-threaded: the page's event loop. Where there is no local storage (the helper host) the
// state lives in memory; nothing throws.

import { DeviceFullError, isQuotaError } from "../../shared/src/engine/disk/contract";

export const DEVICE_FULL_KEY = "tessellated-grove:deviceFull";

export type DevicePlace = "replica" | "files" | "shelves" | "leases";
const PLACES: readonly DevicePlace[] = ["replica", "files", "shelves", "leases"];

/** What ran out: "changes" when any place but the lease is full, "coordination" when only the lease is. */
export type DeviceFullKind = "changes" | "coordination";

interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

interface StorageScope {
  storage(): StorageLike | undefined;
  /** Calls back when another window changed the key; answers how to stop. */
  watch(fn: () => void): () => void;
}

function pageScope(): StorageScope {
  const g = globalThis as unknown as { localStorage?: StorageLike; addEventListener?(t: string, f: (e: { key?: string | null }) => void): void; removeEventListener?(t: string, f: (e: { key?: string | null }) => void): void };
  return {
    storage: () => {
      try {
        return g.localStorage;
      } catch {
        return undefined;
      }
    },
    watch: (fn) => {
      if (typeof g.addEventListener !== "function") return () => undefined;
      const on = (e: { key?: string | null }): void => {
        if (e.key === DEVICE_FULL_KEY || e.key === null) fn();
      };
      g.addEventListener("storage", on);
      return () => g.removeEventListener?.("storage", on);
    },
  };
}

function parsePlaces(text: string | null): Set<DevicePlace> {
  const out = new Set<DevicePlace>();
  if (text === null) return out;
  let list: unknown;
  try {
    list = JSON.parse(text);
  } catch {
    return out;
  }
  if (!Array.isArray(list)) return out;
  for (const p of list) if (typeof p === "string" && (PLACES as readonly string[]).includes(p)) out.add(p as DevicePlace);
  return out;
}

/** The signal over one storage scope (the page's by default). */
export class DeviceFullSignal {
  private places: Set<DevicePlace> | undefined;
  private readonly listeners = new Set<() => void>();
  private unwatch: (() => void) | undefined;

  constructor(private readonly scope: StorageScope = pageScope()) {}

  private read(): Set<DevicePlace> {
    if (this.places !== undefined) return this.places;
    let text: string | null = null;
    try {
      text = this.scope.storage()?.getItem(DEVICE_FULL_KEY) ?? null;
    } catch {
      text = null;
    }
    this.places = parsePlaces(text);
    return this.places;
  }

  private write(next: Set<DevicePlace>): void {
    this.places = next;
    try {
      const storage = this.scope.storage();
      if (next.size === 0) storage?.removeItem(DEVICE_FULL_KEY);
      else storage?.setItem(DEVICE_FULL_KEY, JSON.stringify(PLACES.filter((p) => next.has(p))));
    } catch {
      // Local storage itself full or refused: this window still knows.
    }
    this.tellAll();
  }

  private tellAll(): void {
    for (const l of [...this.listeners]) {
      try {
        l();
      } catch {
        // A listener's failure is its own.
      }
    }
  }

  markFull(place: DevicePlace = "replica"): void {
    const now = this.read();
    if (now.has(place)) return;
    this.write(new Set([...now, place]));
  }

  /** A place has room again: acts only when it is marked (read first when not yet read). */
  markRoom(place: DevicePlace = "replica"): void {
    const now = this.read();
    if (!now.has(place)) return;
    const next = new Set(now);
    next.delete(place);
    this.write(next);
  }

  isFull(): boolean {
    return this.read().size > 0;
  }

  kind(): DeviceFullKind | null {
    const now = this.read();
    if ([...now].some((p) => p !== "leases")) return "changes";
    return now.has("leases") ? "coordination" : null;
  }

  /** A quota error marks the place full and comes back as `DeviceFullError`; others as they are. */
  asDeviceFull(error: unknown, place: DevicePlace = "replica"): unknown {
    if (!isQuotaError(error)) return error;
    this.markFull(place);
    return error instanceof DeviceFullError ? error : new DeviceFullError(error);
  }

  /** Hears changes, this window's and other windows'; answers how to stop. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    this.unwatch ??= this.scope.watch(() => {
      this.places = undefined;
      this.read();
      this.tellAll();
    });
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0) {
        this.unwatch?.();
        this.unwatch = undefined;
      }
    };
  }
}

const signal = new DeviceFullSignal();

export const markDeviceFull = (place: DevicePlace = "replica"): void => signal.markFull(place);
export const markDeviceRoom = (place: DevicePlace = "replica"): void => signal.markRoom(place);
export const isDeviceFull = (): boolean => signal.isFull();
export const deviceFullKind = (): DeviceFullKind | null => signal.kind();
export const asDeviceFull = (error: unknown, place: DevicePlace = "replica"): unknown => signal.asDeviceFull(error, place);
export const subscribeDeviceFull = (listener: () => void): (() => void) => signal.subscribe(listener);
