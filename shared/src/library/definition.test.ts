import { describe, expect, it } from "vitest";
import { optionNamed } from "../optionNames";
import { strayDefinitionKey, isDefinitionKey, isReservedKey } from "./definitionKeys";
import { columnTable, isOptionId, mintOptionId, optionValueNamed, spelledNow, withOptionIds } from "./optionIds";
import { NOT_JSON, emptyDefinition, parseDatabaseContent, parseDefinitionJson } from "./parseDefinition";
import { allocateYamlName, ensureYamlNames, yamlKeyToIdMap, yamlNameOfLabel } from "./yamlNames";
import type { LibraryDefinition } from "../libraryDefinition";

const read = (text: unknown): LibraryDefinition => parseDatabaseContent(typeof text === "string" ? text : JSON.stringify(text)).definition;
const keysOf = (text: unknown): string[] => Object.keys(read(text).properties);

describe("parseDatabaseContent", () => {
  it.each([
    ["[1]", NOT_JSON],
    ["   ", NOT_JSON],
    [null, NOT_JSON],
  ])("%j fails with %j and reads as Title then Note", (text, error) => {
    const parsed = parseDatabaseContent(text);
    expect(parsed).toMatchObject({ ok: false, error });
    expect(parsed.definition).toEqual(emptyDefinition());
  });

  it("a lone brace fails with the parser's own message", () => {
    const parsed = parseDatabaseContent("{");
    expect(parsed.ok).toBe(false);
    expect(parsed.error).not.toBe(NOT_JSON);
    expect(parsed.error).not.toBe("");
    expect(Object.keys(parsed.definition.properties)).toEqual(["record.title", "record.body"]);
  });

  it("orders Title first and the note column last", () => {
    const props = { "record.body": { type: "note" }, "p-a-01": { name: "A" }, "p-b-02": { name: "B" }, "record.title": { name: "Name" } };
    expect(keysOf({ properties: props })).toEqual(["record.title", "p-a-01", "p-b-02", "record.body"]);
    expect(read({ properties: props }).properties["record.title"]?.name).toBe("Title");
  });

  it("keeps only the first created column, under record.created with format relative", () => {
    const def = read({ properties: { "p-x-01": { type: "created", name: "Made" }, "p-y-02": { type: "Created" } } });
    expect(Object.keys(def.properties)).toEqual(["record.title", "record.created", "record.body"]);
    expect(def.properties["record.created"]).toEqual({ type: "created", name: "Made", format: "relative" });
  });

  it.each([
    [7, 5],
    ["3", 3],
    ["12", undefined],
    [-2, 0],
    [2.9, 2],
  ])("decimalPlaces %j is kept as %j", (given, want) => {
    expect(read({ properties: { "p-n-01": { type: "number", decimalPlaces: given } } }).properties["p-n-01"]?.decimalPlaces).toBe(want);
  });

  it("cleans settings: relation, affixes, options and their maps, hide lists, deleted and purged columns", () => {
    const def = read({
      properties: {
        "p-r-01": { type: "relation", relation: { libraryId: " L ", mirrorKey: " " }, extra: 1 },
        "p-n-02": { type: "number", prefix: "\t\t$\r\n", suffix: "   ", showInMyZone: false, separators: true },
        "p-s-03": { type: "select", options: [" Red ", 3, "", "Red", null], optionColors: { Red: "red", "3": "pink", Gone: "blue" } },
        "p-gone-04": { name: "Gone" },
        "p-dead-05": { name: "Dead" },
        "p-dup-99": "not an object",
      },
      deletedProperties: { "record.title": {}, "p-r-01": {}, "P-DEAD-05": { name: "Old" }, "p-kept-06": {} },
      purgedProperties: { "P-GONE-04": { purgedAt: "x" }, "p-dead-05": {} },
      hiddenProperties: ["record.title", " P-R-01 ", "p-r-01", 5, "zzz"],
    });
    expect(def.properties["p-r-01"]).toMatchObject({ relation: { libraryId: "L", multi: true } });
    expect(def.properties["p-r-01"]).not.toHaveProperty("extra");
    expect(def.properties["p-n-02"]).toMatchObject({ prefix: " $ ", separators: true });
    expect(def.properties["p-n-02"]).not.toHaveProperty("suffix");
    expect(def.properties["p-s-03"]).toMatchObject({ options: ["Red", "3"], optionColors: { Red: "red" } });
    expect(def.properties["p-dup-99"]).toMatchObject({ name: "Field", yamlName: "field_4" });
    expect(Object.keys(def.properties)).not.toContain("p-gone-04");
    expect(Object.keys(def.deletedProperties ?? {})).toEqual(["p-kept-06"]);
    expect(def.purgedProperties).toEqual({ "P-GONE-04": { purgedAt: 0 }, "p-dead-05": { purgedAt: 0 } });
    expect(def.hiddenProperties).toEqual(["p-r-01", "5", "zzz"]);
  });

  it("a text nested past the argument depth reads as no definition, without throwing", () => {
    const deep = '{"properties":' + "[".repeat(190_000) + "]".repeat(190_000) + "}";
    expect(parseDatabaseContent(deep)).toMatchObject({ ok: false, error: "Invalid library definition" });
    expect(parseDefinitionJson(deep)).toBeNull();
  }, 60_000);
});

