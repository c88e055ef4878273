// What the shelf pane remembers: open keys and expanded libraries per shelf, unreadable values
// read as the defaults; the pane's width within bounds, shrunk in proportion on a narrow shell.

import { describe, expect, test } from "vitest";
import type { KeyValueStore } from "../../lib/ui/settings";
import {
  EXPANDED_LIBRARIES_KEY,
  SHELF_OPEN_KEY,
  draggedPaneWidth,
  readExpandedLibraries,
  readOpenKeys,
  rememberPaneWidth,
  rememberedPaneWidth,
  shownPaneWidth,
  writeExpandedLibraries,
  writeOpenKeys,
} from "./paneState";

function store(initial: Record<string, string> = {}): KeyValueStore & { map: Map<string, string> } {
  const map = new Map(Object.entries(initial));
  return { map, getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) };
}

describe("open keys and expanded libraries", () => {
  test("kept per shelf; a shelf with nothing stored opens the default", () => {
    const s = store();
    expect(readOpenKeys(s, "A")).toEqual(["__library__"]);
    writeOpenKeys(s, "A", ["F1", "__trash__"]);
    writeOpenKeys(s, "B", ["F2"]);
    writeExpandedLibraries(s, "A", ["L1"]);
    expect(readOpenKeys(s, "A")).toEqual(["F1", "__trash__"]);
    expect(readOpenKeys(s, "B")).toEqual(["F2"]);
    expect(readExpandedLibraries(s, "A")).toEqual(["L1"]);
    expect(readExpandedLibraries(s, "B")).toEqual([]);
  });

  test.each([
    ["not JSON", "{"],
    ["a list", "[]"],
    ["a list of numbers", JSON.stringify({ A: [1, 2] })],
    ["a string", JSON.stringify({ A: "F1" })],
    ["null", "null"],
  ])("an unreadable value (%s) reads as the default", (_name, text) => {
    const s = store({ [SHELF_OPEN_KEY]: text, [EXPANDED_LIBRARIES_KEY]: text });
    expect(readOpenKeys(s, "A")).toEqual(["__library__"]);
    expect(readExpandedLibraries(s, "A")).toEqual([]);
    writeOpenKeys(s, "A", ["F1"]);
    expect(readOpenKeys(s, "A")).toEqual(["F1"]);
  });

  test("inherited names are shelf ids like any other", () => {
    const s = store();
    expect(readOpenKeys(s, "__proto__")).toEqual(["__library__"]);
    expect(readOpenKeys(s, "constructor")).toEqual(["__library__"]);
    writeOpenKeys(s, "__proto__", ["F1"]);
    expect(readOpenKeys(s, "__proto__")).toEqual(["F1"]);
    expect(readOpenKeys(s, "A")).toEqual(["__library__"]);
  });

  test("a store that throws reads the defaults and writes nothing", () => {
    const broken: KeyValueStore = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
    };
    expect(readOpenKeys(broken, "A")).toEqual(["__library__"]);
    expect(() => writeOpenKeys(broken, "A", ["F1"])).not.toThrow();
  });
});

describe("pane width", () => {
  test.each([
    [undefined, 300],
    ["239", 300],
    ["240", 240],
    ["450", 450],
    ["660", 660],
    ["700", 300],
    ["wide", 300],
  ])("a remembered width of %s reads %s", (stored, width) => {
    expect(rememberedPaneWidth(store(stored === undefined ? {} : { libraryPaneWidth: stored }))).toBe(width);
  });

  test("touch devices take 415", () => {
    expect(rememberedPaneWidth(store({ libraryPaneWidth: "450" }), true)).toBe(415);
  });

  test.each([
    [300, 1200, 300],
    [300, 988, 300],
    [300, 800, 243],
    [300, 400, 192],
    [600, 900, 419],
  ])("a %s px pane in a %s px shell shows at %s", (width, shell, shown) => {
    expect(shownPaneWidth(width, shell)).toBe(shown);
  });

  test("a drag keeps within 240 to 660 and is remembered", () => {
    expect(draggedPaneWidth(100)).toBe(240);
    expect(draggedPaneWidth(900)).toBe(660);
    const s = store();
    rememberPaneWidth(s, 512.4);
    expect(rememberedPaneWidth(s)).toBe(512);
  });
});
