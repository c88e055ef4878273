// The device's own shelves put together: the list of them and the engines that hold their
// notes (the device person's offline registry over the shelves' offline stores), wired to each
// other. The page builds it over the platform's IndexedDB, locks and channels; tests build it
// over fake ones, several pages to one profile.
//
// Page thread only.

import { isPersonShelf } from "../../../shared/src/marks/marks";
import { marksApp } from "../../../shared/src/marksApp/app";
import { notesApp } from "../../../shared/src/notesApp/app";
import { DeviceShelves } from "../../lib/device/deviceShelves/list";
import type { ChannelLike, LocksLike } from "../../lib/device/deviceShelves/ports";
import { DEVICE_PERSON, NOT_AVAILABLE } from "../../lib/device/deviceShelves/types";
import { HandedStores, offlineRegistry, type OfflineRegistryOptions } from "../../lib/engine/offline";
import type { CacheBridge } from "../../lib/shelfCache";
import { DeviceEngines } from "./deviceEngines";
import { personShelfOf } from "./personMarks";

export interface DeviceSideOptions {
  /// The page's IndexedDB; undefined where it has none (then no device shelves).
  readonly idb: IDBFactory | undefined;
  /// The list's locks (exclusive by name).
  readonly locks: LocksLike;
  readonly channel?: (name: string) => ChannelLike | undefined;
  /// What the registry takes besides the person, app and stores (tests: disks, locks, channel, presence).
  readonly registry?: Omit<OfflineRegistryOptions, "person" | "app" | "stores" | "listed" | "handed">;
  readonly bridge: CacheBridge;
  readonly newShelfId: () => string;
  readonly lastShelfId: () => string | null;
  readonly now?: () => number;
  readonly log?: (...parts: unknown[]) => void;
}

export interface DeviceSide {
  readonly list: DeviceShelves;
  /// Undefined where the page has no IndexedDB.
  readonly engines: DeviceEngines | undefined;
}

export function deviceSide(options: DeviceSideOptions): DeviceSide {
  const { idb } = options;
  const handed = new HandedStores();
  // The registry serves only shelves the database holds as device shelves whose store exists:
  // read from the database, not this window's copy (another window may have changed it), so a
  // shelf being removed is never opened, nor its store made again.
  const engines =
    idb === undefined
      ? undefined
      : new DeviceEngines({
          registry: offlineRegistry({
            // A shelf kept on this device has no service to send bytes to: a file's bytes are
            // here (taken into the stored files) before its record is made, so they count as
            // landed. Without it every file record was refused "no_bytes".
            facts: { blobLanded: () => true },
            ...options.registry,
            person: DEVICE_PERSON,
            // The device person's own shelf runs the marks app; every other shelf the notes.
            app: (shelf) => (isPersonShelf(shelf) ? marksApp : notesApp),
            stores: idb,
            handed,
            listed: (shelf) => (isPersonShelf(shelf) ? shelf === personShelfOf(DEVICE_PERSON) : list.isDeviceShelfNow(shelf).catch(() => false)),
          }),
          stores: idb,
          handed,
          kinds: notesApp.kinds,
          bridge: options.bridge,
        });
  engines?.registry.start();
  const list: DeviceShelves = new DeviceShelves({
    idb,
    locks: options.locks,
    ...(options.channel === undefined ? {} : { channel: options.channel }),
    newShelfId: options.newShelfId,
    newRunId: options.newShelfId,
    newNoteId: () => engines?.newNoteId() ?? "",
    now: options.now ?? (() => Date.now()),
    // The page's stored files hold no rows of device shelves yet: nothing to clear.
    clearStoredFiles: async () => undefined,
    makeStore: async (shelfId) => {
      if (engines === undefined) throw new Error(NOT_AVAILABLE);
      await engines.makeStore(shelfId);
    },
    removeShelf: (shelfId, reason, unlist) => (engines === undefined ? Promise.resolve(false) : engines.remove(shelfId, reason, unlist)),
    openDevicePersonMarks: () => engines?.openPersonMarks(),
    writeAsDevicePerson: (shelfId, name, args) => (engines === undefined ? Promise.resolve({ status: "refused", reason: "no_device" }) : engines.write(shelfId, name, args)),
    drained: (shelfId, ms) => engines?.drained(shelfId, ms) ?? Promise.resolve(),
    lastShelfId: options.lastShelfId,
    ...(options.log === undefined ? {} : { log: options.log }),
  });
  return { list, engines };
}