describe("YAML names", () => {
  it.each([
    ["Due date", "due_date"],
    ["2024 Plan \u{1f680}", "2024_plan_\u{1f680}"],
    ["  !!  ", "!!"],
    ["   ", "field"],
    ["Caf\u0065\u0301", "caf\u00e9"],
  ])("yamlNameOfLabel(%j) is %j", (label, want) => {
    expect(yamlNameOfLabel(label)).toBe(want);
  });

  it("allocates past taken names ignoring case", () => {
    expect(allocateYamlName("Due date", ["DUE_DATE", "due_date_2"])).toBe("due_date_3");
  });

  it("names columns: a second label gets _2, a reserved suffix is replaced, the history is kept clean", () => {
    const def = read({
      properties: {
        "p-a-01": { name: "Due date" },
        "p-b-02": { name: "Due date" },
        "p-c-03": { name: "Start", yamlName: "start__end", yamlNameHistory: ["begin", "x__zone", "BEGIN"] },
      },
    });
    expect(def.properties["p-a-01"]?.yamlName).toBe("due_date");
    expect(def.properties["p-b-02"]?.yamlName).toBe("due_date_2");
    expect(def.properties["p-c-03"]).toMatchObject({ yamlName: "start", yamlNameHistory: ["begin", "start"] });
  });

  it("columns sharing a YAML name: the first key keeps it; a deleted one sharing a live name moves", () => {
    const def = read({
      properties: { "p-b-02": { name: "B", yamlName: "same" }, "p-a-01": { name: "A", yamlName: "Same" } },
      deletedProperties: { "p-d-03": { name: "D", yamlName: "SAME", yamlNameHistory: ["same", "older"] } },
    });
    expect(def.properties["p-a-01"]?.yamlName).toBe("Same");
    expect(def.properties["p-b-02"]?.yamlName).toBe("b");
    expect(def.deletedProperties?.["p-d-03"]).toMatchObject({ yamlName: "d", yamlNameHistory: ["older", "d"] });
  });

  it("names 3,000 columns of one label apart", () => {
    const properties: Record<string, unknown> = {};
    for (let i = 0; i < 3_000; i++) properties[`p-s${i}-k${i}`] = { name: "Same" };
    const names = Object.values(read({ properties }).properties).flatMap((config) => (config.yamlName === undefined ? [] : [config.yamlName]));
    expect(new Set(names).size).toBe(names.length);
    expect(names).toContain("same_3000");
  }, 60_000);

  it("answers the same object when nothing moved", () => {
    const def = read({ properties: { "p-a-01": { name: "A" } } });
    expect(ensureYamlNames(def)).toBe(def);
  });

  it("maps names to keys: YAML names first, then past names, then names for people", () => {
    const def = read({
      properties: {
        "p-s-01": { name: "Status", yamlName: "status", yamlNameHistory: ["state"] },
        "p-t-02": { name: "State", yamlName: "phase" },
      },
    });
    const map = yamlKeyToIdMap(def);
    expect([map.get("status"), map.get("state"), map.get("phase")]).toEqual(["p-s-01", "p-s-01", "p-t-02"]);
  });
});

