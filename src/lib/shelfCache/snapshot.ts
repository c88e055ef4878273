// The snapshot of a shelf screens and the facade read: every live row by id per family, the
// person's visits and bookmarks, and the shelf's settings. Notes read through their library: an
// ID number shows only once the service acknowledged the same number for that library and
// column, so a number given here and renumbered at the door never flickers.
//
// Page thread only.

import type { MarksView } from "../../../shared/src/marks/personMarks";
import { DEFAULT_RECENT_COUNT } from "../../../shared/src/marks/marks";
import { isPlainMap } from "../../../shared/src/engine/own";
import { SETTINGS_ID } from "../../../shared/src/records";
import { serialKeysOf, serialMark, serialValue } from "../../../shared/src/serial";
import type { ShelfCaches } from "./cache";
import type { CacheRow } from "./types";

export interface Visit {
  readonly kind: string;
  readonly id: string;
  readonly viewedAt: number;
}

export interface ShelfSnapshot {
  readonly actions: Readonly<Record<string, CacheRow>>;
  readonly notes: Readonly<Record<string, CacheRow>>;
  readonly folders: Readonly<Record<string, CacheRow>>;
  readonly views: Readonly<Record<string, CacheRow>>;
  readonly shelfFilters: Readonly<Record<string, CacheRow>>;
  readonly spreads: Readonly<Record<string, CacheRow>>;
  readonly files: Readonly<Record<string, CacheRow>>;
  /** The person's visits of this shelf, keyed by kind, ":" and id. */
  readonly history: Readonly<Record<string, Visit>>;
  readonly bookmarks: Readonly<Record<string, unknown>>;
  readonly recentCount: number;
  readonly shelfSettings?: { readonly updatedAt: number; readonly propertyTypes?: unknown; readonly rev: number };
}

/// Where the snapshot reads the person's marks; none until the person's shelf is open.
export type MarksSource = (shelfId: string) => MarksView | undefined;

function byId(rows: readonly CacheRow[]): Readonly<Record<string, CacheRow>> {
  const out = Object.create(null) as Record<string, CacheRow>;
  for (const row of rows) out[row.id] = row;
  return Object.freeze(out);
}

/** The note as its library shows it: ID numbers the service has not acknowledged left out. */
function throughLibrary(note: CacheRow, caches: ShelfCaches, shelfId: string): CacheRow {
  const libraryId = note["libraryId"];
  const properties = note["properties"];
  if (typeof libraryId !== "string" || note["folderId"] !== libraryId || !isPlainMap(properties)) return note;
  const library = caches.row("folder", libraryId, shelfId);
  const keys = serialKeysOf(library?.["library"], libraryId);
  if (keys.length === 0) return note;
  const acked = caches.ackedRow("note", note.id, shelfId)?.["serials"];
  let shown: Record<string, unknown> | undefined;
  for (const key of keys) {
    if (!Object.prototype.hasOwnProperty.call(properties, key)) continue;
    const value = serialValue(properties[key]);
    const confirmed = isPlainMap(acked) ? serialValue(acked[serialMark(libraryId, key)]) : undefined;
    if (value !== undefined && value === confirmed) continue;
    shown ??= { ...properties };
    delete shown[key];
  }
  return shown === undefined ? note : Object.freeze({ ...note, properties: Object.freeze(shown) });
}

export class Snapshots {
  private readonly made = new Map<string, { key: string; marks: MarksView | undefined; snapshot: ShelfSnapshot }>();

  constructor(
    private readonly caches: ShelfCaches,
    private marks: MarksSource = () => undefined,
  ) {}

  /// Binds where the person's marks are read (once the person's shelf is open).
  setMarks(source: MarksSource): void {
    this.marks = source;
    this.made.clear();
  }

  /// The shelf's snapshot: the same object until the shelf's cache or the person's marks change.
  of(shelfId?: string): ShelfSnapshot {
    const shelf = shelfId ?? this.caches.currentShelf() ?? "_";
    const marks = this.marks(shelf);
    const key = this.caches.version(shelf) + ":" + this.caches.sessionGeneration;
    const known = this.made.get(shelf);
    if (known !== undefined && known.key === key && known.marks === marks) return known.snapshot;
    const snapshot = this.build(shelf, marks);
    this.made.set(shelf, { key, marks, snapshot });
    return snapshot;
  }

  private build(shelfId: string, marks: MarksView | undefined): ShelfSnapshot {
    const c = this.caches;
    const history = Object.create(null) as Record<string, Visit>;
    const bookmarks = Object.create(null) as Record<string, { readonly rank: number }>;
    for (const mark of marks?.marks ?? []) {
      if (mark.family === "open") history[mark.kind + ":" + mark.id] = Object.freeze({ kind: mark.kind, id: mark.id, viewedAt: mark.at });
      else if (mark.family === "bookmark" && mark.rank !== null) bookmarks[mark.kind + ":" + mark.id] = Object.freeze({ rank: mark.rank });
    }
    const recent = marks?.settings.find((setting) => setting.name === "recentCount");
    const settings = c.row("settings", SETTINGS_ID, shelfId);
    const snapshot: ShelfSnapshot = {
      actions: byId(c.live("action", shelfId)),
      notes: byId(c.live("note", shelfId).map((note) => throughLibrary(note, c, shelfId))),
      folders: byId(c.live("folder", shelfId)),
      views: byId(c.live("view", shelfId)),
      shelfFilters: byId(c.live("filter", shelfId)),
      spreads: byId(c.live("spread", shelfId)),
      files: byId(c.live("file", shelfId)),
      history: Object.freeze(history),
      // Until the person's marks are open here a shelf shows none.
      bookmarks: Object.freeze(bookmarks),
      recentCount: recent?.value ?? DEFAULT_RECENT_COUNT,
      ...(settings === null || settings.deleted === true
        ? {}
        : {
            shelfSettings: Object.freeze({
              updatedAt: typeof settings["updatedAt"] === "number" ? settings["updatedAt"] : 0,
              ...(settings["propertyTypes"] === undefined ? {} : { propertyTypes: settings["propertyTypes"] }),
              rev: settings.rev,
            }),
          }),
    };
    return Object.freeze(snapshot);
  }
}
