// What the shelf pane remembers on this device: the open folders and bands of each shelf, its
// expanded libraries, and the pane's width. Unreadable stored values read as the defaults: a
// preference is never worth a broken pane.
//
// Pure over the store given; the page's event loop.

import { readPaneWidth, writePaneWidth } from "../../lib/nav/paneLayout";
import type { KeyValueStore } from "../../lib/ui/settings";

export const SHELF_OPEN_KEY = "tessellated-grove:shelf-open";
export const EXPANDED_LIBRARIES_KEY = "tessellated-grove:expanded-libraries";
/// What is open when nothing is stored for a shelf.
export const DEFAULT_OPEN_KEYS: readonly string[] = Object.freeze(["__library__"]);

export const PANE_MIN = 240;
export const PANE_MAX = 660;
export const PANE_DEFAULT = 300;
export const PANE_TOUCH = 415;
/// The pane shrinks in proportion when the shell is narrow, never below this.
export const PANE_FLOOR = 192;
/// Room the desk keeps beside the pane before the pane shrinks.
export const DESK_ROOM = 688;

/// Reads one shelf's list from a map of shelf id → list of strings.
function readList(store: KeyValueStore | undefined, key: string, shelfId: string): string[] | undefined {
  try {
    const text = store?.getItem(key);
    if (text == null) return undefined;
    const map: unknown = JSON.parse(text);
    if (typeof map !== "object" || map === null || Array.isArray(map) || !Object.prototype.hasOwnProperty.call(map, shelfId)) return undefined;
    const list = (map as Record<string, unknown>)[shelfId];
    if (!Array.isArray(list) || !list.every((item) => typeof item === "string")) return undefined;
    return [...new Set(list as string[])];
  } catch {
    return undefined;
  }
}

function writeList(store: KeyValueStore | undefined, key: string, shelfId: string, list: readonly string[]): void {
  try {
    if (store === undefined) return;
    let map: Record<string, unknown> = {};
    try {
      const parsed: unknown = JSON.parse(store.getItem(key) ?? "{}");
      if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) map = parsed as Record<string, unknown>;
    } catch {
      // An unreadable map is replaced.
    }
    const next: Record<string, unknown> = Object.create(null) as Record<string, unknown>;
    for (const k of Object.keys(map)) if (k !== shelfId) next[k] = map[k];
    next[shelfId] = [...list];
    store.setItem(key, JSON.stringify(next));
  } catch {
    // Open folders are only a preference.
  }
}

export function readOpenKeys(store: KeyValueStore | undefined, shelfId: string): string[] {
  return readList(store, SHELF_OPEN_KEY, shelfId) ?? [...DEFAULT_OPEN_KEYS];
}

export function writeOpenKeys(store: KeyValueStore | undefined, shelfId: string, keys: readonly string[]): void {
  writeList(store, SHELF_OPEN_KEY, shelfId, keys);
}

export function readExpandedLibraries(store: KeyValueStore | undefined, shelfId: string): string[] {
  return readList(store, EXPANDED_LIBRARIES_KEY, shelfId) ?? [];
}

export function writeExpandedLibraries(store: KeyValueStore | undefined, shelfId: string, ids: readonly string[]): void {
  writeList(store, EXPANDED_LIBRARIES_KEY, shelfId, ids);
}

/// The pane's remembered width when it lies within bounds, else the default.
export function rememberedPaneWidth(store: KeyValueStore | undefined, touch = false): number {
  if (touch) return PANE_TOUCH;
  const width = readPaneWidth(store, "shelf");
  return width !== undefined && width >= PANE_MIN && width <= PANE_MAX ? width : PANE_DEFAULT;
}

/// The width the pane is drawn at in a shell this wide: in proportion when the shell leaves the
/// desk less than its room, never below the floor.
export function shownPaneWidth(width: number, shellWidth: number): number {
  if (!Number.isFinite(shellWidth) || shellWidth <= 0 || shellWidth >= width + DESK_ROOM) return width;
  return Math.max(PANE_FLOOR, Math.round((width * shellWidth) / (width + DESK_ROOM)));
}

/// A width dragged to, within bounds.
export function draggedPaneWidth(width: number): number {
  return Math.min(PANE_MAX, Math.max(PANE_MIN, Math.round(width)));
}

export function rememberPaneWidth(store: KeyValueStore | undefined, width: number): void {
  writePaneWidth(store, "shelf", draggedPaneWidth(width));
}

export const PEEK_MIN = 320;
export const PEEK_MAX = 760;
export const PEEK_DEFAULT = 480;
/// The page beside a peek keeps at least this much room.
export const PAGE_BESIDE_PEEK = 360;
/// A peek never takes more than this share of the window.
export const PEEK_SHARE = 0.75;

/// The peek's remembered width when it lies within bounds, else the default.
export function rememberedPeekWidth(store: KeyValueStore | undefined): number {
  const width = readPaneWidth(store, "peek");
  return width !== undefined && width >= PEEK_MIN && width <= PEEK_MAX ? width : PEEK_DEFAULT;
}

/// A peek width dragged to, within bounds.
export function draggedPeekWidth(width: number): number {
  return Math.min(PEEK_MAX, Math.max(PEEK_MIN, Math.round(width)));
}

export function rememberPeekWidth(store: KeyValueStore | undefined, width: number): void {
  writePaneWidth(store, "peek", draggedPeekWidth(width));
}

/// The width the peek is drawn at beside a page in a desk this wide, in a window this wide: its
/// own width, leaving the page its room and taking at most its share of the window; 0 when that
/// leaves less than the peek's least width (the peek steps aside until there is room).
export function shownPeekWidth(width: number, deskWidth: number, windowWidth: number): number {
  if (!Number.isFinite(deskWidth) || deskWidth <= 0) return width;
  const room = Math.min(width, deskWidth - PAGE_BESIDE_PEEK, Math.floor(windowWidth * PEEK_SHARE));
  return room >= PEEK_MIN ? Math.round(room) : 0;
}
