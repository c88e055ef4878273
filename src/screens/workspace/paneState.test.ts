// What the shelf pane remembers: open keys and expanded libraries per shelf, unreadable values
// read as the defaults; the pane's width within bounds, shrunk in proportion on a narrow shell.

import { describe, expect, test } from "vitest";
import type { KeyValueStore } from "../../lib/ui/settings";
import {
  EXPANDED_LIBRARIES_KEY,
  SHELF_OPEN_KEY,
  draggedPaneWidth,
  draggedPeekWidth,
  readExpandedLibraries,
  readOpenKeys,
  rememberPaneWidth,
  rememberedPaneWidth,
  rememberedPeekWidth,
  rememberPeekWidth,
  shownPaneWidth,
  shownPeekWidth,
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

describe("the peek's width", () => {
  test.each([
    [undefined, 480],
    ["600", 600],
    ["319", 480],
    ["761", 480],
    ["wide", 480],
  ])("remembered %s reads %i", (kept, width) => {
    expect(rememberedPeekWidth(store(kept === undefined ? {} : { peekPaneWidth: kept }))).toBe(width);
  });

  test("dragged within 320 to 760, remembered as the peek pane's width", () => {
    expect([100, 320, 555.4, 760, 2000].map(draggedPeekWidth)).toEqual([320, 320, 555, 760, 760]);
    const s = store();
    rememberPeekWidth(s, 900);
    expect(s.map.get("peekPaneWidth")).toBe("760");
  });

  test.each([
    // width, desk, window -> shown
    [480, 1400, 1700, 480],
    [480, 800, 1100, 440], // the page keeps 360
    [760, 1400, 900, 675], // at most 75 % of the window
    [480, 660, 960, 0], // 300 left beside the page: the peek steps aside
    [480, 0, 1000, 480], // not measured yet
  ])("%i wide in a desk of %i and a window of %i shows %i", (width, desk, window, shown) => {
    expect(shownPeekWidth(width, desk, window)).toBe(shown);
  });
});
