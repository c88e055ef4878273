import { describe, expect, it } from "vitest";
import { parseDatabaseContent } from "../library/parseDefinition";
import { compileFormula } from "./compile";
import { formulaSchemaOf } from "./schema";
import { typeName } from "./types";

const definition = parseDatabaseContent(
  JSON.stringify({
    properties: {
      "record.body": { type: "note" },
      "p-price-ab": { name: " Price ", type: "Number" },
      "p-done-ab": { name: "Done", type: "checkbox" },
      "p-due-ab": { name: "Due", type: "date" },
      "p-tags-ab": { name: "Tags", type: "multiselect", options: ["a"] },
      "p-rel-ab": { name: "Projects", type: "relation", relation: { libraryId: "projects" } },
      "p-files-ab": { name: "Files", type: "attachment" },
      "p-late-ab": { name: "Latest", type: "rollup", rollup: { relationKey: "p-rel-ab", targetKey: "x", agg: "latest" } },
      "p-cnt-ab": { name: "Count", type: "rollup", rollup: { relationKey: "p-rel-ab", targetKey: "x", agg: "count" } },
      "p-half-ab": { name: "Half", type: "rollup", rollup: { agg: "count" } },
      "p-total-ab": { name: "Total", type: "formula", formula: { v: 2, src: "Price * 2" } },
      "p-blank-ab": { name: "Blank", type: "formula" },
      "record.archived": { type: "archived" },
      "p-serial-ab": { name: "No", type: "serial" },
      "p-url-ab": { name: "Site", type: "url" },
    },
  }),
).definition;

describe("formula schema of a definition", () => {
  const schema = formulaSchemaOf(definition, " tasks ");

  it("keeps the definition's order, types each column and adds the system fields", () => {
    expect(schema.libraryId).toBe("tasks");
    expect(schema.properties.map((p) => `${p.key} ${p.name} ${typeName(p.type)}${p.computed ? ` ${p.computed.kind}` : ""}`)).toEqual([
      "record.title Title text",
      "p-price-ab Price number",
      "p-done-ab Done checkbox",
      "p-due-ab Due date",
      "p-tags-ab Tags list of text",
      "p-rel-ab Projects list of row",
      "p-files-ab Files list of file",
      "p-late-ab Latest date rollup",
      "p-cnt-ab Count number rollup",
      "p-half-ab Half any rollup",
      "p-total-ab Total any formula",
      "p-blank-ab Blank any formula",
      "record.archived Archived checkbox",
      "p-serial-ab No number",
      "p-url-ab Site text",
      "record.body Note text",
      "record.created Created date",
      "record.updated Last edited date",
    ]);
    expect(schema.properties.find((p) => p.key === "p-blank-ab")?.computed).toEqual({ kind: "formula", src: "empty", v: 2, unset: true });
  });

  it("is kept per definition object and per library id", () => {
    expect(formulaSchemaOf(definition, "tasks")).toBe(schema);
    expect(formulaSchemaOf(definition)).not.toBe(schema);
    expect(formulaSchemaOf(definition).libraryId).toBe("library");
  });

  it("types a formula column by checking it", () => {
    expect(typeName(compileFormula("Total + Count", schema).type)).toBe("number");
  });
});
