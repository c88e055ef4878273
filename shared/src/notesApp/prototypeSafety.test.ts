// Names from people and from the wire as plain data: every public function of the notes model
// over keys, option names, YAML names and tile ids that an object literal would read through
// its prototype.

import { describe, expect, it } from "vitest";
import { objectOf, ownOf } from "../engine/own";
import { optionNamed } from "../optionNames";
import { columnOf, parseDatabaseContent } from "../library/parseDefinition";
import { optionValueAsId, optionValueNamed, propertiesAsOptionIds, spelledNow, withOptionIds } from "../library/optionIds";
import { absorbYamlKeysToIds, exportPropertiesLeavingLibrary, importPropertiesEnteringLibrary, migratePropertiesOnLibraryChange } from "../library/propertyConversion";
import { relationColumns, relationSide } from "../library/relations";
import { strayDefinitionKey } from "../library/definitionKeys";
import { yamlKeyToIdMap, yamlNameById } from "../library/yamlNames";
import { mergeDefinitionStrings } from "../merge/definition";
import { mergeNoteMeta3 } from "../merge/noteMeta";
import { canonicalPropertiesJson, clonePropertyMap, mergeProperties3 } from "../merge/properties";
import { applySpreadPatch, mergeSpreadConfigStrings, normalizeSpreadPatch, parseSpreadConfigLoose, spreadGuardView } from "../merge/spread";
import { mergeViewConfig3 } from "../merge/viewConfig";
import { propertiesGrewTooLarge } from "../propertySize";
import { propertyMapProblem, readPropertyTypes } from "./args";
import { applyPropertyOps, movedIntoColumn, renamedKeys, sweepPurged } from "./rowParts";

const NAMES = ["__proto__", "constructor", "prototype", "toString", "hasOwnProperty"];
const L = "01K00000000000000000000009";

/** Every object in the value has the plain prototype of its kind (walked without recursion). */
function plainEverywhere(value: unknown): boolean {
  const stack: unknown[] = [value];
  while (stack.length > 0) {
    const item = stack.pop();
    if (item instanceof Map) {
      stack.push(...item.keys(), ...item.values());
      continue;
    }
    if (typeof item !== "object" || item === null) continue;
    const proto: unknown = Object.getPrototypeOf(item);
    if (proto !== (Array.isArray(item) ? Array.prototype : Object.prototype)) return false;
    stack.push(...Object.values(item));
  }
  return true;
}

const own = (map: unknown, key: string): unknown => ownOf(map as Record<string, unknown>, key);

