import { describe, expect, it } from "vitest";
import { pickScalar } from "../notesApp/args";
import { parseDatabaseContent } from "../library/parseDefinition";
import { mergeDefinitionStrings } from "./definition";
import { mergeNoteMeta3, normalizeNoteMeta } from "./noteMeta";
import { mergeProperties3 } from "./properties";
import { applySpreadPatch, mergeSpreadConfigStrings, normalizeSpreadPatch, parseSpreadConfigLoose, spreadGuardView, spreadIdOf, stringifySpreadConfigLoose } from "./spread";
import { mergeViewConfig3 } from "./viewConfig";

const X = "01K00000000000000000000000";
const Y = "01K00000000000000000000001";
const Z = "01K00000000000000000000002";
const W = "01K00000000000000000000003";
const link = (id: string): string => `[[${id}]]`;
const def = (properties: Record<string, unknown>, rest: Record<string, unknown> = {}): string => JSON.stringify({ ...rest, properties });
const columnsOf = (text: string | undefined) => parseDatabaseContent(text).definition.properties;

describe("pickScalar", () => {
  it.each([
    ["mine changed", "a", "b", "a", "b"],
    ["theirs changed", "a", "a", "c", "c"],
    ["both changed", "a", "b", "c", "b"],
    ["none changed", "a", "a", "a", "a"],
    ["mine removed", "a", undefined, "a", undefined],
    ["undefined as null", null, undefined, null, null],
    ["objects by JSON", { x: 1, y: 2 }, { y: 2, x: 1 }, { x: 3 }, { x: 3 }],
  ])("%s", (_name, base, mine, theirs, want) => {
    expect(pickScalar<unknown>(base, mine, theirs)).toEqual(want);
  });
});

describe("mergeProperties3", () => {
  it.each([
    ["mine changed, theirs removed: overlap", { a: 1 }, { a: 2 }, {}, {}, { a: 2 }, ["a"]],
    ["mine removed, theirs unchanged", { a: 1 }, {}, { a: 1 }, {}, {}, []],
    ["both set the same", {}, { a: 1 }, { a: 1 }, {}, { a: 1 }, []],
    ["different keys", { a: 1 }, { a: 1, b: 2 }, { c: 3 }, {}, { b: 2, c: 3 }, []],
    ["multi relation: mine adds X, theirs removes Y", { r: [link(Y), link(Z)] }, { r: [link(Y), link(Z), link(X)] }, { r: [link(Z)] }, { r: true }, { r: [link(Z), link(X)] }, []],
    ["single relation: X against Z", { r: [link(Y)] }, { r: [link(X)] }, { r: [link(Z)] }, { r: false }, { r: [link(X)] }, ["r"]],
    ["relation with strays: overlap", { r: [link(Y)] }, { r: ["note " + link(X)] }, { r: [link(Z)] }, { r: true }, { r: ["note " + link(X)] }, ["r"]],
    ["both emptied a relation differently", { r: [link(Y)] }, { r: [] }, { r: [link(W)] }, { r: true }, { r: [link(W)] }, []],
  ])("%s", (_name, base, mine, theirs, relations, properties, overlapKeys) => {
    const rel = new Map(Object.entries(relations as Record<string, boolean>));
    expect(mergeProperties3(base, mine, theirs, rel)).toEqual({ properties, overlapKeys });
  });
});

