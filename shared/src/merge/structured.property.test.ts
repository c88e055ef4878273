import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { canonicalJson } from "../canonicalJson";
import { objectOf, putOwn } from "../engine/own";
import { withOptionIds } from "../library/optionIds";
import { parseDatabaseContent } from "../library/parseDefinition";
import { migratePropertiesOnLibraryChange } from "../library/propertyConversion";
import { pickScalar } from "../notesApp/args";
import { mergeDefinitionStrings } from "./definition";
import { mergeNoteMeta3, normalizeNoteMeta } from "./noteMeta";
import { canonicalPropertiesJson, mergeProperties3 } from "./properties";
import { mergeSpreadConfigStrings, parseSpreadConfigLoose, sortTiles, stringifySpreadConfigLoose } from "./spread";
import { mergeViewConfig3 } from "./viewConfig";

const RUNS = { numRuns: 150 };
const IDS = ["01K00000000000000000000000", "01K00000000000000000000001", "01K00000000000000000000002"];
const KEYS = ["a", "b", "r", "s", "__proto__", "constructor", "toString"];
const RELATIONS = new Map([
  ["r", true],
  ["s", false],
]);

const value = fc.oneof(fc.constant(null), fc.string({ maxLength: 3 }), fc.integer({ min: 0, max: 3 }), fc.boolean(), fc.array(fc.constantFrom("x", "y"), { maxLength: 2 }));
const links = fc.subarray(IDS).map((ids) => ids.map((id) => `[[${id}]]`));
const propertyMap = fc
  .array(fc.tuple(fc.constantFrom(...KEYS), value, links), { maxLength: 6 })
  .map((entries) => objectOf(entries.map(([key, v, l]) => [key, key === "r" || key === "s" ? l : v] as const)));

function reversed(map: Record<string, unknown>): Record<string, unknown> {
  return objectOf(Object.keys(map).reverse().map((key) => [key, map[key]] as const));
}

