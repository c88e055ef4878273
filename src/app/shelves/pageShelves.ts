// The page's shelves on this device, put together once per page: the device's list of its own
// shelves over the platform's IndexedDB, Web Locks and channel; their engines bound to the shelf
// cache; shelves closed here; and the short memory of shelves found gone. Screens reach it
// through `pageShelves()`; tests build their own with other ports.
//
// Page thread only.

import { getAuthUserId, LAST_SHELF_KEY, subscribeAuthScope } from "../../lib/authScope";
import { DeviceShelves } from "../../lib/device/deviceShelves/list";
import { DEVICE_PERSON } from "../../lib/device/deviceShelves/types";
import type { ChannelLike, LocksLike } from "../../lib/device/deviceShelves/ports";
import { configureMarks } from "../../lib/marks";
import { configureKeeper, installRefusalKeeper } from "../../lib/refusals";
import { shelfCacheBridge, shelfCaches } from "../../lib/shelfCache";
import { registerUnsentProvider } from "../account/unsent";
import { addSyncSource, registrySource } from "../shelf/sync/sources";
import { ShelfDepartures } from "../rescue/departures";
import { AccountEngines, serviceRegistry } from "./accountEngines";
import { ClosedHere } from "./closedHere";
import type { DeviceEngines } from "./deviceEngines";
import { deviceSide } from "./deviceSide";
import { deviceShelfOperations, type DeviceShelfOperations } from "./deviceOps";
import { GoneMemory, type OpenAnswer } from "./frame";
import { bindSnapshotMarks, openPersonMarks } from "./personMarks";
import { openShelf, type AccountSide } from "./openShelf";
import { RegistryListeners } from "./registryListeners";

const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

/// A new shelf id: 64 random bits as 13 characters, the first of 4 bits (0-9, A-F), the other
/// twelve of 5 bits each in the Crockford alphabet.
export function mintShelfId(random: (bytes: Uint8Array) => Uint8Array = (bytes) => crypto.getRandomValues(bytes)): string {
  const bytes = random(new Uint8Array(8));
  let bits = 0n;
  for (const byte of bytes) bits = (bits << 8n) | BigInt(byte);
  let out = "";
  for (let i = 12; i >= 0; i--) {
    const width = i === 12 ? 4n : 5n;
    const shift = BigInt(i * 5);
    out += CROCKFORD[Number((bits >> shift) & ((1n << width) - 1n))];
  }
  return out;
}

/// The page's Web Locks; a page without them runs each lock's task at once (one window).
function platformLocks(): LocksLike {
  const locks = (navigator as Navigator & { locks?: { request(name: string, callback: () => Promise<unknown>): Promise<unknown> } }).locks;
  return {
    request: <T>(name: string, callback: () => Promise<T>): Promise<T> => (locks === undefined ? callback() : (locks.request(name, callback) as Promise<T>)),
  };
}

function platformChannel(name: string): ChannelLike | undefined {
  return typeof BroadcastChannel === "function" ? (new BroadcastChannel(name) as unknown as ChannelLike) : undefined;
}

