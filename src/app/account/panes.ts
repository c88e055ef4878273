// Tabs of a shelf and the widths of the side panes, over the page's stores.

import { closeTabs, moveTabs, openNewTab, selectTab, ShelfTabs, tabsOfRecords, type TabsState } from "../../lib/nav/tabs";
import { PANE_WIDTH_KEYS, readPaneWidth, readShelfPaneOpen, writePaneWidth, writeShelfPaneOpen, type Pane } from "../../lib/nav/paneLayout";
import { shelfHomePath } from "../../lib/nav/paths";
import type { KeyValueStore } from "../../lib/ui/settings";
import type { AccountPorts, PaneLayout } from "./types";

function isPane(value: unknown): value is Pane {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(PANE_WIDTH_KEYS, value);
}

const EMPTY: TabsState = Object.freeze({ tabs: Object.freeze([]), active: null });

export class Panes {
  private readonly store: KeyValueStore;

  constructor(private readonly ports: AccountPorts) {
    this.store = { getItem: (k) => ports.local.get(k), setItem: (k, v) => ports.local.set(k, v) };
  }

  readPaneLayout(args: { pane?: unknown }): PaneLayout {
    if (!isPane(args.pane)) return { width: null, open: null };
    return { width: readPaneWidth(this.store, args.pane) ?? null, open: args.pane === "shelf" ? (readShelfPaneOpen(this.store) ?? null) : null };
  }

  rememberPaneLayout(args: { pane?: unknown; width?: unknown; open?: unknown }): boolean {
    if (!isPane(args.pane)) return false;
    let saved = false;
    if (typeof args.width === "number" && Number.isFinite(args.width) && args.width > 0) {
      const width = Math.round(args.width);
      if (readPaneWidth(this.store, args.pane) !== width) {
        writePaneWidth(this.store, args.pane, width);
        saved = true;
      }
    }
    if (args.pane === "shelf" && typeof args.open === "boolean" && readShelfPaneOpen(this.store) !== args.open) {
      writeShelfPaneOpen(this.store, args.open);
      saved = true;
    }
    return saved;
  }

  private tabs(shelfId: unknown): ShelfTabs | undefined {
    if (typeof shelfId !== "string" || shelfId === "") return undefined;
    return new ShelfTabs({ accountId: this.ports.scope.userId(), shelfId }, () => this.store, () => this.ports.session);
  }

  followTab(args: { shelfId?: unknown; key?: unknown; path?: unknown }): TabsState {
    const tabs = this.tabs(args.shelfId);
    if (tabs === undefined || typeof args.key !== "string" || typeof args.path !== "string") return EMPTY;
    return tabs.follow(args.key, args.path, { exists: () => true, pins: [] });
  }

  newTab(args: { shelfId?: unknown }): TabsState {
    const tabs = this.tabs(args.shelfId);
    if (tabs === undefined) return EMPTY;
    let n = 0;
    return tabs.update((s) => openNewTab(s, args.shelfId as string, () => `t${this.ports.timers.now().toString(36)}${(n++).toString(36)}`));
  }

  selectTab(args: { shelfId?: unknown; tabId?: unknown }): TabsState {
    const tabs = this.tabs(args.shelfId);
    if (tabs === undefined || typeof args.tabId !== "string") return EMPTY;
    return tabs.update((s) => selectTab(s, args.tabId as string));
  }

  closeTabs(args: { shelfId?: unknown; tabIds?: unknown }): { state: TabsState; path: string } {
    const tabs = this.tabs(args.shelfId);
    if (tabs === undefined || !Array.isArray(args.tabIds)) return { state: EMPTY, path: "/" };
    const shelfId = args.shelfId as string;
    let path = shelfHomePath(shelfId);
    const ids = new Set(args.tabIds.filter((id): id is string => typeof id === "string"));
    const state = tabs.update((s) => {
      const closed = closeTabs(s, ids, shelfId, () => "");
      path = closed.path;
      return closed.state;
    });
    return { state, path };
  }

  /// Closes the tabs showing the named records or anything inside them.
  closeTabsOf(args: { shelfId?: unknown; recordIds?: unknown; parentOf?: unknown }): { state: TabsState; path: string } {
    const tabs = this.tabs(args.shelfId);
    if (tabs === undefined || !Array.isArray(args.recordIds)) return { state: EMPTY, path: "/" };
    const parentOf = typeof args.parentOf === "function" ? (args.parentOf as (id: string) => string | null | undefined) : () => null;
    const records = new Set(args.recordIds.filter((id): id is string => typeof id === "string"));
    const ids = tabsOfRecords(tabs.read(), records, (id) => {
      try {
        return parentOf(id);
      } catch {
        return null;
      }
    });
    return this.closeTabs({ shelfId: args.shelfId, tabIds: [...ids] });
  }

  moveTab(args: { shelfId?: unknown; order?: unknown }): TabsState {
    const tabs = this.tabs(args.shelfId);
    if (tabs === undefined || !Array.isArray(args.order)) return EMPTY;
    const order = args.order.filter((id): id is string => typeof id === "string");
    return tabs.update((s) => moveTabs(s, order));
  }

  async copyText(args: { text?: unknown }): Promise<{ status: "copied" } | { status: "failed" }> {
    if (typeof args.text !== "string" || args.text === "") return { status: "failed" };
    try {
      await this.ports.copy(args.text);
      return { status: "copied" };
    } catch {
      return { status: "failed" };
    }
  }
}
