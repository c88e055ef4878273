import { describe, expect, it } from "vitest";

import {
  closeTabs,
  ensurePins,
  followNavigation,
  moveTabs,
  openNewTab,
  parseTabs,
  ShelfTabs,
  type Tab,
  tabKeyOfPath,
  tabsOfRecords,
  tabsStorageKey,
  type TabsState,
} from "./tabs";

const ids = () => {
  let n = 0;
  return () => `n${++n}`;
};
const tab = (id: string, key: string, extra: Partial<Tab> = {}): Tab => ({ id, key, path: `/s/S/${key.replace(":", "/")}`, ...extra });
const state = (tabs: Tab[], active: string | null): TabsState => ({ tabs, active });
const pathOfKey = (key: string) => `/s/S/${key.replace(":", "/")}`;

describe("following navigation", () => {
  it("only changes the path when the active tab has the key", () => {
    const next = followNavigation(state([tab("a", "note:1")], "a"), "note:1", "/s/S/note/1?peek=2", ids());
    expect(next.tabs).toEqual([{ id: "a", key: "note:1", path: "/s/S/note/1?peek=2" }]);
  });

  it("activates an existing tab with the key, closing a fresh active tab first", () => {
    const next = followNavigation(state([tab("a", "note:1"), tab("f", "folder:all-notes", { fresh: true })], "f"), "note:1", "/p", ids());
    expect(next).toEqual({ tabs: [{ id: "a", key: "note:1", path: "/p" }], active: "a" });
  });

  it("retargets an active tab that is not a pin, which stops being fresh", () => {
    const next = followNavigation(state([tab("a", "folder:all-notes", { fresh: true })], "a"), "note:2", "/s/S/note/2", ids());
    expect(next).toEqual({ tabs: [{ id: "a", key: "note:2", path: "/s/S/note/2" }], active: "a" });
  });

  it("opens a new tab after an active pin", () => {
    const next = followNavigation(state([tab("pin:note:1", "note:1"), tab("b", "note:3")], "pin:note:1"), "note:2", "/x", ids());
    expect(next.tabs.map((t) => t.id)).toEqual(["pin:note:1", "n1", "b"]);
    expect(next.active).toBe("n1");
  });

  it("opens a new tab at the end when none is active", () => {
    const next = followNavigation(state([tab("a", "note:1")], null), "note:2", "/x", ids());
    expect(next.tabs.map((t) => t.id)).toEqual(["a", "n1"]);
  });
});

describe("pins, new tabs, closing and moving", () => {
  it("gives every missing pin a tab after the last pin", () => {
    const next = ensurePins(state([tab("pin:note:1", "note:1"), tab("a", "note:5")], "a"), ["note:1", "folder:F"]);
    expect(next.tabs.map((t) => t.id)).toEqual(["pin:note:1", "pin:folder:F", "a"]);
    expect(next.tabs[1]!.path).toBe("");
  });

  it("appends a fresh tab on the shelf home", () => {
    const next = openNewTab(state([], null), "S", ids());
    expect(next).toEqual({ tabs: [{ id: "n1", key: "folder:all-notes", path: "/s/S/folder/all-notes", fresh: true }], active: "n1" });
  });

  it.each([
    ["the active middle tab: the right one takes over", ["b"], "b", "c", "/s/S/note/3"],
    ["the active last tab: the left one takes over", ["c"], "c", "b", "/s/S/note/2"],
    ["every tab: the shelf home", ["a", "b", "c"], "b", null, "/s/S/folder/all-notes"],
    ["an inactive tab: the active one stays", ["a"], "b", "b", "/s/S/note/2"],
  ])("closing %s", (_name, closed, active, nextActive, path) => {
    const three = state([tab("a", "note:1"), tab("b", "note:2"), tab("c", "note:3")], active);
    const result = closeTabs(three, new Set(closed), "S", pathOfKey);
    expect(result.state.active).toBe(nextActive);
    expect(result.path).toBe(path);
  });

  it("a pin's empty path leads to its record", () => {
    const result = closeTabs(state([tab("a", "note:1"), { id: "pin:note:9", key: "note:9", path: "" }], "a"), new Set(["a"]), "S", pathOfKey);
    expect(result.path).toBe("/s/S/note/9");
  });

  it.each([
    ["a repeated id", ["a", "a", "b"]],
    ["a missing tab", ["a", "b"]],
    ["an unknown id", ["a", "b", "z"]],
  ])("refuses an order with %s", (_name, order) => {
    const three = state([tab("a", "note:1"), tab("b", "note:2"), tab("c", "note:3")], "a");
    expect(moveTabs(three, order)).toBe(three);
  });

  it("moves to a complete order", () => {
    const three = state([tab("a", "note:1"), tab("b", "note:2"), tab("c", "note:3")], "a");
    expect(moveTabs(three, ["c", "a", "b"]).tabs.map((t) => t.id)).toEqual(["c", "a", "b"]);
  });

  it("finds the tabs of records inside a folder and stops a parent cycle", () => {
    const tabs = state([tab("a", "note:1"), tab("b", "note:2"), tab("c", "folder:F")], "a");
    const parents: Record<string, string> = { "1": "F", "2": "G", G: "H", H: "G" };
    let steps = 0;
    const found = tabsOfRecords(tabs, new Set(["F"]), (id) => {
      steps += 1;
      return parents[id];
    });
    expect(Array.from(found).sort()).toEqual(["a", "c"]);
    expect(steps).toBeLessThanOrEqual(1 + 1001 + 1);
  });
});