describe("merge laws", () => {
  it("pickScalar: merge(b, m, b) = m, merge(b, b, t) = t, merge(b, x, x) = x", () => {
    fc.assert(
      fc.property(fc.jsonValue({ maxDepth: 2 }), fc.jsonValue({ maxDepth: 2 }), (b, x) => {
        expect(canonicalJson(pickScalar(b, x, b))).toBe(canonicalJson(x));
        expect(canonicalJson(pickScalar(b, b, x))).toBe(canonicalJson(x));
        expect(canonicalJson(pickScalar(b, x, x))).toBe(canonicalJson(x));
      }),
      RUNS,
    );
  });

  it("property maps: the three laws, and no answer depends on key order", () => {
    fc.assert(
      fc.property(propertyMap, propertyMap, propertyMap, (b, m, t) => {
        const same = (got: unknown, want: unknown): void => expect(canonicalPropertiesJson(got)).toBe(canonicalPropertiesJson(want));
        same(mergeProperties3(b, m, b, RELATIONS).properties, m);
        same(mergeProperties3(b, b, t, RELATIONS).properties, t);
        same(mergeProperties3(b, m, m, RELATIONS).properties, m);
        const one = mergeProperties3(b, m, t, RELATIONS);
        const two = mergeProperties3(reversed(b), reversed(m), reversed(t), RELATIONS);
        same(one.properties, two.properties);
        expect(one.overlapKeys).toEqual(two.overlapKeys);
      }),
      RUNS,
    );
  });

  const config = fc
    .record({ sort: fc.option(fc.constantFrom("a", "b")), columnWidths: fc.option(fc.dictionary(fc.constantFrom("a", "b", "c"), fc.integer({ min: 1, max: 3 }))), hidden: fc.option(fc.boolean()) })
    .map((record) => JSON.stringify(Object.fromEntries(Object.entries(record).filter(([, v]) => v !== null))));
  const viewSame = (got: string | undefined, want: string | undefined): void => expect(canonicalJson(JSON.parse(got ?? "{}"))).toBe(canonicalJson(JSON.parse(want ?? "{}")));

  it("view configs: the three laws and key order", () => {
    fc.assert(
      fc.property(config, config, config, (b, m, t) => {
        viewSame(mergeViewConfig3(b, m, b), m);
        viewSame(mergeViewConfig3(b, b, t), t);
        viewSame(mergeViewConfig3(b, m, m), m);
        const flip = (text: string): string => JSON.stringify(reversed(JSON.parse(text) as Record<string, unknown>));
        viewSame(mergeViewConfig3(b, m, t), mergeViewConfig3(flip(b), flip(m), flip(t)));
      }),
      RUNS,
    );
  });

  const meta = fc.record({ collapsedLines: fc.option(fc.array(fc.integer({ min: 1, max: 9 }), { maxLength: 4 })), x: fc.option(fc.integer({ min: 0, max: 2 })) }).map((record) => Object.fromEntries(Object.entries(record).filter(([, v]) => v !== null)));

  it("note meta: the three laws", () => {
    fc.assert(
      fc.property(meta, meta, meta, (b, m, t) => {
        const same = (got: unknown, want: unknown): void => expect(canonicalJson(got ?? null)).toBe(canonicalJson(normalizeNoteMeta(want) ?? null));
        same(mergeNoteMeta3(b, m, b), m);
        same(mergeNoteMeta3(b, b, t), t);
        same(mergeNoteMeta3(b, m, m), m);
      }),
      RUNS,
    );
  });

  const tile = fc.record({ id: fc.constantFrom("a", "b", "c", "__proto__", "toString"), width: fc.option(fc.integer({ min: 1, max: 3 })), rank: fc.option(fc.integer({ min: 0, max: 3 })) });
  const spread = fc.array(tile, { maxLength: 4 }).map((tiles) => {
    const cleaned = tiles.map((item) => Object.fromEntries(Object.entries(item).filter(([, v]) => v !== null)));
    return stringifySpreadConfigLoose({ tiles: sortTiles(parseSpreadConfigLoose(JSON.stringify({ tiles: cleaned })).tiles) });
  });

  // Tiles of equal rank keep the order of mine's tiles, then theirs' new ones; so the first two
  // laws need, besides no tile removed, ranks that order every tile of x.
  it("spreads: merge(b, x, x) = x; the first two laws while no tile was removed and x's ranks differ", () => {
    fc.assert(
      fc.property(spread, spread, (b, x) => {
        expect(mergeSpreadConfigStrings(b, x, x).config).toBe(x);
        const tiles = parseSpreadConfigLoose(x).tiles;
        const ranks = new Set(tiles.map((t) => t["rank"]));
        const ordered = ranks.size === tiles.length && !ranks.has(undefined);
        const ids = (text: string): string[] => parseSpreadConfigLoose(text).tiles.map((t) => t.id);
        if (ordered && ids(b).every((id) => ids(x).includes(id))) {
          expect(mergeSpreadConfigStrings(b, x, b).config).toBe(x);
          expect(mergeSpreadConfigStrings(b, b, x).config).toBe(x);
        }
      }),
      RUNS,
    );
  });
});

const L = "01K00000000000000000000009";
const OPTION_NAMES = ["Todo", "Done", "Later", "Blocked", "__proto__", "constructor"];

interface Column {
  name: string;
  type: string;
  options?: string[];
  optionNames?: Record<string, string[]>;
  optionColors?: Record<string, string>;
  [key: string]: unknown;
}

/** A definition edited the way the property editor does: columns and options renamed, added, removed. */
const edit = fc.array(
  fc.tuple(fc.constantFrom("renameColumn", "addColumn", "removeColumn", "renameOption", "addOption", "removeOption", "colour", "hide"), fc.nat(9), fc.constantFrom(...OPTION_NAMES, "Open", "Waiting")),
  { maxLength: 4 },
);

