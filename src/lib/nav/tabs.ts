// The tabs of one shelf: the list is the device's (local storage), the active tab the window's
// (session storage). Every change is a pure function of the list, so the rules are tested
// without a page; `ShelfTabs` applies them one update at a time and stores the outcome.

import type { KeyValueStore } from "../ui/settings";
import type { SessionStore } from "./navStack";
import { ALL_NOTES_FOLDER, readShelfPath, shelfHomePath } from "./paths";

export interface Tab {
  readonly id: string;
  /// A kind, a colon and the record id: "note:…", "file:…", "action:…", "folder:…", "view:…".
  readonly key: string;
  readonly path: string;
  readonly fresh?: boolean;
}

export interface TabsState {
  readonly tabs: readonly Tab[];
  readonly active: string | null;
}

export const TAB_KINDS = ["note", "file", "action", "folder", "view"] as const;
export type TabKind = (typeof TAB_KINDS)[number];

export const TABS_KEY_PREFIX = "tessellated-grove:tabs";
export const ACTIVE_TAB_KEY_PREFIX = "tessellated-grove:active-tab";
export const PARENT_WALK_LIMIT = 1000;

export function tabsStorageKey(prefix: string, accountId: string | null | undefined, shelfId: string | null | undefined): string {
  return `${prefix}:${accountId || "_"}:${shelfId || "_"}`;
}

export function tabKey(kind: TabKind, id: string): string {
  return `${kind}:${id}`;
}

export function isTabKey(key: unknown): key is string {
  if (typeof key !== "string") return false;
  const colon = key.indexOf(":");
  return colon > 0 && colon < key.length - 1 && (TAB_KINDS as readonly string[]).includes(key.slice(0, colon));
}

export function recordIdOfKey(key: string): string {
  return key.slice(key.indexOf(":") + 1);
}

/// The tab key of a path inside a shelf: a library, and a view of a library, are keyed by
/// the library's folder.
export function tabKeyOfPath(path: string, libraryOfView: (viewId: string) => string | undefined = () => undefined): string | undefined {
  const place = readShelfPath(path);
  if (!place) return undefined;
  switch (place.kind) {
    case "home":
      return tabKey("folder", place.id ?? ALL_NOTES_FOLDER);
    case "note":
    case "file":
    case "action":
    case "folder":
      return place.id === undefined ? undefined : tabKey(place.kind, place.id);
    case "library":
      return place.id === undefined ? undefined : tabKey("folder", place.id);
    case "view": {
      if (place.id === undefined) return undefined;
      const library = libraryOfView(place.id);
      return library ? tabKey("folder", library) : tabKey("view", place.id);
    }
    default:
      return undefined;
  }
}

/// Reads a stored list: invalid entries and repeated ids are dropped.
export function parseTabs(text: string | null | undefined): Tab[] {
  if (!text) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const seen = new Set<string>();
  const tabs: Tab[] = [];
  for (const item of parsed) {
    if (typeof item !== "object" || item === null) continue;
    const { id, key, path, fresh } = item as Record<string, unknown>;
    if (typeof id !== "string" || id === "" || seen.has(id) || !isTabKey(key) || typeof path !== "string") continue;
    seen.add(id);
    tabs.push(fresh === true ? { id, key, path, fresh: true } : { id, key, path });
  }
  return tabs;
}

function withActive(state: TabsState, tabs: readonly Tab[], active: string | null): TabsState {
  return { tabs, active: active !== null && tabs.some((tab) => tab.id === active) ? active : null };
}

/// Every bookmarked record has a tab: a missing pin gets "pin:" and its key, with an empty
/// path, after the last pin tab.
export function ensurePins(state: TabsState, pinnedKeys: readonly string[]): TabsState {
  const tabs = [...state.tabs];
  for (const key of pinnedKeys) {
    const id = `pin:${key}`;
    if (tabs.some((tab) => tab.id === id)) continue;
    let after = -1;
    tabs.forEach((tab, index) => {
      if (tab.id.startsWith("pin:")) after = index;
    });
    tabs.splice(after + 1, 0, { id, key, path: "" });
  }
  return withActive(state, tabs, state.active);
}

