// The shelf tree's shapes: what the pane asks (`TreeRequest`), what the tree is built from
// (`TreeInput`) and the rows it answers. Rows are frozen and reused between builds, so a row
// that did not change keeps its object and the pane redraws only the rows that did.
//
// Pure types.

import type { CacheRow } from "../../../lib/shelfCache";

export const BAND_BOOKMARKS = "__bookmarks__";
export const BAND_RECENT = "__recent__";
export const BAND_TRASH = "__trash__";
/// An open key that folds the shelf section away.
export const SHELF_ROOT_COLLAPSED = "shelf-root-collapsed";
export const SECTION_KEY = "section:contents";

export type SortKey = "title" | "created" | "modified";

/// One rule of a filter. Until the filter language comes, a rule matches words of the title.
export interface TitleRule {
  readonly kind: "title";
  readonly text: string;
}

export interface TreeFilter {
  readonly name?: string;
  readonly rules: readonly TitleRule[];
}

export interface TreeRequest {
  /// Expanded folder ids and band keys.
  readonly openKeys: readonly string[];
  readonly expandedLibraryIds: readonly string[];
  readonly showArchived: boolean;
  /// A whole number from 1 to 20; 5 when unset.
  readonly recentCount?: number;
  readonly filter?: TreeFilter | null;
  readonly sort?: { readonly key: SortKey; readonly descending?: boolean };
  readonly rescuedCount?: number;
}

export interface Subject {
  readonly kind: "note" | "folder" | "library" | "file" | "action" | "view" | "shelfRoot" | "trash";
  readonly id?: string;
}

/// What the tree is built from: the shelf's live records by id and the person's marks.
export interface TreeInput {
  readonly notes: Readonly<Record<string, CacheRow>>;
  readonly folders: Readonly<Record<string, CacheRow>>;
  readonly files: Readonly<Record<string, CacheRow>>;
  readonly actions: Readonly<Record<string, CacheRow>>;
  readonly views: Readonly<Record<string, CacheRow>>;
  /// The person's visits of this shelf, keyed by kind, ":" and id.
  readonly history: Readonly<Record<string, { readonly kind: string; readonly id: string; readonly viewedAt: number }>>;
  /// Bookmarked subjects in bookmark order.
  readonly bookmarks: readonly { readonly kind: string; readonly id: string }[];
  /// The shelf is still being listed from the service.
  readonly listing: boolean;
  /// The person's recent count, when the request does not give one.
  readonly recentCount?: number;
}

interface RowBase {
  readonly key: string;
  readonly indent: number;
}

export interface AllNotesRow {
  readonly kind: "allNotes";
  readonly key: "";
  readonly indent: 0;
  readonly count: number;
  readonly listing?: true;
}
export interface BandRow extends RowBase {
  readonly kind: "bookmarks" | "recent" | "trash";
  readonly count: number;
  readonly expanded: boolean;
}
export interface SectionRow extends RowBase {
  readonly kind: "section";
  readonly label: "Shelf";
  readonly expanded: boolean;
  readonly count: number;
  readonly listing?: true;
}
export interface FolderRow extends RowBase {
  readonly kind: "folder";
  readonly record: CacheRow;
  readonly count: number;
  readonly expanded: boolean;
  readonly library?: true;
}
export interface NoteRow extends RowBase {
  readonly kind: "note";
  /// The note shown: for an alias of a note, the note it stands for.
  readonly record: CacheRow;
  /// The alias this row was drawn for, when it is one.
  readonly alias?: CacheRow;
  /// What an alias of a folder, file, view or action points to.
  readonly target?: { readonly kind: string; readonly id: string };
  readonly noDrag?: true;
  readonly metaAt?: number;
  readonly inTrash?: true;
}
export interface FileRow extends RowBase {
  readonly kind: "file";
  readonly record: CacheRow;
  readonly noDrag?: true;
  readonly inTrash?: true;
}
export interface ActionRow extends RowBase {
  readonly kind: "action";
  readonly record: CacheRow;
  readonly noDrag?: true;
  readonly inTrash?: true;
}
export interface LibraryViewRow extends RowBase {
  readonly kind: "libraryView";
  readonly libraryId: string;
  readonly viewId: string;
  readonly name: string;
  readonly viewType: string;
  readonly libraryName?: string;
  readonly libraryIcon?: string;
  readonly metaAt?: number;
}
export interface FolderShortcutRow extends RowBase {
  readonly kind: "folderShortcut";
  readonly record: CacheRow;
  readonly metaAt?: number;
  readonly inTrash?: true;
}
export interface ListingRow extends RowBase {
  readonly kind: "listing";
}
export interface FilterEmptyRow {
  readonly kind: "filterEmpty";
  readonly key: "";
  readonly indent: 2;
  readonly filterName: string;
}
export interface RescuedRow {
  readonly kind: "rescued";
  readonly key: "";
  readonly indent: 0;
  readonly count: number;
}

export type TreeRow =
  | AllNotesRow
  | BandRow
  | SectionRow
  | FolderRow
  | NoteRow
  | FileRow
  | ActionRow
  | LibraryViewRow
  | FolderShortcutRow
  | ListingRow
  | FilterEmptyRow
  | RescuedRow;

export interface TreeAnswer {
  readonly status: "available";
  readonly rows: readonly TreeRow[];
  /// Ids of the notes the filter matched.
  readonly filterMatchNotes: readonly string[];
  /// Notes whose text is not on the device while a text rule needs it.
  readonly missingBodyIds: readonly string[];
}
