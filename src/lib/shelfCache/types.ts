// The shapes the shelf cache holds and publishes. Pure types and the family table.

import type { NotesRecord } from "../../../shared/src/records";

/// A row as the cache holds it: the row's values with `id` and `rev`; a deleted row keeps
/// `deleted` true and drops what its kind derives from its text. Frozen, shared by every reader.
export type CacheRow = Readonly<NotesRecord>;

/// One change the device still owes the service, as commits answer it and the cache lists it.
export interface PendingRecord {
  readonly [note: string]: unknown;
  readonly id: string;
  readonly order: number;
  readonly name: string;
  readonly args: Readonly<Record<string, unknown>>;
  readonly at: number;
  readonly sessionStart?: number;
  readonly sealed?: true;
  readonly group?: unknown;
  readonly cause?: unknown;
  readonly submitted?: true;
  readonly committedSeq?: number;
  readonly held?: true;
}

/// A file change the service refused, named for the sync notices.
export type RefusedFile = { readonly id: string; readonly change: "add"; readonly folderId: string | null } | { readonly id: string; readonly change: "bytes" };

/// The request of a refused folder creation: the folder's id, where it was made, its name.
export interface FolderCreation {
  readonly id: string;
  readonly parentId: string | null;
  readonly name: string;
}

/// A kept refusal that carries what the person did, for the sync notices.
export interface ApplicationRefusal {
  readonly operation: Readonly<Record<string, unknown>>;
  readonly mutationId: string;
  readonly reason: string;
  readonly effects: readonly unknown[];
  readonly at: number;
  readonly refusedFile?: RefusedFile;
  readonly title?: string;
  /// A folder creation the service refused: what to ask for again.
  readonly folderCreation?: FolderCreation;
  /// True for a file change refused without an operation: the shelf's own, its scope filled in
  /// when it is read.
  readonly ownScope?: true;
}

export interface CacheMeta {
  readonly shelfId: string;
  /** The last seq the device holds. */
  readonly cursor: number;
  readonly serverSeq: number;
  readonly oldestSeq: number;
  /** The device's next change number. */
  readonly order: number;
  readonly bootstrapped: boolean;
  readonly firstHeldSeq: number;
  readonly updatedAt: number;
  readonly applicationRefusals: readonly ApplicationRefusal[];
}

/// What the bridge sends for one shelf, and what publication listeners receive.
export interface Publication {
  readonly shelfId: string;
  /** "all" clears everything first; true clears the acknowledged rows only. */
  readonly reset?: "all" | true;
  readonly acked?: readonly { kind: string; id: string; row: CacheRow | null }[];
  /** row undefined drops the overlay entry; null says the device shows no live row. */
  readonly overlay?: readonly { kind: string; id: string; row?: CacheRow | null }[];
  readonly liveBodies?: readonly { id: string; body: boolean }[];
  readonly ackedBodies?: readonly { id: string }[];
  readonly pending?: { readonly put?: readonly PendingRecord[]; readonly delete?: readonly string[] };
  readonly meta?: Partial<Omit<CacheMeta, "shelfId">>;
}

export const FAMILIES = ["actions", "notes", "folders", "views", "filters", "spreads", "forks", "files", "meta"] as const;
export type Family = (typeof FAMILIES)[number];

const FAMILY_OF_KIND: Readonly<Record<string, Family>> = Object.freeze(
  Object.assign(Object.create(null) as Record<string, Family>, {
    action: "actions",
    note: "notes",
    folder: "folders",
    view: "views",
    filter: "filters",
    spread: "spreads",
    fork: "forks",
    file: "files",
    settings: "meta",
    // The service's acknowledged serials decide which ID numbers notes show; they change with meta.
    serial: "meta",
  }),
);

/// The kinds the cache keeps: the shelf's own rows, not the epitaphs of things deleted for good.
export const CACHED_KINDS: readonly string[] = Object.freeze(Object.keys(FAMILY_OF_KIND));

/// The family a kind's changes are told to; undefined for a kind the cache does not keep.
export function familyOfKind(kind: string): Family | undefined {
  return FAMILY_OF_KIND[kind];
}

/// The meta of a shelf nothing was published for yet.
export function emptyMeta(shelfId: string): CacheMeta {
  return Object.freeze({ shelfId, cursor: 0, serverSeq: 0, oldestSeq: 1, order: 1, bootstrapped: false, firstHeldSeq: 1, updatedAt: 0, applicationRefusals: Object.freeze([]) });
}
