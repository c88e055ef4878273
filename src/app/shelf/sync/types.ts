// The sync status record of a shelf, as the footer reads it.
//
// Pure types.

export type SyncState = "syncing" | "offline" | "failed" | "pending" | "idle";

export interface MovingStatus {
  readonly phase: string;
  readonly done?: number;
  readonly total?: number;
  readonly waiting?: number;
  readonly problem?: string;
}

export interface StoppedImport {
  readonly key: string;
  readonly folderName: string | null;
  readonly kind: string;
  readonly fileName: string;
  readonly notesIn: number;
  readonly notes: number;
  readonly filesIn: number;
  readonly files: number;
}

export interface SyncStatus {
  readonly state: SyncState;
  readonly problem: string | null;
  /// The last sync of any shelf, or null when this shelf never synced.
  readonly lastSyncAt: number | null;
  readonly pendingCount: number;
  readonly pendingUp: number;
  readonly lastUp: number;
  readonly lastDown: number;
  /// The person's marks: bookmarks, recent, tabs.
  readonly personal: { readonly pendingCount: number; readonly state: SyncState; readonly problem: string | null };
  /// Other shelves with pending changes, or failed or syncing.
  readonly background: readonly { readonly shelfId: string; readonly pendingCount: number; readonly state: SyncState }[];
  readonly uploads: { readonly waiting: number; readonly failed: number };
  readonly signedOut: boolean;
  readonly moving: MovingStatus | null;
  readonly stoppedImports: readonly StoppedImport[];
  readonly storageFull: { readonly used: number | null; readonly limit: number | null } | null;
  readonly deviceFull: false | string;
  readonly uploadsWaiting: { readonly until: number } | null;
  /// The shelf is kept only on this device.
  readonly deviceOnly: boolean;
  /// The browser says it is offline (the tooltip's words differ from an unreachable service).
  readonly browserOffline: boolean;
  /// Files not uploaded (refused for good).
  readonly notUploaded: number;
}
