// Shelf stores opened ahead of their transport. Before a shelf kept on this device is opened the
// registry looks whether its store is there, and the person's own shelf has its store made if
// missing: both used to open the database and read its image only to close it, and the
// transport then opened and read it again. A look hands its open store here instead, and the
// transport made next for that shelf takes it, so each store is opened and read once.
//
// A store held here is still open only while its database exists: deleting or upgrading the
// database elsewhere closes it (the store lets a version change through), so a held store that
// is closed counts as not held.

import type { ShelfStore } from "./shelfStore";

export class HandedStores {
  private readonly held = new Map<string, ShelfStore>();

  /** Keeps an open store for the shelf's next transport; one held before is closed. */
  hand(store: ShelfStore): void {
    const before = this.held.get(store.shelf);
    if (before !== undefined && before !== store) before.close();
    this.held.set(store.shelf, store);
  }

  /** Whether an open store of the shelf is held (so its database is on this device). */
  holds(shelf: string): boolean {
    const store = this.held.get(shelf);
    if (store === undefined) return false;
    if (!store.closed) return true;
    this.held.delete(shelf);
    return false;
  }

  /** The held store of the shelf, given up to the caller; undefined when none is open. */
  take(shelf: string): ShelfStore | undefined {
    const store = this.held.get(shelf);
    this.held.delete(shelf);
    return store === undefined || store.closed ? undefined : store;
  }

  /** Closes every store still held. */
  close(): void {
    for (const store of this.held.values()) store.close();
    this.held.clear();
  }
}
