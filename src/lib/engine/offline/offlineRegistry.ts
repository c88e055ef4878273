// The registry of a person's shelves kept only on this device: a device registry like the
// account's, whose transports are local (so each shelf runs the local leader), sharing one set
// of locks, facts and stores; and the deleting of such a shelf, whose reason decides whether
// changes still owed may go.

import type { App } from "../../../../shared/src/engine/run";
import { isPersonShelf } from "../../../../shared/src/marks/marks";
import type { IdbFactory } from "../idb/idb";
import { platformIdb } from "../idb/idb";
import { DeviceRegistry, type RegistryOptions } from "../registry/registry";
import { platformLocks, type Locks } from "../registry/locks";
import { HandedStores } from "./handedStores";
import { LocalTransport, type Burials } from "./localTransport";
import { ShelfStore, ShelfStoreAbsent } from "./shelfStore";

export interface OfflineRegistryOptions extends Omit<RegistryOptions, "account" | "transport" | "app" | "handsOver" | "serves" | "facts" | "person"> {
  person: string;
  /** The app the shelves run; a function of the shelf where the person's own shelf runs another. */
  app: App | ((shelf: string) => App);
  burials?: Burials;
  facts?: unknown;
  /** The offline shelf stores' factory (default: the page's IndexedDB). */
  stores?: IdbFactory;
  /** Whether a shelf is still listed as this person's offline shelf; given, only listed shelves whose store exists are served. */
  listed?: (shelf: string) => boolean | Promise<boolean>;
  /** Told whether the place "shelves" is full. */
  shelvesRoom?: (full: boolean) => void;
  /** Stores opened ahead of their shelf's open, for its transport to take (shared with whoever makes them). */
  handed?: HandedStores;
}

/** The account name the person's offline shelves' engine databases are kept under. */
export function offlineAccount(person: string): string {
  return "offline:" + person;
}

export function offlineRegistry(options: OfflineRegistryOptions): DeviceRegistry {
  const { person, app, burials, facts, stores, listed, shelvesRoom, handed: given, ...rest } = options;
  const appOf = (shelf: string): App => (typeof app === "function" ? app(shelf) : app);
  const factory = stores ?? platformIdb();
  if (factory === undefined) throw new Error("offline shelves: this window has no IndexedDB");
  const locks: Locks | undefined = options.locks ?? platformLocks();
  const handed = given ?? new HandedStores();
  // The registry makes a shelf's next transport only once the device that used the last one
  // closed or failed to open: that one is closed, so its connection and image do not linger.
  const transports = new Map<string, LocalTransport>();
  const registry = new DeviceRegistry({
    ...rest,
    account: offlineAccount(person),
    handsOver: true,
    app,
    // The person's own shelf holds marks, never a shelf of notes.
    person: isPersonShelf,
    ...(locks === undefined ? {} : { locks }),
    facts: () => facts ?? {},
    transport: (shelf) => {
      transports.get(shelf)?.close();
      const transport = new LocalTransport(shelf, appOf(shelf).kinds, {
        person,
        app: appOf(shelf),
        ...(burials === undefined ? {} : { burials }),
        facts: facts ?? {},
        stores: factory,
        ...(locks === undefined ? {} : { locks }),
        ...(shelvesRoom === undefined ? {} : { room: shelvesRoom }),
        neverMakes: listed !== undefined,
        opened: handed.take(shelf),
      });
      transports.set(shelf, transport);
      return transport;
    },
    ...(listed === undefined
      ? {}
      : {
          serves: async (shelf: string) => {
            if (!(await listed(shelf))) return false;
            if (handed.holds(shelf)) return true;
            try {
              // The store opened to look is the one the shelf's transport goes on with.
              handed.hand(await ShelfStore.open(factory, shelf, appOf(shelf).kinds, false));
              return true;
            } catch (e) {
              if (e instanceof ShelfStoreAbsent) return false;
              throw e;
            }
          },
        }),
  });
  return registry;
}

const HOW = {
  deleted: { any: true },
  copy_abandoned: { any: true },
  converted: { kept: [] },
} as const;

/**
 * Deletes an offline shelf for a reason: "deleted" and "copy_abandoned" let every owed change
 * go, "converted" only goes when nothing is owed (the changes would otherwise be lost). Answers
 * whether the shelf was discarded; then its store is removed and `unlist` told.
 */
export async function deleteOfflineShelf(registry: DeviceRegistry, shelf: string, reason: string, stores: IdbFactory, unlist: (shelf: string) => void | Promise<void>): Promise<boolean> {
  if (!Object.prototype.hasOwnProperty.call(HOW, reason)) throw new Error("offline shelf: " + reason + " is not a reason to delete a shelf");
  const how = HOW[reason as keyof typeof HOW];
  const out = await registry.discard(shelf, how);
  if (!out.closed) return false;
  await ShelfStore.remove(stores, shelf, reason);
  await unlist(shelf);
  return true;
}
