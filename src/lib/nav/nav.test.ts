import { describe, expect, it, vi } from "vitest";

import { backOutOfOverlays, layerState, outsideOpener, overlayDepth } from "./historyFlags";
import {
  availability,
  CAN_GO_BACK,
  CAN_GO_FORWARD,
  classifyLocation,
  collapseTarget,
  NAV_STACK_KEY,
  type NavStack,
  NavStackStore,
  parseNavStack,
  recordLocation,
  type SessionStore,
} from "./navStack";
import { readPaneWidth, readShelfPaneOpen } from "./paneLayout";
import {
  actionPath,
  filePath,
  folderListPath,
  folderPath,
  isShelfHomePath,
  libraryPath,
  newNotePath,
  notePath,
  readShelfPath,
  rescuedPath,
  shelfHomePath,
  viewPath,
} from "./paths";
import { isReturnPath, keepReturnPath, RETURN_PATH_KEY, takeReturnPath } from "./returnPath";
import { readActiveIds } from "./routes";

function session(): SessionStore & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return {
    data,
    getItem: (key) => data.get(key) ?? null,
    setItem: (key, value) => void data.set(key, value),
    removeItem: (key) => void data.delete(key),
  };
}

describe("path builders and readers", () => {
  const S = "0ABCDEFGHJKMN";
  it.each([
    ["shelf home", shelfHomePath(S), `/s/${S}/folder/all-notes`, { kind: "home", id: "all-notes" }],
    ["folder list", folderListPath(S), `/s/${S}/folder`, { kind: "folders" }],
    ["folder", folderPath("F1", S), `/s/${S}/folder/F1`, { kind: "folder", id: "F1" }],
    ["note", notePath("N1", S), `/s/${S}/note/N1`, { kind: "note", id: "N1" }],
    ["file", filePath("A1", S), `/s/${S}/file/A1`, { kind: "file", id: "A1" }],
    ["action", actionPath("X1", S), `/s/${S}/action/X1`, { kind: "action", id: "X1" }],
    ["view", viewPath("V1", S), `/s/${S}/view/V1`, { kind: "view", id: "V1" }],
    ["view settings", viewPath("V1", S, { settings: true }), `/s/${S}/view/V1?settings=view`, { kind: "view", id: "V1" }],
    ["library", libraryPath("L1", S), `/s/${S}/lib/L1`, { kind: "library", id: "L1" }],
    ["rescued in a shelf", rescuedPath("e/1", S), `/s/${S}/rescued/e%2F1`, { kind: "rescued", id: "e/1" }],
    ["a note id that needs escaping", notePath("a b?", S), `/s/${S}/note/a%20b%3F`, { kind: "note", id: "a b?" }],
    ["an inherited name as id", notePath("__proto__", S), `/s/${S}/note/__proto__`, { kind: "note", id: "__proto__" }],
  ])("%s", (_name, built, path, place) => {
    expect(built).toBe(path);
    expect(readShelfPath(built)).toEqual({ shelfId: S, ...place });
  });

  it("answers / without a shelf, and rescued paths start at /rescued", () => {
    expect(notePath("N1")).toBe("/");
    expect(shelfHomePath(null)).toBe("/");
    expect(rescuedPath()).toBe("/rescued");
    expect(rescuedPath("e1")).toBe("/rescued/e1");
  });

  it("builds a new note's path with its query", () => {
    expect(newNotePath("N1", "S1", { folder: "F1", from: "V1" })).toBe("/s/S1/note/N1?proto=true&folder=F1&from=V1");
    expect(newNotePath("N1", "S1")).toBe("/s/S1/note/N1?proto=true");
  });

  it("reads unknown kinds as other and tells the shelf home", () => {
    expect(readShelfPath("/s/S1/constructor/x")).toEqual({ shelfId: "S1", kind: "other" });
    expect(readShelfPath("/login")).toBeUndefined();
    expect(isShelfHomePath("/")).toBe(true);
    expect(isShelfHomePath("/s/S1/folder/all-notes/")).toBe(true);
    expect(isShelfHomePath("/s/S1/folder/all-notes", "S2")).toBe(false);
    expect(isShelfHomePath("/s/S1/folder/F1")).toBe(false);
  });

  it("reads active ids without blanks or repeats", () => {
    expect(readActiveIds("?active=a,,b,a, c")).toEqual(["a", "b", "c"]);
  });
});

