// Hooks the shelf frame reads the page's shelves through.

import { useMemo, useSyncExternalStore } from "react";

import { accountApplication, type ListedShelf, type Observer, type ShelfListing } from "../../app/account";
import { pageShelves } from "../../app/shelves/pageShelves";
import type { DeviceShelf } from "../../lib/device/deviceShelves/types";

/// The device's shelves as the person sees them.
export function useDeviceShelves(): readonly DeviceShelf[] {
  const { list } = pageShelves();
  return useSyncExternalStore(
    (listener) => list.subscribe(listener),
    () => list.deviceShelves(),
  );
}

/// Whether the shelf is closed on this device, followed across windows.
export function useClosedHere(shelfId: string): boolean {
  const { closed } = pageShelves();
  return useSyncExternalStore(
    (listener) => closed.subscribe(listener),
    () => closed.has(shelfId),
  );
}

/// Whether the service stopped serving the shelf to this account.
export function useShelfGone(shelfId: string): boolean {
  const observer = useMemo(() => accountApplication().observeShelfGone({ shelfId }) as Observer<boolean>, [shelfId]);
  return useSyncExternalStore(observer.subscribe, observer.getSnapshot);
}

/// The account's name of one of its shelves ("" for none).
export function useShelfLabel(shelfId: string): string {
  const observer = useMemo(() => accountApplication().observeShelfLabel({ shelfId }) as Observer<string>, [shelfId]);
  return useSyncExternalStore(observer.subscribe, observer.getSnapshot);
}

const NO_SHELVES: readonly ListedShelf[] = Object.freeze([]);

function useListing(): ShelfListing {
  const observer = useMemo(() => accountApplication().observeShelfListing() as Observer<ShelfListing>, []);
  return useSyncExternalStore(observer.subscribe, observer.getSnapshot);
}

/// The signed-in account's shelves this page can open (none when signed out).
export function useAccountShelves(): readonly ListedShelf[] {
  const listing = useListing();
  return listing.status === "listed" ? listing.shelves : NO_SHELVES;
}

/// How many of the account's listed shelves this page cannot open (0 when signed out).
export function useUnopenableShelves(): number {
  const listing = useListing();
  return listing.status === "listed" ? listing.unopenable : 0;
}