function local(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

/// The last opened shelf of whoever is signed in ("_" when nobody is).
export function lastShelfKey(): string {
  return LAST_SHELF_KEY + ":" + (getAuthUserId() ?? "_");
}

const NO_ACCOUNT: AccountSide = { sessionEnded: () => false, refreshList: async () => null, markNotHeld: () => undefined };

export interface PageShelves {
  readonly list: DeviceShelves;
  readonly ops: DeviceShelfOperations;
  readonly engines: DeviceEngines | undefined;
  /// The signed-in account's shelves.
  readonly accounts: AccountEngines;
  readonly closed: ClosedHere;
  readonly gone: GoneMemory;
  /// What the page hears from its registries.
  readonly listeners: RegistryListeners;
  /// Opens a shelf for the frame (a device shelf through the device person's registry, else the
  /// signed-in account's); answers as opening a shelf does.
  open(shelfId: string, account?: AccountSide): Promise<OpenAnswer>;
  /// Remembers the shelf as the last opened one.
  chose(shelfId: string): void;
}

let built: PageShelves | undefined;

/// The page's shelves, built on first use; the device's list starts with the device services.
export function pageShelves(): PageShelves {
  built ??= buildPageShelves();
  return built;
}

function buildPageShelves(): PageShelves {
  // Refusals the shelves' devices keep are kept with their words from the first refresh on.
  installRefusalKeeper();
  const idb = typeof indexedDB === "undefined" ? undefined : indexedDB;
  const storage = local();
  const { list, engines } = deviceSide({
    idb,
    locks: platformLocks(),
    channel: platformChannel,
    bridge: shelfCacheBridge,
    newShelfId: () => mintShelfId(),
    lastShelfId: () => storage?.getItem(lastShelfKey()) ?? null,
    log: (...parts) => console.error(...parts),
  });
  // Rescued entries name the shelf their words came from.
  configureKeeper({ shelfName: (shelfId) => list.entry(shelfId)?.name ?? "" });
  const closed = new ClosedHere({
    get: (key) => storage?.getItem(key) ?? null,
    set: (key, value) => storage?.setItem(key, value),
    watch: (listener) => {
      const heard = (event: StorageEvent) => listener(event.key);
      window.addEventListener("storage", heard);
      return () => window.removeEventListener("storage", heard);
    },
  });
  let chosen: string | null = null;
  const chose = (shelfId: string) => {
    chosen = shelfId;
    shelfCaches.setCurrentShelf(shelfId);
    try {
      storage?.setItem(lastShelfKey(), shelfId);
    } catch {
      // A full or missing store only forgets which shelf opens next time.
    }
  };
  const shelves = list;
  // Every registry of the page tells its shelves' sync statuses to the workspace's footer: the
  // device person's for as long as the page lives, each account's until it ends.
  if (engines !== undefined) addSyncSource(registrySource(engines.registry));
  // The page hears each registry's drained, removed and gone shelves; the device services set
  // the listeners.
  const listeners = new RegistryListeners((...parts) => console.error(...parts));
  if (engines !== undefined) listeners.watch(DEVICE_PERSON, engines.registry);
  // Words owed to a shelf that went away (deleted, left, or the person removed) go to Rescued.
  const departures = new ShelfDepartures((person) => accounts.currentRegistry(person));
  listeners.listen(departures.listener());
  const accounts: AccountEngines = new AccountEngines({
    bridge: shelfCacheBridge,
    make: (account) => serviceRegistry(account, (shelf, code) => departures.heard(shelf, code)),
    departed: (account, shelfId, reason, name) => departures.departed(account, shelfId, reason, name),
    log: (...parts) => console.error(...parts),
    marks: (registry, account) => openPersonMarks(registry, account, account),
    onRegistry: (registry) => {
      listeners.watch(registry.account, registry);
      return addSyncSource(registrySource(registry));
    },
  });
  // Screens read each shelf's visits and bookmarks from its person's marks; settings are the
  // device person's while nobody is signed in and the device keeps shelves of its own.
  bindSnapshotMarks();
  configureMarks({ deviceKeepsOwnShelf: () => shelves.deviceShelves().length > 0 });
  // What this device holds that the service does not: the account's owed changes, by shelf,
  // and device shelves still on their way to the account.
  registerUnsentProvider(async () => {
    const uid = getAuthUserId();
    if (uid === null) return {};
    const owed = await accounts.owedWriting(uid);
    return {
      keptOnlyHere: shelves
        .allEntries()
        .filter((e) => e.state === "converting" && e.syncedBy === uid)
        .map((e) => e.name),
      shown: { changes: owed.map(({ shelf, owed: o }) => ({ shelfId: shelf, numbers: [...o.pending, ...o.refused].map((p) => p.k) })) },
    };
  });
  // A sign-out or a switch of account ends the old account's registry in this window.
  subscribeAuthScope(() => {
    const uid = getAuthUserId();
    if (uid === null) accounts.end();
  });
  return {
    list: shelves,
    ops: deviceShelfOperations(shelves),
    engines,
    accounts,
    closed,
    gone: new GoneMemory(),
    listeners,
    chose,
    open: (shelfId, account = NO_ACCOUNT) =>
      openShelf(
        {
          deviceReady: () => shelves.ready(),
          isDeviceShelf: (id) => shelves.isDeviceShelf(id),
          deviceGoneWords: (id) => shelves.shelfGoneWords(id),
          userId: () => getAuthUserId(),
          sessionEnded: () => account.sessionEnded(),
          closed,
          chosen: () => chosen,
          choose: (id) => {
            chose(id);
            account.choose?.(id);
          },
          open: async (id) => {
            if (shelves.isDeviceShelf(id)) {
              if (engines === undefined) throw new Error("shelf " + id + " is not open on this device");
              accounts.hide();
              await engines.show(id);
              return;
            }
            const uid = getAuthUserId();
            if (uid === null) throw new Error("shelf " + id + " is not open on this device");
            // A shelf the service stopped serving is not opened again: it answers as gone.
            if (accounts.isGone(id)) throw Object.assign(new Error("shelf " + id + " is gone"), { status: 410 });
            engines?.shown.hide();
            await accounts.show(uid, id);
          },
          refreshList: () => account.refreshList(),
          markNotHeld: (id) => account.markNotHeld(id),
          online: () => navigator.onLine,
        },
        { shelfId },
      ),
  };
}