describe("the navigation stack", () => {
  const page = (pathname: string) => ({ pathname, historyState: null, routerState: null });

  it("keeps the 300 newest indexes after 301 navigations", () => {
    let stack: NavStack = new Map();
    for (let index = 0; index <= 300; index += 1) stack = recordLocation(stack, index, page(`/s/S1/note/${index}`), true);
    expect(stack.size).toBe(300);
    expect(stack.has(0)).toBe(false);
    expect(stack.has(300)).toBe(true);
  });

  it("a push at 5 after going back from 9 drops entries 5 to 9", () => {
    let stack: NavStack = new Map();
    for (let index = 0; index <= 9; index += 1) stack = recordLocation(stack, index, page(`/s/S1/note/${index}`), true);
    stack = recordLocation(stack, 5, page("/s/S1/note/new"), true);
    expect(Array.from(stack.keys()).sort((a, b) => a - b)).toEqual([0, 1, 2, 3, 4, 5]);
    expect(availability(stack, 5)).toBe(CAN_GO_BACK);
    expect(availability(stack, 3)).toBe(CAN_GO_BACK | CAN_GO_FORWARD);
    expect(availability(stack, 0)).toBe(CAN_GO_FORWARD);
  });

  it.each([
    ["a side panel", { pathname: "/s/S1/note/N", historyState: { tgSidePanel: "versions" }, routerState: null }, "overlay"],
    ["a pushed peek", { pathname: "/s/S1/note/N", historyState: null, routerState: { tgPeekPushed: true } }, "overlay"],
    ["the shelf home", page("/s/S1/folder/all-notes"), "home"],
    ["sign-in", page("/login"), "login"],
    ["a note", page("/s/S1/note/N"), "page"],
  ])("classifies %s", (_name, facts, kind) => {
    expect(classifyLocation(facts)).toBe(kind);
  });

  it("collapses to the earliest home of the shelf after the last sign-in or other shelf", () => {
    const stack: NavStack = new Map([
      [0, { kind: "home", shelf: "S1" }],
      [1, { kind: "login", shelf: null }],
      [2, { kind: "home", shelf: "S1" }],
      [3, { kind: "page", shelf: "S1" }],
      [4, { kind: "home", shelf: "S1" }],
      [5, { kind: "page", shelf: "S1" }],
    ]);
    expect(collapseTarget(stack, 5, "S1")).toBe(2);
    expect(collapseTarget(stack, 2, "S1")).toBeUndefined();
    stack.set(3, { kind: "page", shelf: "S2" });
    expect(collapseTarget(stack, 5, "S1")).toBe(4);
  });

  it("reads garbage as empty, logs an unavailable store once and keeps working in memory", () => {
    expect(parseNavStack('{"1":{"kind":"page","shelf":"S"},"x":{"kind":"page"},"2":{"kind":"boat"},"__proto__":{"kind":"home"}}')).toEqual(
      new Map([[1, { kind: "page", shelf: "S" }]]),
    );
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const store = new NavStackStore(() => {
      throw new Error("denied");
    });
    store.record(0, page("/"), true);
    store.record(1, page("/s/S1/note/N"), true);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("[navStack] its store is unavailable — replace-only fallback");
    expect(store.usable).toBe(false);
    expect(store.current().size).toBe(2);
    store.record(undefined, page("/"), true);
    expect(warn).toHaveBeenLastCalledWith("[navStack] entry without idx");
    warn.mockRestore();
  });

  it("stores the stack in session storage", () => {
    const storage = session();
    const store = new NavStackStore(() => storage);
    store.record(0, page("/s/S1/folder/all-notes"), true);
    expect(JSON.parse(storage.data.get(NAV_STACK_KEY)!)).toEqual({ "0": { kind: "home", shelf: "S1" } });
    expect(new NavStackStore(() => storage).current().get(0)).toEqual({ kind: "home", shelf: "S1" });
  });
});