describe("option ids", () => {
  const L = "01K00000000000000000000000";
  const column = (options: string[], extra: Record<string, unknown> = {}): string =>
    JSON.stringify({ properties: { "p-s-01": { type: "select", options, ...extra } } });
  const idsOf = (text: string): Record<string, string> => (parseDefinitionJson(text)?.["properties"] as Record<string, { optionIds?: Record<string, string> }>)["p-s-01"]?.optionIds ?? {};
  const retiredOf = (text: string): unknown => (parseDefinitionJson(text)?.["properties"] as Record<string, { retiredOptions?: unknown }>)["p-s-01"]?.retiredOptions;

  it("mints ids from the seed, keeps given ones, retires removed ones and takes them back", () => {
    const first = withOptionIds(column(["Red", "Green"]), undefined, L);
    const ids = idsOf(first);
    expect(ids["Red"]).toBe(mintOptionId(L, "p-s-01", "red", 0));
    expect(isOptionId(ids["Green"])).toBe(true);
    expect(withOptionIds(first, first, L)).toBe(first);
    const withoutRed = withOptionIds(column(["Green"], { optionIds: { Green: ids["Green"] } }), first, L);
    expect(retiredOf(withoutRed)).toEqual({ [ids["Red"] as string]: "Red" });
    const back = withOptionIds(column(["Green", "red", "Blue"], { optionIds: { Green: ids["Green"] } }), withoutRed, L);
    expect(idsOf(back)["red"]).toBe(ids["Red"]);
    expect(idsOf(back)["Blue"]).toBe(mintOptionId(L, "p-s-01", "blue", 0));
    expect(retiredOf(back)).toBeUndefined();
  });

  it("a previous column is found by own member, in the live columns or else the deleted ones", () => {
    const previous = withOptionIds(JSON.stringify(JSON.parse('{"properties":{},"deletedProperties":{"constructor":{"type":"select","options":["A"]}}}')), undefined, L);
    const id = (JSON.parse(previous) as { deletedProperties: { constructor: { optionIds: { A: string } } } }).deletedProperties.constructor.optionIds.A;
    const next = withOptionIds('{"properties":{"constructor":{"type":"select","options":["B"]}}}', previous, L);
    expect((JSON.parse(next) as { properties: { constructor: { retiredOptions: unknown } } }).properties.constructor.retiredOptions).toEqual({ [id]: "A" });
  });

  it("an id the given definition names is kept, and no id is given twice", () => {
    const id = mintOptionId(L, "x", "y", 0);
    const table = columnTable({ options: ["A", "B"], optionIds: { A: id, B: id } }, undefined, L, "p-s-01");
    expect(table?.optionIds?.["A"]).toBe(id);
    expect(table?.optionIds?.["B"]).not.toBe(id);
  });

  it("reads ids back as names, retired ones by their last name, and spells past names as current ones", () => {
    const def = read({
      properties: {
        "p-s-01": { type: "multiselect", options: ["Open"], optionIds: { Open: "o:00000000000000000000000001" }, retiredOptions: { "o:00000000000000000000000002": "Old" }, optionNames: { Open: ["Todo"] } },
      },
    });
    const col = def.properties["p-s-01"];
    expect(optionValueNamed("o:00000000000000000000000001, o:00000000000000000000000002", col)).toBe("Open, Old");
    expect(optionValueNamed(["o:00000000000000000000000009"], col)).toEqual(["o:00000000000000000000000009"]);
    expect(spelledNow("todo, o:00000000000000000000000001", col)).toBe("Open, Open");
    expect(optionNamed(" todo ", ["Open"], { Open: ["Todo"] })).toBe("Open");
  });
});

describe("definition keys", () => {
  it.each([
    [{ properties: { notes: {} } }, "notes"],
    [{ properties: { "p-notes-x1": {}, "record.body": {} } }, null],
    ['{"purgedProperties":{"__proto__":{}}}', "__proto__"],
  ])("strayDefinitionKey(%j) is %j", (def, want) => {
    expect(strayDefinitionKey(typeof def === "string" ? JSON.parse(def) : def)).toBe(want);
  });
  it("reserved keys", () => {
    expect(["p-a-01", "due__END", "x__zone", "record.x", "__proto__"].every(isReservedKey)).toBe(true);
    expect(isReservedKey("due")).toBe(false);
    expect(isDefinitionKey("record.created_by")).toBe(true);
  });
});