describe.each(NAMES)("the name %s", (name) => {
  const column = `p-c-01`;
  const text = JSON.stringify({
    properties: objectOf([
      [column, { name, yamlName: name, type: "select", options: [name, "Other"], optionColors: objectOf([[name, "red"]]), optionNames: objectOf([[name, ["Old"]]]) }],
      [name, { name: "Stray" }],
    ]),
  });
  const stored = withOptionIds(text, undefined, L);
  const definition = parseDatabaseContent(stored).definition;
  const id = own(definition.properties[column]?.optionIds, name) as string;

  it("reads and names definitions as data", () => {
    expect(Object.keys(definition.properties)).toEqual(["record.title", column, name, "record.body"]);
    const config = own(definition.properties, column) as Record<string, unknown>;
    expect(config).toMatchObject({ name, yamlName: name, options: [name, "Other"] });
    expect(own(config["optionColors"], name)).toBe("red");
    expect(own(config["optionNames"], name)).toEqual(["Old"]);
    expect(id).toMatch(/^o:/);
    expect(strayDefinitionKey(JSON.parse(stored))).toBe(name);
    expect(yamlKeyToIdMap(definition).get(name.toLowerCase())).toBe(column);
    expect(yamlNameById(definition).get(column)).toBe(name);
    expect(optionNamed(name, [name])).toBe(name);
    expect([optionValueNamed(id, definition.properties[column]), spelledNow("Old", definition.properties[column]), optionValueAsId(name, definition.properties[column])]).toEqual([name, name, id]);
    expect(plainEverywhere(definition)).toBe(true);
  });

  it("converts maps as data, and an absent member never reads as inherited", () => {
    const map = objectOf<unknown>([[column, id], [name, 1]]);
    const out = exportPropertiesLeavingLibrary(map, definition);
    expect(own(out, name)).toBe(name);
    expect(Object.keys(out).sort()).toEqual([name, "stray"].sort());
    expect(own(out, "stray")).toBe(1);
    const back = importPropertiesEnteringLibrary(out, definition);
    expect(own(back, column)).toBe(id);
    expect(canonicalPropertiesJson(migratePropertiesOnLibraryChange(map, definition, definition))).toBe(canonicalPropertiesJson(map));
    const plain = parseDatabaseContent("{}").definition;
    expect(columnOf(plain, name)).toBeUndefined();
    expect(relationSide(plain, name, L)).toBeNull();
    expect(absorbYamlKeysToIds(objectOf([[name, 1]]), plain)).toEqual(objectOf([[name, 1]]));
    expect(propertiesAsOptionIds(objectOf([[name, name]]), plain.properties)).toEqual(objectOf([[name, name]]));
    expect(relationColumns(plain).size).toBe(0);
    expect(plainEverywhere([out, back])).toBe(true);
  });

  it("property maps: clean, operate, weigh and merge", () => {
    const map = JSON.parse(`{${JSON.stringify(name)}: "v", "a": 1}`) as Record<string, unknown>;
    expect(own(clonePropertyMap(map), name)).toBe("v");
    expect(propertyMapProblem(map)).toBe(name === "__proto__" ? "property __proto__" : null);
    const ops = applyPropertyOps(map, { propertySets: objectOf([[name, "w"]]), propertyDeletes: ["a"] });
    expect(Object.keys(ops)).toEqual([name]);
    expect(Object.keys(sweepPurged(map, new Set([name.toLowerCase()])))).toEqual(["a"]);
    expect(own(renamedKeys(map, [[name, "b"]], undefined), "b")).toBe("v");
    expect(own(movedIntoColumn(map, name, column, new Set()), column)).toBe("v");
    expect(propertiesGrewTooLarge({}, map)).toBeNull();
    const merged = mergeProperties3({}, map, objectOf([[name, "t"]]), new Map([[name, true]]));
    expect(own(merged.properties, name)).toBe("v");
    expect(merged.overlapKeys).toEqual([name]);
    const [x, y] = ["[[01K00000000000000000000000]]", "[[01K00000000000000000000001]]"];
    const links = mergeProperties3({}, objectOf([[name, [x]]]), objectOf([[name, [y]]]), new Map([[name, true]]));
    expect(links).toEqual({ properties: objectOf([[name, [y, x]]]), overlapKeys: [] });
    expect(plainEverywhere([ops, merged])).toBe(true);
  });

  it("merges definitions, view configs, note meta and spreads as data", () => {
    const renamed = stored.replace(`"options":[${JSON.stringify(name)},"Other"]`, `"options":[${JSON.stringify(name)},"Other","New"]`);
    const theirs = stored.replace('"type":"select"', '"type":"select","format":"x"');
    const merged = mergeDefinitionStrings(stored, renamed, theirs);
    const result = JSON.parse(merged.library as string) as { properties: Record<string, Record<string, unknown>> };
    expect(Object.keys(result.properties)).toEqual([column, name]);
    expect(own(result.properties[column]?.["optionIds"], name)).toBe(id);
    expect(merged.keptKeys).toEqual([column]);
    const widths = (entries: [string, number][]): string => JSON.stringify({ columnWidths: objectOf(entries) });
    const view = JSON.parse(mergeViewConfig3(widths([]), widths([[name, 1]]), widths([["b", 2]])) as string) as { columnWidths: object };
    expect(Object.keys(view.columnWidths).sort()).toEqual(["b", name].sort());
    const meta = mergeNoteMeta3({}, objectOf([[name, 1]]), { x: 2 });
    expect(own(meta, name)).toBe(1);
    const spreadText = JSON.stringify({ tiles: [{ id: name, rank: 1 }], scope: [{ library: name, relation: "r" }] });
    const spread = parseSpreadConfigLoose(spreadText);
    const guard = spreadGuardView(spread);
    expect([Object.keys(guard.tiles), own(guard.scope, name)]).toEqual([[name], "r"]);
    const patch = normalizeSpreadPatch(JSON.parse(`{"tiles":{${JSON.stringify(name)}:{"width":2}},"scope":{${JSON.stringify(name)}:null}}`));
    const patched = applySpreadPatch(spread, patch as NonNullable<typeof patch>);
    expect(patched).toEqual({ tiles: [{ id: name, rank: 1, width: 2 }] });
    expect(JSON.parse(mergeSpreadConfigStrings(spreadText, spreadText, JSON.stringify({ tiles: [{ id: name, rank: 2 }] })).config).tiles).toEqual([{ id: name, rank: 2 }]);
    expect(Object.keys(readPropertyTypes(JSON.parse(`{${JSON.stringify(name)}:{"type":"text"}}`)))).toEqual([name]);
    expect(plainEverywhere([result, view, meta, guard, patched])).toBe(true);
  });
});

it("no function left a member on the shared prototypes", () => {
  expect(Object.getOwnPropertyNames(Object.prototype).filter((key) => !Object.getOwnPropertyNames(Object.getPrototypeOf({})).includes(key))).toEqual([]);
  expect(({} as Record<string, unknown>)["width"]).toBeUndefined();
  expect(({} as Record<string, unknown>)["Stray"]).toBeUndefined();
});