describe("overlays and outside openings", () => {
  it("counts overlay entries and goes back past them, or replaces with the shelf home", () => {
    expect(overlayDepth({ tgVersionPreview: "v1", tgSidePanel: "versions" })).toBe(2);
    expect(overlayDepth({ tgSidePanel: "versions" })).toBe(1);
    expect(overlayDepth(null)).toBe(0);
    const moves = { go: vi.fn(), replace: vi.fn() };
    backOutOfOverlays(moves, { tgVersionPreview: "v", tgSidePanel: "versions" }, 5, "/s/S/folder/all-notes");
    expect(moves.go).toHaveBeenCalledWith(-3);
    backOutOfOverlays(moves, { tgSidePanel: "versions" }, 1, "/s/S/folder/all-notes");
    expect(moves.replace).toHaveBeenCalledWith("/s/S/folder/all-notes");
  });

  it("a new layer drops the other layers' flags", () => {
    expect(layerState({ tgLayer1: true, tgSidePanel: "x", idx: 3 }, 2)).toEqual({ tgSidePanel: "x", tgLayer2: true });
  });

  it("puts the shelf home below a record opened from outside, once per task", async () => {
    const open = outsideOpener();
    const calls: string[] = [];
    const moves = { replace: (p: string) => void calls.push(`replace ${p}`), push: (p: string) => void calls.push(`push ${p}`) };
    expect(open(moves, "/s/S/folder/all-notes", "/s/S/note/N")).toBe(true);
    expect(open(moves, "/s/S/folder/all-notes", "/s/S/note/M")).toBe(false);
    expect(calls).toEqual(["replace /s/S/folder/all-notes", "push /s/S/note/N"]);
    await Promise.resolve();
    expect(open(moves, "/s/S/folder/all-notes", "/s/S/note/M")).toBe(true);
  });
});

describe("the return path", () => {
  it.each([
    ["/", true],
    ["/delete-account", true],
    ["/s/S1/note/N1?peek=N2", true],
    ["/s/S1/folder", true],
    ["/rescued/e1", true],
    ["//evil.example/x", false],
    ["/login", false],
    ["/login?next=/", false],
    ["https://evil.example/", false],
    ["/s/S1/note/a://b", false],
    [`/s/S1/note/${"a".repeat(501)}`, true],
    [`/s/S1/note/${"a".repeat(502)}`, false],
    ["/markdown-mirror", false],
    ["/s/S1/boat/1", false],
    ["/s/S1/note/N\u0000", false],
    ["relative", false],
  ])("%s → %s", (path, kept) => {
    expect(isReturnPath(path)).toBe(kept);
  });

  it("is taken once", () => {
    const storage = session();
    expect(keepReturnPath(storage, "/s/S1/note/N1?peek=N2")).toBe(true);
    expect(keepReturnPath(storage, "//x")).toBe(false);
    expect(takeReturnPath(storage)).toBe("/s/S1/note/N1?peek=N2");
    expect(storage.data.has(RETURN_PATH_KEY)).toBe(false);
    expect(takeReturnPath(storage)).toBeUndefined();
    storage.data.set(RETURN_PATH_KEY, "/login");
    expect(takeReturnPath(storage)).toBeUndefined();
  });
});

describe("pane layout", () => {
  it("reads positive whole widths and the open state", () => {
    const data = new Map([
      ["libraryPaneWidth", "280.4"],
      ["peekPaneWidth", "-3"],
      ["organizePaneWidth", "wide"],
      ["shelfPaneOpen", "0"],
    ]);
    const store = { getItem: (key: string) => data.get(key) ?? null, setItem: () => undefined };
    expect(readPaneWidth(store, "shelf")).toBe(280);
    expect(readPaneWidth(store, "peek")).toBeUndefined();
    expect(readPaneWidth(store, "organize")).toBeUndefined();
    expect(readPaneWidth(store, "settings")).toBeUndefined();
    expect(readShelfPaneOpen(store)).toBe(false);
    data.delete("shelfPaneOpen");
    expect(readShelfPaneOpen(store)).toBeUndefined();
  });
});