describe("reading and storing", () => {
  it("drops invalid entries and repeated ids", () => {
    const text = JSON.stringify([
      { id: "a", key: "note:1", path: "/p" },
      { id: "a", key: "note:2", path: "/q" },
      { id: "b", key: "boat:1", path: "/q" },
      { id: "c", key: "note:", path: "/q" },
      { id: "d", key: "view:V", path: 3 },
      null,
      { id: "e", key: "view:V", path: "", fresh: true },
    ]);
    expect(parseTabs(text)).toEqual([
      { id: "a", key: "note:1", path: "/p" },
      { id: "e", key: "view:V", path: "", fresh: true },
    ]);
    expect(parseTabs("{")).toEqual([]);
  });

  it("keys a library and its views by the library's folder", () => {
    expect(tabKeyOfPath("/s/S/lib/L")).toBe("folder:L");
    expect(tabKeyOfPath("/s/S/view/V", (view) => (view === "V" ? "L" : undefined))).toBe("folder:L");
    expect(tabKeyOfPath("/s/S/view/W")).toBe("view:W");
    expect(tabKeyOfPath("/s/S/folder/all-notes")).toBe("folder:all-notes");
    expect(tabKeyOfPath("/login")).toBeUndefined();
  });

  it("uses _ for a missing account", () => {
    expect(tabsStorageKey("tessellated-grove:tabs", null, "S")).toBe("tessellated-grove:tabs:_:S");
  });

  it("keeps a navigation until the records are loaded, then follows it and drops missing records", () => {
    const local = new Map<string, string>();
    const sessionData = new Map<string, string>();
    const kv = { getItem: (k: string) => local.get(k) ?? null, setItem: (k: string, v: string) => void local.set(k, v) };
    const ss = {
      getItem: (k: string) => sessionData.get(k) ?? null,
      setItem: (k: string, v: string) => void sessionData.set(k, v),
      removeItem: (k: string) => void sessionData.delete(k),
    };
    const tabs = new ShelfTabs({ accountId: "A", shelfId: "S" }, () => kv, () => ss, ids());
    local.set(tabs.listKey, JSON.stringify([tab("old", "note:gone")]));
    tabs.follow("note:1", "/s/S/note/1");
    expect(tabs.read().tabs.map((t) => t.key)).toEqual(["note:gone"]);
    const after = tabs.update((s) => s, { pins: [], exists: (key) => key !== "note:gone" });
    expect(after.tabs.map((t) => t.key)).toEqual(["note:1"]);
    expect(sessionData.get(tabs.activeKey)).toBe(after.active);
  });
});
