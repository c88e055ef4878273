import { describe, expect, it } from "vitest";
import { validFilterNodes, parseFilterRules } from "../filters";
import { propertyMapProblem, readPropertyTypes, readTypeHint } from "../notesApp/args";
import { applyPropertyOps, freeformDeletes, movedIntoColumn, renamedKeys, sweepPurged } from "../notesApp/rowParts";
import { notesRow, notesShelf } from "../notesApp/shelf.test-support";
import { libraryOwnedKeys, purgedKeysAsShown, purgedKeysOf, relationColumnsOf } from "../notesApp/mutators/common";
import { canonicalPropertiesJson, clonePropertyMap, propertyValuesEqual, samePropertyMaps } from "../merge/properties";
import { PROPERTIES_MAX_BYTES, propertiesGrewTooLarge, propertiesSizeProblem } from "../propertySize";
import { isEmptyPropertyValue, isPropertyValue } from "../propertyValue";
import { parseDatabaseContent } from "./parseDefinition";
import { convertPropertiesForLibraryChange, exportPropertiesLeavingLibrary, importPropertiesEnteringLibrary } from "./propertyConversion";
import { applyMirrorEdge, mergeRelationLinks, pairedMirror, readRelationLinks, relationLinksForIds, relationSide } from "./relations";

const A = "01K00000000000000000000000";
const B = "01K00000000000000000000001";
const C = "01K00000000000000000000002";
const link = (id: string): string => `[[${id}]]`;
const defOf = (value: unknown) => parseDatabaseContent(JSON.stringify(value)).definition;

describe("property values and maps", () => {
  it.each([
    [null, true],
    ["x", true],
    [Number.NaN, false],
    [["a", "b"], true],
    [["a", 1], false],
    [{ start: "2026-01-01", zone: "UTC" }, true],
    [{ start: "2026-01-01", other: 1 }, false],
    [{}, false],
  ])("isPropertyValue(%j) is %j", (value, want) => {
    expect(isPropertyValue(value)).toBe(want);
  });

  it("empty values, maps refused by key or value", () => {
    expect([undefined, null, "  ", []].every(isEmptyPropertyValue)).toBe(true);
    expect(isEmptyPropertyValue(0)).toBe(false);
    expect(propertyMapProblem(JSON.parse('{"__proto__ ": 1}'))).toBe("property __proto__");
    expect(propertyMapProblem({ a: { b: 1 } })).toBe("property a");
    expect(propertyMapProblem({ a: undefined, b: ["x"] })).toBeNull();
    expect(propertyMapProblem([1])).not.toBeNull();
  });

  it("caps: a value that was larger may be saved, a new one may not, a link list never counts", () => {
    const big = "x".repeat(8_191);
    expect(propertiesGrewTooLarge({ a: "x".repeat(8_998) }, { a: big })).toBeNull();
    expect(propertiesGrewTooLarge({}, { a: big })).toEqual({ kind: "value", key: "a", bytes: 8_193 });
    expect(propertiesGrewTooLarge({ a: [link(A)] }, { a: big })).toMatchObject({ kind: "value" });
    const links = Array.from({ length: 500 }, (_, i) => link(A.slice(0, 22) + String(1000 + i)));
    expect(propertiesGrewTooLarge(undefined, { a: links })).toBeNull();
    const huge: Record<string, string> = {};
    for (let i = 0; i < 10; i++) huge["k" + i] = "y".repeat(8_000);
    expect(propertiesGrewTooLarge(undefined, huge)).toMatchObject({ kind: "total" });
    expect(propertiesGrewTooLarge(huge, huge)).toBeNull();
    expect(propertiesSizeProblem(huge)?.kind).toBe("total");
    expect(PROPERTIES_MAX_BYTES).toBe(65_536);
  });

  it("cleaning, comparing and ordering maps", () => {
    expect(clonePropertyMap({ " a ": 1, " ": 2, b: undefined })).toEqual({ a: 1 });
    expect(propertyValuesEqual(["1"], [1])).toBe(true);
    expect(propertyValuesEqual({ start: "x" }, { start: "x", end: undefined })).toBe(true);
    expect(canonicalPropertiesJson({ b: 1, \u00c9: 2, a: { z: 1, y: 2 }, A: 3 })).toBe('{"A":3,"a":{"y":2,"z":1},"b":1,"\u00c9":2}');
    expect(samePropertyMaps(undefined, {})).toBe(true);
  });

  it("map operations", () => {
    expect(applyPropertyOps({ a: 1, b: 2 }, { propertyDeletes: [" a ", " "], propertySets: { " c ": 3, b: undefined } })).toEqual({ b: 2, c: 3 });
    expect(sweepPurged({ Due: 1, x: 2 }, new Set(["due"]))).toEqual({ x: 2 });
    expect(freeformDeletes(["a", "Status", "p-x-01"], new Set(["a", "Status"]), new Set(["status"]))).toEqual(["a", "p-x-01"]);
    expect(freeformDeletes(["a"], new Set(["a"]), null)).toEqual([]);
    expect(freeformDeletes(["a"], new Set(["a"]), undefined)).toEqual(["a"]);
    expect(renamedKeys({ a: 1, b: "x", c: 2 }, [["a", "b"], ["c", "status"], ["c", "d"]], new Set(["status"]))).toEqual({ a: 1, b: "x", d: 2 });
    expect(renamedKeys({ a: 1 }, [["a", "b"]], null)).toEqual({ a: 1 });
    expect(movedIntoColumn({ due: 1 }, "due", "p-due-01", new Set(["p-due-01"]))).toEqual({ "p-due-01": 1 });
    expect(movedIntoColumn({ due: 1, "p-due-01": 2 }, "due", "p-due-01", new Set())).toEqual({ due: 1, "p-due-01": 2 });
  });

  it("type hints and filter rules", () => {
    expect(readTypeHint({ type: " Select ", options: ["A", "a", " B "] })).toEqual({ ok: true, hint: { type: "select", options: ["A", "B"] } });
    expect(readTypeHint({ type: "relation" })).toEqual({ ok: false, error: "invalid type hint" });
    expect(readTypeHint({ type: "select", options: [1] })).toEqual({ ok: false, error: "invalid options" });
    const types = readPropertyTypes(JSON.parse('{"__proto__":{"type":"text"},"constructor":{"type":"nope"}}'));
    expect(Object.keys(types)).toEqual(["__proto__"]);
    expect(Object.getPrototypeOf(types)).toBe(Object.prototype);
    const rule = { property: "a", op: "eq" };
    let nodes: unknown[] = [rule];
    for (let i = 0; i < 32; i++) nodes = [{ type: "group", id: "g" + i, match: "all", rules: nodes }];
    expect(validFilterNodes(nodes)).toBe(true);
    expect(validFilterNodes([{ type: "group", id: "x", match: "any", rules: nodes }])).toBe(false);
    expect(validFilterNodes([{ property: "a", op: "" }])).toBe(false);
    expect(parseFilterRules("[" + "[".repeat(190_000) + "]".repeat(190_000) + "]")).toBeNull();
  }, 60_000);
});

