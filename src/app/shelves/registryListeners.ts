// What the page hears from its device registries (the device person's and each signed-in
// account's): a shelf drained (nothing owed any more), removed from this device, or gone (the
// service no longer serves it). Each registry is watched once; its owner's own hooks keep
// working, since the watch chains onto them. The page's listeners are set when the device
// services start; the version-history cache, once it is up, sets its hooks here too.
//
// Page thread only.

import type { DeviceRegistry } from "../../lib/engine/registry/registry";
import type { CacheBridge, ShelfCaches } from "../../lib/shelfCache";

/// One shelf of one person's registry ("device-person" for the device's own shelves).
export interface RegistryShelf {
  readonly person: string;
  readonly shelfId: string;
}

export interface RegistryListener {
  /// The shelf owed changes and owes none now.
  drained?(shelf: RegistryShelf): void;
  /// The shelf's copy was closed for good and taken off this device here.
  removed?(shelf: RegistryShelf): void;
  /// The service no longer serves the shelf to this person.
  gone?(shelf: RegistryShelf): void;
}

/// What the version-history cache does when a shelf goes: a gone shelf's versions may still be
/// read (inspect), a removed one's are let go (discard). Nothing until the cache sets them.
export interface VersionCacheHooks {
  inspect(shelf: RegistryShelf): void;
  discard(shelf: RegistryShelf): void;
}

const NO_VERSION_HOOKS: VersionCacheHooks = { inspect: () => undefined, discard: () => undefined };

export class RegistryListeners {
  private readonly listeners = new Set<RegistryListener>();
  private readonly watched = new WeakSet<DeviceRegistry>();
  private versions: VersionCacheHooks = NO_VERSION_HOOKS;

  constructor(private readonly log: (...parts: unknown[]) => void = () => undefined) {}

  /// Hears every watched registry; answers how to stop.
  listen(listener: RegistryListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  setVersionCacheHooks(hooks: VersionCacheHooks | undefined): void {
    this.versions = hooks ?? NO_VERSION_HOOKS;
  }

  /// Watches a registry for as long as it lives (an ended registry tells nothing more).
  watch(person: string, registry: DeviceRegistry): void {
    if (this.watched.has(registry)) return;
    this.watched.add(registry);
    const owing = new Set<string>();
    const status = registry.onStatus;
    registry.onStatus = (shelfId, told) => {
      status?.(shelfId, told);
      if (told.owed > 0) owing.add(shelfId);
      else if (owing.delete(shelfId)) this.tell("drained", { person, shelfId });
    };
    const closed = registry.onClosed;
    registry.onClosed = (shelfId) => {
      closed?.(shelfId);
      owing.delete(shelfId);
      this.hook("discard", { person, shelfId });
      this.tell("removed", { person, shelfId });
    };
    const gone = registry.onGone;
    registry.onGone = (shelfId) => {
      gone?.(shelfId);
      this.hook("inspect", { person, shelfId });
      this.tell("gone", { person, shelfId });
    };
  }

  private hook(which: keyof VersionCacheHooks, shelf: RegistryShelf): void {
    try {
      this.versions[which](shelf);
    } catch (error) {
      this.log("[shelf] the version-history cache's " + which + " hook failed", error);
    }
  }

  private tell(which: keyof RegistryListener, shelf: RegistryShelf): void {
    for (const listener of [...this.listeners]) {
      try {
        listener[which]?.(shelf);
      } catch (error) {
        this.log("[shelf] a listener of " + which + " shelves failed", error);
      }
    }
  }
}

/// The page's listener of removed shelves: a shelf's rows are gone from the device with its
/// copy, so its cache lets them go and no screen reads them any more.
export function cacheForgetsRemoved(bridge: CacheBridge, caches: ShelfCaches): RegistryListener {
  return {
    removed: ({ shelfId }) => {
      bridge.detach(shelfId);
      caches.forget(shelfId);
    },
  };
}
