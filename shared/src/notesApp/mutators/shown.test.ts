import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { putOwn } from "../../engine/own";
import { absorbYamlKeysToIds } from "../../library/propertyConversion";
import { propertiesAsOptionIds } from "../../library/optionIds";
import { clonePropertyMap, propsOrUndefined, type PropertyMap } from "../../merge/properties";
import { isEmptyPropertyValue } from "../../propertyValue";
import type { FolderRecord } from "../../records";
import { sweepPurged } from "../rowParts";
import { definitionOfText } from "./common";
import type { FolderReader } from "./folders";
import { enterLibrary, enterLibrarySwept } from "./shown";

// Entering a library re-types each note's keys: every key that is not a column id is absorbed
// alone, in the note's order. Absorbing each key with the general conversion is the plain
// statement of that rule; the mutators do it in one pass, remembering where a key goes.
function keyByKey(properties: unknown, library: string): PropertyMap | undefined {
  const definition = definitionOfText(library);
  const clean = clonePropertyMap(properties);
  const columns = new Set(Object.keys(definition.properties));
  const out: PropertyMap = {};
  for (const key of Object.keys(clean)) if (columns.has(key)) putOwn(out, key, clean[key]);
  for (const key of Object.keys(clean)) {
    if (columns.has(key)) continue;
    const single: PropertyMap = {};
    putOwn(single, key, clean[key]);
    const absorbed = absorbYamlKeysToIds(single, definition, { liveOnly: true });
    const [moved] = Object.keys(absorbed);
    if (moved === undefined) continue;
    const taken = Object.prototype.hasOwnProperty.call(out, moved) && !isEmptyPropertyValue(out[moved]);
    if (moved !== key && !taken) putOwn(out, moved, absorbed[moved]);
    else if (!Object.prototype.hasOwnProperty.call(out, key)) putOwn(out, key, clean[key]);
  }
  return propsOrUndefined(propertiesAsOptionIds(out, definition.properties));
}

const LIBRARY = JSON.stringify({
  properties: {
    "p-status-01": { type: "select", name: "Status", options: ["Open", "Done"], optionIds: { Open: "o:00000000000000000000000001", Done: "o:00000000000000000000000002" } },
    "p-tags-01": { type: "multiselect", name: "Tags", options: ["a", "b"], optionIds: { a: "o:00000000000000000000000003", b: "o:00000000000000000000000004" } },
    "p-due-01": { type: "date", name: "Due", yamlName: "deadline", yamlNameHistory: ["due date"] },
    "p-sum-01": { type: "formula", name: "Sum", formula: "1" },
    "p-note-01": { type: "text", name: "Note", optionIds: { Open: "o:00000000000000000000000009" } },
    constructor: { type: "text", name: "Proto" },
  },
  purgedProperties: { "p-old-01": { type: "text", name: "Old" } },
});

const folders: FolderReader = {
  folder: (id) => (id === "L" ? ({ id: "L", name: "L", deleted: false, library: LIBRARY } as unknown as FolderRecord) : undefined),
  up: () => ({ folders: [] }) as never,
};

const key = fc.constantFrom(
  "p-status-01",
  "Status",
  " status ",
  "STATUS",
  "Tags",
  "p-tags-01",
  "deadline",
  "Due Date",
  "due",
  "Sum",
  "p-sum-01",
  "Note",
  "Proto",
  "constructor",
  "__proto__",
  "toString",
  "old",
  "Free",
  "",
);
const value = fc.constantFrom<unknown>("Open", "Done", "x", "", null, 3, ["a", "b"], ["a", "zz"], [], { start: "2026-01-01" }, true);

describe("entering a library in one pass", () => {
  it("re-types a note's properties as absorbing each key alone does, keys in the same order", () => {
    fc.assert(
      fc.property(fc.array(fc.tuple(key, value), { maxLength: 12 }), (pairs) => {
        const properties: PropertyMap = {};
        for (const [k, v] of pairs) putOwn(properties, k, v);
        const want = keyByKey(properties, LIBRARY);
        const got = enterLibrary(folders, "L", properties);
        expect(got === undefined ? undefined : Object.entries(got)).toEqual(want === undefined ? undefined : Object.entries(want));
        for (const purged of [new Set(["old", "status"]), new Set<string>()]) {
          const swept = enterLibrarySwept(folders, "L", properties, purged);
          const sweptWant = propsOrUndefined(sweepPurged(want, purged));
          expect(swept === undefined ? undefined : Object.entries(swept)).toEqual(sweptWant === undefined ? undefined : Object.entries(sweptWant));
          // The note's own map and lists are never shared with what it is given.
          const given = new Set(Object.values(properties));
          for (const v of Object.values(swept ?? {})) if (typeof v === "object" && v !== null) expect(given.has(v)).toBe(false);
        }
      }),
      { numRuns: 500 },
    );
  });

  it("moves names onto empty columns, option names to ids, and drops values of computed columns", () => {
    const got = enterLibrary(folders, "L", { Free: 2, Status: "Open", "p-due-01": "", deadline: "x", Sum: 1, Tags: ["a", "zz"], "p-note-01": "Open" });
    expect(Object.entries(got ?? {})).toEqual([
      ["p-due-01", "x"],
      ["p-note-01", "Open"],
      ["Free", 2],
      ["p-status-01", "o:00000000000000000000000001"],
      ["p-tags-01", ["o:00000000000000000000000003", "zz"]],
    ]);
  });

  it("leaves the properties as they are, cleaned, outside a library", () => {
    expect(enterLibrary(folders, "nowhere", { " a ": 1, b: undefined })).toEqual({ a: 1 });
    expect(enterLibrarySwept(folders, "nowhere", { a: 1, Old: 2 }, new Set(["old"]))).toEqual({ a: 1 });
  });
});
