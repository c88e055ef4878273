import fc from "fast-check";
import { describe, expect, it } from "vitest";
import {
  DEFAULT_RECENT_COUNT,
  isPersonShelf,
  markKey,
  markKeysNaming,
  markOfRow,
  markRowOf,
  MARKS_CLOCK_SKEW_MS,
  parseMark,
  surfaceMarkKey,
  type Mark,
} from "./marks";

const NOW = 1_800_000_000_000;
const open = (over: Record<string, unknown>) => ({ family: "open", shelfId: "S1", kind: "note", id: "n1", at: NOW - 10, ...over });
const bookmark = (over: Record<string, unknown>) => ({ family: "bookmark", shelfId: "S1", kind: "note", id: "n1", at: NOW, rank: 1, operationId: "op1", ...over });

describe("parseMark", () => {
  it.each([
    [0.7, 1],
    [25, 20],
    [undefined, DEFAULT_RECENT_COUNT],
    [7.9, 7],
    [-3, 1],
  ])("reads a recent count of %s as %s", (value, expected) => {
    expect(parseMark({ family: "setting", name: "recentCount", at: NOW, value }, NOW)).toMatchObject({ value: expected });
  });

  it.each([
    ["an unknown setting", { family: "setting", name: "theme", at: NOW, value: 1 }],
    ["an inherited setting name", { family: "setting", name: "__proto__", at: NOW, value: 1 }],
    ["a recent count that is not finite", { family: "setting", name: "recentCount", at: NOW, value: Infinity }],
    ["a week start of 2", { family: "setting", name: "weekStart", at: NOW, value: 2 }],
    ["an unknown family", { family: "pin", shelfId: "S1", kind: "note", id: "n1", at: NOW }],
    ["an unknown kind", open({ kind: "constructor" })],
    ["an empty id", open({ id: "   " })],
    ["an id of 129 characters", open({ id: "x".repeat(129) })],
    ["a ranked time that is not whole", bookmark({ at: NOW + 0.5 })],
    ["a ranked time past the safe range", bookmark({ at: 2 ** 53 })],
    ["a ranked time below zero", bookmark({ at: -1 })],
    ["a ranked rank that is not finite", bookmark({ rank: NaN })],
    ["a ranked mark without an operation", bookmark({ operationId: " " })],
    ["a condition on the mark's own operation", bookmark({ expectedOperationId: "op1" })],
    ["a surface sort of an unknown key", { family: "surface", shelfId: "S1", surface: "all", at: NOW, filterId: null, sort: { key: "size", dir: "asc" } }],
    ["a list", [open({})]],
  ])("refuses %s", (_name, raw) => {
    expect(parseMark(raw, NOW)).toBeNull();
  });

  it.each([
    ["", null],
    ["x", "x"],
    ["  x \t", "x"],
    ["x".repeat(128), "x".repeat(128)],
    ["\u{1F600}".repeat(128), "\u{1F600}".repeat(128)],
    ["x".repeat(129), null],
  ])("trims id %j to 1..128 characters", (id, expected) => {
    const mark = parseMark(open({ id }), NOW);
    expect(mark === null ? null : (mark as { id: string }).id).toBe(expected);
  });

  it.each([
    [NaN, NOW],
    [-5, NOW],
    [NOW + 6 * 60_000, NOW],
    [NOW + MARKS_CLOCK_SKEW_MS, NOW + MARKS_CLOCK_SKEW_MS],
    [NOW - 1000.9, NOW - 1001],
    ["1", NOW],
  ])("dates a loose time of %s at %s", (at, expected) => {
    expect(parseMark(open({ at }), NOW)?.at).toBe(expected);
  });

  it("keeps a ranked mark's time as given and its condition, null included", () => {
    expect(parseMark(bookmark({ at: NOW + 3_600_000 }), NOW)?.at).toBe(NOW + 3_600_000);
    expect(parseMark(bookmark({ expectedOperationId: null }), NOW)).toMatchObject({ expectedOperationId: null });
    expect(parseMark(bookmark({ expectedOperationId: " op0 " }), NOW)).toMatchObject({ expectedOperationId: "op0" });
    expect(parseMark(bookmark({ rank: undefined }), NOW)).toMatchObject({ rank: null });
  });

  it("fills a surface's missing filter and sort with none", () => {
    expect(parseMark({ family: "surface", shelfId: "S1", surface: "all", at: NOW }, NOW)).toEqual({ family: "surface", shelfId: "S1", surface: "all", at: NOW, filterId: null, sort: null });
  });
});

describe("mark keys", () => {
  it("keys each family", () => {
    expect(markKey(parseMark({ family: "setting", name: "weekStart", at: NOW, value: 1 }, NOW) as Mark)).toBe("setting:weekStart");
    expect(markKey(parseMark({ family: "surface", shelfId: "S1", surface: "F1", at: NOW }, NOW) as Mark)).toBe(surfaceMarkKey("S1", "F1"));
    expect(markKey(parseMark(bookmark({}), NOW) as Mark)).toBe("bookmark:S1:note:n1");
  });

  it("names a target's open, bookmark and tab keys, and a folder's surface too", () => {
    expect(markKeysNaming("S1", { kind: "note", id: "n1" })).toEqual(["open:S1:note:n1", "bookmark:S1:note:n1", "tab:S1:note:n1"]);
    expect(markKeysNaming("S1", { kind: "folder", id: "F1" })).toEqual(["open:S1:folder:F1", "bookmark:S1:folder:F1", "tab:S1:folder:F1", "surface:S1:F1"]);
  });

  it("knows the person's shelf", () => {
    expect([isPersonShelf("USER#u1"), isPersonShelf("USER#"), isPersonShelf("S1"), isPersonShelf(7)]).toEqual([true, false, false, false]);
  });
});

describe("mark rows", () => {
  const id = fc.oneof(fc.constantFrom("__proto__", "constructor", "a:b", "\u{1F600}"), fc.string({ minLength: 1, maxLength: 20 }));
  const kind = fc.constantFrom("note", "view", "folder", "file", "action");
  const at = fc.integer({ min: 0, max: NOW });
  const raw = fc.oneof(
    fc.record({ family: fc.constant("setting"), name: fc.constantFrom("recentCount", "weekStart", "askBeforeTrash"), at, value: fc.constantFrom(0, 1, 3.5, 40) }),
    fc.record({ family: fc.constant("surface"), shelfId: id, surface: id, at, filterId: fc.option(id), sort: fc.option(fc.record({ key: fc.constantFrom("created", "modified", "title"), dir: fc.constantFrom("asc", "desc") })) }),
    fc.record({ family: fc.constant("open"), shelfId: id, kind, id, at }),
    fc.record({ family: fc.constantFrom("bookmark", "tab"), shelfId: id, kind, id, at, rank: fc.option(fc.double({ noNaN: true, noDefaultInfinity: true })), operationId: id }),
  );

  it("reads back every parsed mark from its row", () => {
    fc.assert(
      fc.property(raw, (r) => {
        const mark = parseMark(r, NOW);
        if (mark === null) return;
        expect(markOfRow(markRowOf(mark))).toEqual(mark);
      }),
    );
  });

  it("reads a row whose id is not its values' key as no mark", () => {
    const row = markRowOf(parseMark(open({ id: "__proto__" }), NOW) as Mark);
    expect(row.id).toBe("open:S1:note:__proto__");
    expect(markOfRow({ ...row, id: "open:S1:note:other" })).toBeNull();
    expect(markOfRow({ id: row.id, values: JSON.parse('{"__proto__": 1}') })).toBeNull();
  });
});