describe("relations", () => {
  it.each([
    [`${link(A)}, ${link(B)}`, [A, B], false],
    [`${link(A)} and ${link(B)}`, [A, B], true],
    [[link(A), B, link(A)], [A, B], false],
    [[link(A), 3], [A], true],
    ["  ", [], false],
    ["[[not an id]]", [], true],
  ])("readRelationLinks(%j)", (raw, ids, strays) => {
    expect(readRelationLinks(raw)).toEqual({ ids, strays });
  });

  it("merges links: theirs without mine's removals, then mine's additions; single keeps mine's; strays refuse", () => {
    expect(mergeRelationLinks([link(A), link(B)], [link(A), link(B), link(C)], [link(A)], true)).toEqual([link(A), link(C)]);
    expect(mergeRelationLinks([link(A)], [link(B)], [link(C)], false)).toEqual([link(B)]);
    expect(mergeRelationLinks([link(A)], "x " + link(B), [link(C)], true)).toBeNull();
    expect(relationLinksForIds([" " + A, A, ""])).toEqual([link(A)]);
  });

  it("mirrors and edges", () => {
    const here = defOf({ properties: { "p-r-01": { type: "relation", relation: { libraryId: "L2", mirrorKey: "p-m-02" } }, "p-s-03": { type: "relation", relation: { libraryId: "L1", mirrorKey: "p-s-03" } } } });
    const there = defOf({ properties: { "p-m-02": { type: "relation", relation: { libraryId: "L1", mirrorKey: "p-r-01", multi: false } } } });
    const side = relationSide(here, "p-r-01", "L1");
    expect(pairedMirror(side as NonNullable<typeof side>, there)).toMatchObject({ libraryId: "L2", key: "p-m-02", relation: { multi: false } });
    const self = relationSide(here, "p-s-03", "L1");
    expect(pairedMirror(self as NonNullable<typeof self>, undefined)).toBe(self);
    expect(relationSide(here, "constructor", "L1")).toBeNull();
    expect(applyMirrorEdge([A, B], B, "remove", true)).toEqual({ ids: [A], displaced: [] });
    expect(applyMirrorEdge([A], C, "remove", true)).toBeNull();
    expect(applyMirrorEdge([A], A, "add", true)).toBeNull();
    expect(applyMirrorEdge([A], C, "add", false)).toEqual({ ids: [C], displaced: [A] });
    expect(applyMirrorEdge([C], C, "add", false)).toBeNull();
  });
});