function applyEdits(stored: string, edits: readonly [string, number, string][]): string {
  const definition = JSON.parse(stored) as { properties: Record<string, Column>; hiddenProperties?: string[] };
  const columns = definition.properties;
  for (const [op, n, word] of edits) {
    const keys = Object.keys(columns).filter((key) => key.startsWith("p-"));
    const key = keys[n % Math.max(1, keys.length)];
    const column = key === undefined ? undefined : columns[key];
    if (op === "addColumn") {
      putOwn(columns, `p-c${n}-x${n}`, { name: "Col " + word, type: n % 2 === 0 ? "select" : "text", options: n % 2 === 0 ? ["Todo"] : undefined });
      continue;
    }
    if (column === undefined || key === undefined) continue;
    const options = column.options ?? [];
    if (op === "renameColumn") column.name = word;
    else if (op === "removeColumn") delete columns[key];
    else if (op === "hide") definition.hiddenProperties = [key];
    else if (column.type !== "select") continue;
    else if (op === "addOption" && !options.some((o) => o.toLowerCase() === word.toLowerCase())) column.options = [...options, word];
    else if (op === "removeOption" && options.length > 0) column.options = options.filter((_, i) => i !== n % options.length);
    else if (op === "colour" && options.length > 0) column.optionColors = objectOf([[options[n % options.length] as string, "blue"]]);
    else if (op === "renameOption" && options.length > 0 && !options.some((o) => o.toLowerCase() === word.toLowerCase())) {
      const from = options[n % options.length] as string;
      column.options = options.map((o) => (o === from ? word : o));
      const past = objectOf<string[]>([]);
      for (const option of column.options) {
        const before = column.optionNames !== undefined && Object.prototype.hasOwnProperty.call(column.optionNames, option === word ? from : option) ? (column.optionNames[option === word ? from : option] as string[]) : [];
        putOwn(past, option, option === word ? [...before, from] : before);
      }
      column.optionNames = past;
      if (column["optionIds"] !== undefined) {
        const ids = column["optionIds"] as Record<string, string>;
        const id = ids[from];
        delete ids[from];
        if (id !== undefined) putOwn(ids, word, id);
      }
    }
  }
  return withOptionIds(JSON.stringify(definition), stored, L);
}

const BASE = withOptionIds(
  JSON.stringify({
    properties: {
      "p-status-01": { name: "Status", type: "select", options: ["Todo", "Done"] },
      "p-kind-02": { name: "Kind", type: "select", options: ["__proto__", "constructor", "Later"] },
      "p-note-03": { name: "Notes", type: "text" },
    },
  }),
  undefined,
  L,
);

describe("definition merge laws", () => {
  const canonical = (text: string | undefined): string => canonicalJson(parseDatabaseContent(text).definition);

  it("merge(b, m, b) = m and merge(b, b, t) = t exactly; merge(b, x, x) reads as x", () => {
    fc.assert(
      fc.property(edit, edit, (first, second) => {
        const b = applyEdits(BASE, first);
        const x = applyEdits(b, second);
        expect(mergeDefinitionStrings(b, x, b).library).toBe(x);
        expect(mergeDefinitionStrings(b, b, x).library).toBe(x);
        expect(canonical(mergeDefinitionStrings(b, x, x).library)).toBe(canonical(x));
      }),
      RUNS,
    );
  });

  it("keeps both sides' edits apart from the order of the columns' settings", () => {
    fc.assert(
      fc.property(edit, edit, (mineEdits, theirsEdits) => {
        const m = applyEdits(BASE, mineEdits);
        const t = applyEdits(BASE, theirsEdits);
        const flip = (text: string): string => {
          const parsed = JSON.parse(text) as { properties: Record<string, Record<string, unknown>> };
          for (const key of Object.keys(parsed.properties)) parsed.properties[key] = reversed(parsed.properties[key] as Record<string, unknown>);
          return JSON.stringify(reversed(parsed as unknown as Record<string, unknown>));
        };
        const one = mergeDefinitionStrings(BASE, m, t);
        const two = mergeDefinitionStrings(flip(BASE), flip(m), flip(t));
        expect(canonical(two.library)).toBe(canonical(one.library));
        expect([two.adoptedKeys, two.keptKeys]).toEqual([one.adoptedKeys, one.keptKeys]);
      }),
      RUNS,
    );
  });

  it("a map of live, non-computed columns with current option ids leaves the library and enters it again unchanged", () => {
    fc.assert(
      fc.property(edit, fc.array(fc.tuple(fc.nat(9), fc.nat(9), fc.boolean()), { maxLength: 4 }), (edits, picks) => {
        const definition = parseDatabaseContent(applyEdits(BASE, edits)).definition;
        const keys = Object.keys(definition.properties).filter((key) => key.startsWith("p-"));
        if (keys.length === 0) return;
        const map: Record<string, unknown> = {};
        for (const [k, o, list] of picks) {
          const key = keys[k % keys.length] as string;
          const ids = Object.values(definition.properties[key]?.optionIds ?? {});
          const id = ids[o % Math.max(1, ids.length)];
          putOwn(map, key, id === undefined ? "text " + o : list ? [id] : id);
        }
        expect(canonicalPropertiesJson(migratePropertiesOnLibraryChange(map, definition, definition))).toBe(canonicalPropertiesJson(map));
      }),
      RUNS,
    );
  });
});