describe("mergeDefinitionStrings", () => {
  const base = def({ "p-b-02": { name: "B", type: "text" }, "p-s-03": { name: "S", type: "select", options: ["Todo", "Done"] } });

  it("mine added a column and theirs renamed another: both stand; A kept, B adopted", () => {
    const mine = def({ "p-b-02": { name: "B", type: "text" }, "p-s-03": { name: "S", type: "select", options: ["Todo", "Done"] }, "p-a-01": { name: "A" } });
    const theirs = def({ "p-b-02": { name: "Bee", type: "text" }, "p-s-03": { name: "S", type: "select", options: ["Todo", "Done"] } });
    const merged = mergeDefinitionStrings(base, mine, theirs);
    expect(merged.adoptedKeys).toEqual(["p-b-02"]);
    expect(merged.keptKeys).toEqual(["p-a-01"]);
    const columns = columnsOf(merged.library);
    expect(columns["p-b-02"]?.name).toBe("Bee");
    expect(columns["p-a-01"]?.name).toBe("A");
  });

  it("mine renamed Todo to Open while theirs added Later: Open then Later, Open remembers Todo", () => {
    const mine = def({ "p-b-02": { name: "B", type: "text" }, "p-s-03": { name: "S", type: "select", options: ["Open", "Done"], optionNames: { Open: ["Todo"] } } });
    const theirs = def({ "p-b-02": { name: "B", type: "text" }, "p-s-03": { name: "S", type: "select", options: ["Todo", "Done", "Later"] } });
    const column = columnsOf(mergeDefinitionStrings(base, mine, theirs).library)["p-s-03"];
    expect(column?.options).toEqual(["Open", "Done", "Later"]);
    expect(column?.optionNames).toEqual({ Open: ["Todo"] });
  });

  it("both created Blocked: one option with the one minted id", () => {
    const id = "o:0000000000F2N5QJJ5PRSJ9HZM";
    const side = def({ "p-s-03": { name: "S", type: "select", options: ["Todo", "Done", "Blocked"], optionIds: { Blocked: id } } });
    const otherSide = def({ "p-s-03": { name: "S", type: "select", options: ["Blocked", "Todo", "Done"], optionIds: { Blocked: id }, optionColors: { Blocked: "red" } } });
    const baseS = def({ "p-s-03": { name: "S", type: "select", options: ["Todo", "Done"] } });
    const column = columnsOf(mergeDefinitionStrings(baseS, side, otherSide).library)["p-s-03"];
    expect(column?.options).toEqual(["Todo", "Done", "Blocked"]);
    expect(column?.optionIds).toEqual({ Blocked: id });
  });

  it("removed ids are retired and a purged key leaves every tier and answer", () => {
    const ids = { Todo: "o:00000000000000000000000001", Done: "o:00000000000000000000000002" };
    const b = def({ "p-s-03": { type: "select", options: ["Todo", "Done"], optionIds: ids }, "p-x-04": { name: "X" } });
    const m = def({ "p-s-03": { type: "select", options: ["Todo"], optionIds: { Todo: ids.Todo } }, "p-x-04": { name: "X2" } });
    const t = def({ "p-s-03": { type: "select", options: ["Todo", "Done", "New"], optionIds: { ...ids, New: "o:00000000000000000000000003" } } }, { purgedProperties: { "p-x-04": { purgedAt: 5 } } });
    const merged = mergeDefinitionStrings(b, m, t);
    const parsed = JSON.parse(merged.library as string);
    expect(parsed.properties["p-s-03"].options).toEqual(["Todo", "New"]);
    expect(parsed.properties["p-s-03"].retiredOptions).toEqual({ [ids.Done]: "Done" });
    expect(parsed.properties).not.toHaveProperty("p-x-04");
    expect(parsed.purgedProperties).toEqual({ "p-x-04": { purgedAt: 5 } });
    expect([...merged.adoptedKeys, ...merged.keptKeys]).not.toContain("p-x-04");
  });

  it.each([
    ["mine unchanged: theirs' text", def({ a: 1 } as never), def({ a: 1 } as never), "{ \"properties\": {} }", "{ \"properties\": {} }"],
    ["theirs not JSON, mine unchanged: theirs", "{}", "{}", "oops", "oops"],
    ["mine not JSON and changed: mine", "{}", "[1]", "{}", "[1]"],
    ["no base, theirs changed", undefined, undefined, "{}", "{}"],
  ])("%s", (_name, base, mine, theirs, want) => {
    expect(mergeDefinitionStrings(base, mine, theirs).library).toBe(want);
  });

  it("a column stored without a YAML name matches the same column with its derived name", () => {
    const b = def({ "p-a-01": { name: "A" } });
    const m = def({ "p-a-01": { name: "A", yamlName: "a", yamlNameHistory: ["a"] } }, { hiddenProperties: ["p-a-01"] });
    const t = def({ "p-a-01": { name: "A", type: "number" } });
    const merged = mergeDefinitionStrings(b, m, t);
    expect(merged.adoptedKeys).toEqual(["p-a-01"]);
    expect(JSON.parse(merged.library as string).properties["p-a-01"].type).toBe("number");
  });
});

describe("mergeViewConfig3", () => {
  it.each([
    ["both widened different columns", '{"columnWidths":{"a":1,"b":1}}', '{"columnWidths":{"a":2,"b":1}}', '{"columnWidths":{"a":1,"b":3}}', { columnWidths: { a: 2, b: 3 } }],
    ["a top-level key both set: mine", '{"sort":"a"}', '{"sort":"b"}', '{"sort":"c"}', { sort: "b" }],
    ["mine unchanged: theirs' text", '{"x":1}', '{ "x": 1 }', '{"x":2}', { x: 2 }],
    ["all emptied", '{"x":1}', "{}", '{"y":1}', { y: 1 }],
  ])("%s", (_name, base, mine, theirs, want) => {
    expect(JSON.parse(mergeViewConfig3(base, mine, theirs) as string)).toEqual(want);
  });
  it("an empty result is no config; a side that is no object falls back to the texts", () => {
    expect(mergeViewConfig3('{"a":1,"b":1}', '{"b":1}', '{"a":1}')).toBeUndefined();
    expect(mergeViewConfig3("{}", "[", "{}")).toBe("[");
    expect(mergeViewConfig3(undefined, undefined, '{"a":1}')).toBe('{"a":1}');
  });
});

