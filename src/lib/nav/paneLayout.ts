// The remembered pane layout of this device: the widths of the side panes and whether the
// shelf pane is open.

import type { KeyValueStore } from "../ui/settings";

export const PANE_WIDTH_KEYS = Object.freeze({
  shelf: "libraryPaneWidth",
  peek: "peekPaneWidth",
  organize: "organizePaneWidth",
  settings: "settingsPaneWidth",
} as const);

export type Pane = keyof typeof PANE_WIDTH_KEYS;

export const SHELF_PANE_OPEN_KEY = "shelfPaneOpen";

export function readPaneWidth(store: KeyValueStore | undefined, pane: Pane): number | undefined {
  try {
    const text = store?.getItem(PANE_WIDTH_KEYS[pane]);
    if (text == null || text.trim() === "") return undefined;
    const width = Number(text);
    return Number.isFinite(width) && width > 0 ? Math.round(width) : undefined;
  } catch {
    return undefined;
  }
}

export function writePaneWidth(store: KeyValueStore | undefined, pane: Pane, width: number): void {
  if (!Number.isFinite(width) || width <= 0) return;
  try {
    store?.setItem(PANE_WIDTH_KEYS[pane], String(Math.round(width)));
  } catch {
    // The width is only a preference.
  }
}

export function readShelfPaneOpen(store: KeyValueStore | undefined): boolean | undefined {
  try {
    const text = store?.getItem(SHELF_PANE_OPEN_KEY);
    return text === "1" ? true : text === "0" ? false : undefined;
  } catch {
    return undefined;
  }
}

export function writeShelfPaneOpen(store: KeyValueStore | undefined, open: boolean): void {
  try {
    store?.setItem(SHELF_PANE_OPEN_KEY, open ? "1" : "0");
  } catch {
    // The open state is only a preference.
  }
}