function isPin(tab: Tab | undefined): boolean {
  return tab !== undefined && tab.id.startsWith("pin:");
}

/// Follows a navigation to `key` at `path`.
export function followNavigation(state: TabsState, key: string, path: string, makeId: () => string): TabsState {
  const active = state.tabs.find((tab) => tab.id === state.active);
  if (active && active.key === key) {
    return withActive(state, state.tabs.map((tab) => (tab === active ? { ...tab, path } : tab)), active.id);
  }
  const existing = state.tabs.find((tab) => tab.key === key);
  if (existing) {
    const tabs = state.tabs
      .filter((tab) => !(tab === active && tab.fresh))
      .map((tab) => (tab === existing ? { ...tab, path } : tab));
    return withActive(state, tabs, existing.id);
  }
  if (active && !isPin(active)) {
    const retargeted: Tab = { id: active.id, key, path };
    return withActive(state, state.tabs.map((tab) => (tab === active ? retargeted : tab)), active.id);
  }
  const tab: Tab = { id: makeId(), key, path };
  const at = active ? state.tabs.indexOf(active) + 1 : state.tabs.length;
  const tabs = [...state.tabs.slice(0, at), tab, ...state.tabs.slice(at)];
  return withActive(state, tabs, tab.id);
}

/// A new tab on the shelf home, fresh, at the end, made active.
export function openNewTab(state: TabsState, shelfId: string, makeId: () => string): TabsState {
  const tab: Tab = { id: makeId(), key: tabKey("folder", ALL_NOTES_FOLDER), path: shelfHomePath(shelfId), fresh: true };
  return withActive(state, [...state.tabs, tab], tab.id);
}

export function selectTab(state: TabsState, id: string): TabsState {
  return state.tabs.some((tab) => tab.id === id) ? { tabs: state.tabs, active: id } : state;
}

/// The path a tab leads to: its own, else its record's.
export function pathOfTab(tab: Tab, shelfId: string, pathOfKey: (key: string) => string): string {
  return tab.path || pathOfKey(tab.key) || shelfHomePath(shelfId);
}

/// Closes tabs; when the active one goes, the next staying tab to its right becomes active,
/// else the nearest to its left, else none. Answers the path to go to.
export function closeTabs(
  state: TabsState,
  ids: ReadonlySet<string>,
  shelfId: string,
  pathOfKey: (key: string) => string,
): { state: TabsState; path: string } {
  const tabs = state.tabs.filter((tab) => !ids.has(tab.id));
  let active = state.active;
  if (active !== null && ids.has(active)) {
    const at = state.tabs.findIndex((tab) => tab.id === active);
    const right = state.tabs.slice(at + 1).find((tab) => !ids.has(tab.id));
    const left = state.tabs.slice(0, at).reverse().find((tab) => !ids.has(tab.id));
    active = (right ?? left)?.id ?? null;
  }
  const next = withActive(state, tabs, active);
  const shown = next.tabs.find((tab) => tab.id === next.active);
  return { state: next, path: shown ? pathOfTab(shown, shelfId, pathOfKey) : shelfHomePath(shelfId) };
}

/// The ids of tabs showing the named records or anything inside a named folder. The walk up
/// from each record stops after 1,000 parents, so a cycle in broken data cannot hang it.
export function tabsOfRecords(
  state: TabsState,
  recordIds: ReadonlySet<string>,
  parentOf: (recordId: string) => string | null | undefined,
): Set<string> {
  const ids = new Set<string>();
  for (const tab of state.tabs) {
    let record: string | null | undefined = recordIdOfKey(tab.key);
    for (let step = 0; record != null && step <= PARENT_WALK_LIMIT; step += 1) {
      if (recordIds.has(record)) {
        ids.add(tab.id);
        break;
      }
      record = parentOf(record);
    }
  }
  return ids;
}

