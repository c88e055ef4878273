// The definition merge on a large library beside its floor: parsing the three texts and
// writing the canonical result, which any merge of them must do.

import { bench, describe } from "vitest";
import { canonicalJson } from "../canonicalJson";
import { withOptionIds } from "../library/optionIds";
import { parseDatabaseContent } from "../library/parseDefinition";
import { mergeDefinitionStrings } from "./definition";

const L = "01K00000000000000000000009";

function library(): Record<string, Record<string, unknown>> {
  const properties: Record<string, Record<string, unknown>> = {};
  for (let i = 0; i < 200; i++) {
    const key = `p-col${i}-k${i}`;
    properties[key] =
      i % 4 === 0
        ? { name: `Select ${i}`, type: "select", options: Array.from({ length: 8 }, (_, o) => `Option ${o}`), optionColors: { "Option 0": "red" } }
        : { name: `Column ${i}`, type: i % 4 === 1 ? "number" : "text", decimalPlaces: 2 };
  }
  return properties;
}

const base = withOptionIds(JSON.stringify({ properties: library(), hiddenProperties: ["p-col1-k1"] }), undefined, L);
type Parsed = { properties: Record<string, Record<string, unknown>> };

const mineDef = JSON.parse(base) as Parsed;
for (let i = 0; i < 20; i++) mineDef.properties[`p-new${i}-n${i}`] = { name: `New ${i}`, type: "text" };
for (let i = 1; i < 200; i += 10) (mineDef.properties[`p-col${i}-k${i}`] as Record<string, unknown>)["name"] = `Renamed ${i}`;
const mine = withOptionIds(JSON.stringify(mineDef), base, L);

const theirsDef = JSON.parse(base) as Parsed;
for (let i = 0; i < 200; i += 4) {
  const column = theirsDef.properties[`p-col${i}-k${i}`] as { options: string[]; optionIds: Record<string, string>; optionNames?: Record<string, string[]> };
  const id = column.optionIds["Option 1"] as string;
  column.options = column.options.map((o) => (o === "Option 1" ? "First" : o));
  delete column.optionIds["Option 1"];
  column.optionIds["First"] = id;
  column.optionNames = { First: ["Option 1"] };
}
for (let i = 2; i < 200; i += 8) (theirsDef.properties[`p-col${i}-k${i}`] as Record<string, unknown>)["decimalPlaces"] = 4;
const theirs = withOptionIds(JSON.stringify(theirsDef), base, L);

describe("library definition of 200 columns, 50 of them select columns with option ids", () => {
  bench("mergeDefinitionStrings: mine adds and renames columns, theirs renames options and changes settings", () => {
    mergeDefinitionStrings(base, mine, theirs);
  });
  bench("floor: parse the three texts and write the canonical result", () => {
    JSON.parse(base);
    JSON.parse(theirs);
    canonicalJson(JSON.parse(mine));
  });
  bench("parseDatabaseContent of the base text", () => {
    parseDatabaseContent(base);
  });
});

// The worst case a stored definition allows: one select column of 5,000 options (about 200 KB
// with their ids), every option renamed on both sides and 1,000 added by theirs.
const OPTIONS = 5_000;
const wide = withOptionIds(JSON.stringify({ properties: { "p-wide-w1": { name: "Wide", type: "select", options: Array.from({ length: OPTIONS }, (_, o) => `Option ${o}`) } } }), undefined, L);
function renamedAll(prefix: string, extra: number): string {
  const definition = JSON.parse(wide) as { properties: Record<string, { options: string[]; optionIds: Record<string, string>; optionNames?: Record<string, string[]> }> };
  const column = definition.properties["p-wide-w1"] as { options: string[]; optionIds: Record<string, string>; optionNames?: Record<string, string[]> };
  const ids: Record<string, string> = {};
  const past: Record<string, string[]> = {};
  column.options = column.options.map((name) => {
    ids[prefix + name] = column.optionIds[name] as string;
    past[prefix + name] = [name];
    return prefix + name;
  });
  for (let i = 0; i < extra; i++) column.options.push(`${prefix}extra ${i}`);
  column.optionIds = ids;
  column.optionNames = past;
  return withOptionIds(JSON.stringify(definition), wide, L);
}
const wideMine = renamedAll("mine ", 0);
const wideTheirs = renamedAll("theirs ", 1_000);

describe("worst case: one select column of 5,000 options renamed on both sides", () => {
  bench("mergeDefinitionStrings", () => {
    mergeDefinitionStrings(wide, wideMine, wideTheirs);
  });
  bench("floor: parse the three texts and write the canonical result", () => {
    JSON.parse(wide);
    JSON.parse(wideTheirs);
    canonicalJson(JSON.parse(wideMine));
  });
  bench("parseDatabaseContent of mine's text", () => {
    parseDatabaseContent(wideMine);
  });
});
