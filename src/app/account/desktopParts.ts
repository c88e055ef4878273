// The parts of the account application that exist only in the desktop shell or only on this
// device: the preferences, the Markdown Mirror's local copies and the update watcher, built
// over the account ports. The shelves the mirror lists are the device's own, then the account's.

import { IDLE_LOOPS, LocalCopies, type MirrorableShelf, type ShelfSource } from "../../lib/mirror";
import { AppUpdates, testDelays, type AppUpdateState } from "../../lib/updates/appUpdate";
import { uiSettings } from "../../lib/ui/settings";
import { makeObserver } from "./observer";
import { localPersonSettings, pagePersonSettings, PreferenceStore } from "./preferences";
import type { AccountPorts, Observer, ShelfListing } from "./types";

export interface DesktopParts {
  readonly preferences: PreferenceStore;
  readonly mirror: LocalCopies;
  readonly updates: AppUpdates | null;
  readonly appUpdate: Observer<AppUpdateState>;
}

const NO_UPDATE: Observer<AppUpdateState> = Object.freeze({ getSnapshot: () => Object.freeze({ status: "none" as const }), subscribe: () => () => undefined });

/// The mirrorable shelves: the device's own first, then the account's.
export function mirrorShelfSource(ports: AccountPorts, listing: Observer<ShelfListing>): ShelfSource {
  const device = ports.device?.ops.observeDeviceShelves();
  return {
    shelves(): MirrorableShelf[] {
      const out: MirrorableShelf[] = [];
      for (const shelf of device?.getSnapshot() ?? []) out.push({ shelfId: shelf.shelfId, name: shelf.name });
      const listed = listing.getSnapshot();
      if (listed.status === "listed") for (const shelf of listed.shelves) out.push({ shelfId: shelf.id, name: shelf.name });
      return out;
    },
    subscribe(listener) {
      const a = device?.subscribe(listener);
      const b = listing.subscribe(listener);
      return () => {
        a?.();
        b();
      };
    },
  };
}

export function buildDesktopParts(ports: AccountPorts, listing: Observer<ShelfListing>): DesktopParts {
  const store = () => ({ getItem: (k: string) => ports.local.get(k), setItem: (k: string, v: string) => ports.local.set(k, v) });
  const preferences = new PreferenceStore(ports.personSettings ?? pagePersonSettings(localPersonSettings(store)), ports.uiSettings ?? uiSettings);
  const shell = ports.desktop;
  const mirror = new LocalCopies({
    shell,
    store,
    loops: ports.mirrorLoops ?? IDLE_LOOPS,
    shelves: mirrorShelfSource(ports, listing),
    log: ports.log,
  });
  const updates =
    shell === null
      ? null
      : new AppUpdates({
          invoke: (command, args) => shell.invoke(command, args),
          timers: ports.timers,
          saveAll: () => ports.saveTabs(null, false),
          log: ports.log,
          delays: ports.updateDelays ?? testDelays(),
        });
  const appUpdate = updates === null ? NO_UPDATE : { getSnapshot: updates.getSnapshot, subscribe: updates.subscribe };
  return { preferences, mirror, updates, appUpdate };
}

/// An observer of one shelf's local copy, or of every mirrorable shelf's.
export function localCopyObservers(mirror: LocalCopies) {
  return {
    one: (shelfId: unknown) =>
      makeObserver(
        () => mirror.state(typeof shelfId === "string" ? shelfId : ""),
        (tell) => mirror.subscribe(tell),
      ),
    all: makeObserver(
      () => mirror.rows(),
      (tell) => mirror.subscribe(tell),
    ),
  };
}