describe("conversion", () => {
  it("leaving: a column takes its YAML name and a free-form key of that name moves to _2", () => {
    const def = defOf({ properties: { "p-due-ab12": { name: "Due", yamlName: "due" } } });
    expect(exportPropertiesLeavingLibrary({ "p-due-ab12": "2026-01-01", due: "soon" }, def)).toEqual({ due: "2026-01-01", due_2: "soon" });
  });

  it("leaving: plain stable ids lose their id, purged keys go, select ids become names", () => {
    const def = defOf({
      properties: { "p-s-01": { name: "S", type: "select", options: ["Open"], optionIds: { Open: "o:00000000000000000000000001" } } },
      purgedProperties: { "p-gone-02": {} },
    });
    expect(exportPropertiesLeavingLibrary({ "p-s-01": "o:00000000000000000000000001", "p-gone-02": 1, "p-other-zz": 2 }, def)).toEqual({ s: "Open", other: 2 });
  });

  it("entering: the YAML name fills the column, a past name stays free-form, a computed column's value is dropped", () => {
    const def = defOf({
      properties: {
        "p-status-01": { name: "Status", yamlName: "status", yamlNameHistory: ["state"], type: "select", options: ["Done"], optionIds: { Done: "o:00000000000000000000000001" } },
        "p-f-02": { name: "Score", type: "formula", formula: { src: "1" } },
      },
    });
    expect(importPropertiesEnteringLibrary({ state: "x", status: "Done", score: 3, free: 1 }, def)).toEqual({ "p-status-01": "o:00000000000000000000000001", state: "x", free: 1 });
    expect(importPropertiesEnteringLibrary({ State: "Done" }, def)).toEqual({ "p-status-01": "o:00000000000000000000000001" });
  });

  it("between libraries, through their texts", () => {
    const one = JSON.stringify({ properties: { "p-a-01": { name: "Alpha" } } });
    const two = JSON.stringify({ properties: { "p-b-02": { name: "Alpha" } } });
    expect(convertPropertiesForLibraryChange({ "p-a-01": 5 }, one, two)).toEqual({ "p-b-02": 5 });
    expect(convertPropertiesForLibraryChange({ "p-a-01": 5 }, one, " ")).toEqual({ alpha: 5 });
  });
});

describe("library readers", () => {
  it("read purged, owned and relation keys through the folder, and past names at a rev", () => {
    const before = { properties: { "p-due-01": { name: "Due", yamlName: "due_on" }, "p-r-02": { type: "relation", relation: { libraryId: "L" } } } };
    const after = { ...before, purgedProperties: { "P-DUE-01": { purgedAt: 1 } } };
    const reader = notesShelf([
      notesRow("folder", "L", { library: JSON.stringify(before) }, 3),
      notesRow("folder", "L", { library: JSON.stringify(after) }, 5),
      notesRow("folder", "bad", { library: "{" }),
      notesRow("folder", "gone", { library: "{}", deleted: true }),
    ]).tx;
    expect([...purgedKeysOf(reader, "L")]).toEqual(["p-due-01"]);
    expect([...purgedKeysAsShown(reader, reader, "L", 3)].sort()).toEqual(["due", "due_on", "p-due-01"]);
    expect([...(libraryOwnedKeys(reader, "L") ?? [])].sort()).toEqual(["p-due-01", "p-r-02"]);
    expect(libraryOwnedKeys(reader, "bad")).toBeNull();
    expect(libraryOwnedKeys(reader, "gone")?.size).toBe(0);
    expect([...relationColumnsOf(reader, "L")]).toEqual([["p-r-02", true]]);
  });
});