describe("note meta", () => {
  it("normalises collapsed lines and merges key by key", () => {
    expect(normalizeNoteMeta({ collapsedLines: [3, 1, 3, 0, 2.5, "4"] })).toEqual({ collapsedLines: [1, 3] });
    expect(normalizeNoteMeta({ collapsedLines: [] })).toBeUndefined();
    expect(normalizeNoteMeta({ collapsedLines: Array.from({ length: 600 }, (_, i) => 600 - i) })?.["collapsedLines"]).toHaveLength(512);
    expect(mergeNoteMeta3({ collapsedLines: [1], x: 1 }, { collapsedLines: [1, 2], x: 1 }, { collapsedLines: [1], x: 2 })).toEqual({ collapsedLines: [1, 2], x: 2 });
    expect(mergeNoteMeta3({ x: 1 }, {}, { x: 1 })).toBeUndefined();
  });
});

describe("spreads", () => {
  it("a tile removed by theirs and moved by mine comes back with mine's settings", () => {
    const base = '{"tiles":[{"id":"a","rank":1},{"id":"b","rank":2}]}';
    const mine = '{"tiles":[{"id":"a","rank":3},{"id":"b","rank":2}]}';
    const theirs = '{"tiles":[{"id":"b","rank":2,"width":4}]}';
    const merged = mergeSpreadConfigStrings(base, mine, theirs);
    expect(JSON.parse(merged.config).tiles).toEqual([{ id: "b", rank: 2, width: 4 }, { id: "a", rank: 3 }]);
    expect(merged).toMatchObject({ keptTiles: ["a"], adoptedTiles: ["b"] });
  });

  it("settings and scope by field; tiles without a rank last", () => {
    const base = '{"tiles":[{"id":"a","width":1}],"scope":[{"library":"L","relation":"r"}]}';
    const mine = '{"tiles":[{"id":"a","width":2},{"id":"c"}],"scope":[{"library":"L","relation":"m"}]}';
    const theirs = '{"tiles":[{"id":"a","width":3,"frame":"x"},{"id":"d","rank":0}],"scope":[{"library":"L","relation":"t"},{"library":"K","relation":"k"}],"pick":{"library":"P"}}';
    const merged = mergeSpreadConfigStrings(base, mine, theirs);
    expect(JSON.parse(merged.config)).toEqual({
      tiles: [{ id: "d", rank: 0 }, { id: "a", width: 2, frame: "x" }, { id: "c" }],
      pick: { library: "P" },
      scope: [{ library: "L", relation: "m" }, { library: "K", relation: "k" }],
    });
    expect(merged).toMatchObject({ keptTiles: ["a", "c"], adoptedTiles: ["a", "d"], keptScope: ["L"], adoptedScope: ["K"] });
  });

  it("reads loosely, patches, and answers the guard's view", () => {
    const config = parseSpreadConfigLoose('{"tiles":[{"id":" a ","bogus":1,"rank":2},{"id":"a"},{"id":7},{"id":"b","rank":1}],"pick":{"library":" "},"scope":[{"library":"L","relation":"r"},{"library":"L","relation":"s"}]}');
    expect(stringifySpreadConfigLoose(config)).toBe('{"tiles":[{"id":"a","rank":2},{"id":"b","rank":1}],"scope":[{"library":"L","relation":"r"}]}');
    expect(parseSpreadConfigLoose("nope")).toEqual({ tiles: [] });
    const patch = normalizeSpreadPatch({ tiles: { b: { rank: null }, c: { rank: 0 } }, pick: { library: "P" }, scope: { L: null } });
    expect(patch).not.toBeNull();
    const patched = applySpreadPatch(config, patch as NonNullable<typeof patch>);
    expect(patched).toEqual({ tiles: [{ id: "c", rank: 0 }, { id: "a", rank: 2 }, { id: "b" }], pick: { library: "P" } });
    expect(normalizeSpreadPatch({ tiles: { a: { colour: 1 } } })).toBeNull();
    expect(normalizeSpreadPatch({ tiles: { " ": {} } })).toBeNull();
    expect(spreadGuardView(patched)).toEqual({ tiles: { c: { rank: 0 }, a: { rank: 2 }, b: {} }, pick: { library: "P" }, scope: {} });
    expect([spreadIdOf(null), spreadIdOf("F")]).toEqual(["spread:root", "spread:F"]);
  });
});

describe("texts nested 190,000 levels deep", () => {
  const deep = (open: string): string => open + "[".repeat(190_000) + "]".repeat(190_000) + "}";
  it("a definition, a view config and a spread read and merge without throwing", () => {
    const definition = deep('{"properties":{"p-a-01":{"name":"A","x":');
    const fine = def({ "p-a-01": { name: "A" } });
    expect(parseDatabaseContent(definition).ok).toBe(false);
    expect(mergeDefinitionStrings(fine, definition, fine).library).toBe(definition);
    expect(mergeDefinitionStrings(definition, definition, fine).library).toBe(fine);
    const config = deep('{"columnWidths":');
    expect(mergeViewConfig3("{}", config, '{"a":1}')).toBe(config);
    const spread = deep('{"tiles":[{"id":"a","width":');
    expect(parseSpreadConfigLoose(spread)).toEqual({ tiles: [] });
    expect(JSON.parse(mergeSpreadConfigStrings(spread, spread, '{"tiles":[{"id":"b"}]}').config)).toEqual({ tiles: [{ id: "b" }] });
  }, 120_000);
});
