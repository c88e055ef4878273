// What the device's shelves need of the page around them, as ports so that tests run two pages
// in one process and later parts plug in their own pieces.

/// The part of the platform's Web Locks the list uses: an exclusive lock per name.
export interface LocksLike {
  request<T>(name: string, callback: () => Promise<T>): Promise<T>;
}

/// The part of a BroadcastChannel the list uses.
export interface ChannelLike {
  postMessage(message: unknown): void;
  onmessage: ((event: { data: unknown }) => void) | null;
  close(): void;
}

export type FirstNoteAnswer = { status: "applied" } | { status: "refused"; reason: string };

export interface DeviceShelvesPorts {
  /// The page's IndexedDB; undefined where the page has none.
  readonly idb: IDBFactory | undefined;
  readonly locks: LocksLike;
  readonly channel?: (name: string) => ChannelLike | undefined;
  readonly newShelfId: () => string;
  /// A new id for a move's run.
  readonly newRunId: () => string;
  readonly now: () => number;
  /// Clears the shelf's rows in the stored-files database; no database counts as cleared.
  readonly clearStoredFiles: (shelfId: string) => Promise<void>;
  /// Makes the shelf's offline store.
  readonly makeStore: (shelfId: string) => Promise<void>;
  /// The device person's registry discards the shelf, letting every owed change go, removes its
  /// offline store, then runs `unlist`; answers false when it could not close the shelf.
  readonly removeShelf: (shelfId: string, reason: "deleted" | "copy_abandoned", unlist: () => Promise<void>) => Promise<boolean>;
  /// Opens the device person's marks (idempotent).
  readonly openDevicePersonMarks: () => Promise<void> | void;
  /// Runs a change on the shelf as the device person (actor "device-person", owner).
  readonly writeAsDevicePerson: (shelfId: string, name: string, args: Record<string, unknown>) => Promise<FirstNoteAnswer>;
  /// Waits at most `ms` for the shelf's queue to drain.
  readonly drained: (shelfId: string, ms: number) => Promise<void>;
  /// The last opened shelf of whoever is signed in ("_" when nobody is), or null.
  readonly lastShelfId: () => string | null;
  readonly newNoteId: () => string;
  /// True when "device-home" is a lease of our own that no longer holds.
  readonly leaseLost?: () => boolean;
  /// Forgets the open view of a shelf taken off the device.
  readonly forgetOpenView?: (shelfId: string) => void;
  /// Starts a move of a shelf built for an account.
  readonly startMove?: (shelfId: string) => void;
  readonly log?: (...parts: unknown[]) => void;
}