/// A new order must hold every tab exactly once, else nothing changes.
export function moveTabs(state: TabsState, order: readonly string[]): TabsState {
  if (order.length !== state.tabs.length || new Set(order).size !== order.length) return state;
  const byId = new Map(state.tabs.map((tab) => [tab.id, tab]));
  const tabs: Tab[] = [];
  for (const id of order) {
    const tab = byId.get(id);
    if (!tab) return state;
    tabs.push(tab);
  }
  return { tabs, active: state.active };
}

/// Drops tabs whose record no longer exists, except the active one.
export function dropMissing(state: TabsState, exists: (key: string) => boolean): TabsState {
  return withActive(state, state.tabs.filter((tab) => tab.id === state.active || exists(tab.key)), state.active);
}

export function sameTabs(a: TabsState, b: TabsState): boolean {
  return a.active === b.active && JSON.stringify(a.tabs) === JSON.stringify(b.tabs);
}

/// What the tab strip knows of the shelf's records once they are loaded.
export interface ShelfRecords {
  exists(key: string): boolean;
  pins: readonly string[];
}

/// One shelf's tabs in storage, changed one update at a time.
export class ShelfTabs {
  private pendingNavigation: { key: string; path: string } | undefined;
  private counter = 0;

  constructor(
    private readonly ids: { accountId: string | null; shelfId: string },
    private readonly local: () => KeyValueStore | undefined,
    private readonly session: () => SessionStore | undefined,
    private readonly makeId: () => string = () => `t${Date.now().toString(36)}${(this.counter++).toString(36)}`,
  ) {}

  get listKey(): string {
    return tabsStorageKey(TABS_KEY_PREFIX, this.ids.accountId, this.ids.shelfId);
  }

  get activeKey(): string {
    return tabsStorageKey(ACTIVE_TAB_KEY_PREFIX, this.ids.accountId, this.ids.shelfId);
  }

  read(): TabsState {
    let tabs: Tab[] = [];
    let active: string | null = null;
    try {
      tabs = parseTabs(this.local()?.getItem(this.listKey));
    } catch {
      tabs = [];
    }
    try {
      active = this.session()?.getItem(this.activeKey) ?? null;
    } catch {
      active = null;
    }
    return withActive({ tabs, active }, tabs, active);
  }

  /// Applies `change` to the stored tabs: with the records known, pins get their tabs, a kept
  /// navigation is followed first and missing records' tabs are dropped. Writes only a change.
  update(change: (state: TabsState) => TabsState, records?: ShelfRecords): TabsState {
    const before = this.read();
    let state = before;
    if (records) {
      state = ensurePins(state, records.pins);
      if (this.pendingNavigation) {
        state = followNavigation(state, this.pendingNavigation.key, this.pendingNavigation.path, this.makeId);
        this.pendingNavigation = undefined;
      }
    }
    state = change(state);
    if (records) state = dropMissing(state, records.exists);
    if (!sameTabs(before, state)) this.write(state);
    return state;
  }

  /// Follows a navigation now, or keeps it (one per shelf) until the records are loaded.
  follow(key: string, path: string, records?: ShelfRecords): TabsState {
    if (!records) {
      this.pendingNavigation = { key, path };
      return this.read();
    }
    return this.update((state) => followNavigation(state, key, path, this.makeId), records);
  }

  private write(state: TabsState): void {
    try {
      this.local()?.setItem(this.listKey, JSON.stringify(state.tabs));
    } catch {
      // The list stays as it was; this window still shows the change until the next read.
    }
    try {
      const session = this.session();
      if (state.active === null) session?.removeItem(this.activeKey);
      else session?.setItem(this.activeKey, state.active);
    } catch {
      // As above.
    }
  }
}
