// The formula schema of a library: its id and its properties (key, name, type, computed mark),
// built from a library definition in the definition's property order and kept per definition
// object.

import { T, listOf, rowOf, type FType } from "./types";
import { FORMULA_VERSION } from "./limits";

export type ComputedMark = { kind: "formula"; src: string; v: number } | { kind: "rollup" };

export interface SchemaProperty {
  key: string;
  name: string;
  type: FType;
  computed?: ComputedMark;
}

export interface FormulaSchema {
  libraryId: string;
  properties: readonly SchemaProperty[];
}

/** Answers the schema of another library by its id, or undefined. */
export type SchemaProvider = (libraryId: string) => FormulaSchema | undefined;

/** The parts of a column's configuration that the schema reads. */
export interface ColumnConfigLike {
  name?: unknown;
  type?: unknown;
  relation?: { libraryId?: unknown } | null;
  rollup?: { relationKey?: unknown; targetKey?: unknown; agg?: unknown } | null;
  formula?: { v?: unknown; src?: unknown } | null;
}

export interface DefinitionLike {
  libraryId?: unknown;
  properties?: Record<string, ColumnConfigLike | unknown> | null;
}

export const FILES_LIBRARY = "files";
const KNOWN_AGGREGATORS = new Set([
  "count", "count-nonempty", "count-empty", "count-unique", "percent-nonempty", "sum", "avg", "median", "min", "max",
  "number-range", "earliest", "latest", "date-range", "checked", "unchecked", "percent-checked",
]);

export const FILES_SCHEMA: FormulaSchema = Object.freeze({
  libraryId: FILES_LIBRARY,
  properties: Object.freeze([
    { key: "title", name: "Title", type: T.text },
    { key: "size", name: "Size", type: T.number },
  ]),
});

const SYSTEM_EXTRAS: readonly SchemaProperty[] = [
  { key: "record.title", name: "Title", type: T.text },
  { key: "record.created", name: "Created", type: T.date },
  { key: "record.updated", name: "Last edited", type: T.date },
];

function text(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}

function propertyOf(key: string, raw: unknown): SchemaProperty {
  const config = (typeof raw === "object" && raw !== null ? raw : {}) as ColumnConfigLike;
  const type = text(config.type).toLowerCase();
  const name = key === "record.title" ? "Title" : text(config.name) || key;
  const of = (t: FType, computed?: ComputedMark): SchemaProperty => (computed ? { key, name, type: t, computed } : { key, name, type: t });
  if (key === "record.title") return of(T.text);
  switch (type) {
    case "rollup": {
      const agg = text(config.rollup?.agg);
      const setUp = agg !== "" && text(config.rollup?.relationKey) !== "" && text(config.rollup?.targetKey) !== "";
      const t = !setUp ? T.any : agg === "earliest" || agg === "latest" ? T.date : KNOWN_AGGREGATORS.has(agg) ? T.number : T.any;
      return of(t, { kind: "rollup" });
    }
    case "formula": {
      const src = text(config.formula?.src) === "" ? "empty" : String(config.formula?.src);
      const v = typeof config.formula?.v === "number" ? config.formula.v : FORMULA_VERSION;
      return of(T.any, { kind: "formula", src, v });
    }
    case "created":
    case "updated":
    case "date":
      return of(T.date);
    case "note":
      return of(T.text);
    case "archived":
    case "checkbox":
      return of(T.checkbox);
    case "number":
    case "serial":
      return of(T.number);
    case "relation": {
      const target = text(config.relation?.libraryId);
      return of(target ? listOf(rowOf(target)) : listOf(T.text));
    }
    case "attachment":
      return of(listOf(rowOf(FILES_LIBRARY)));
    case "multiselect":
      return of(listOf(T.text));
    default:
      return of(T.text);
  }
}

const schemas = new WeakMap<object, FormulaSchema>();

/** The formula schema of a library definition, kept per definition object. */
export function formulaSchemaOf(definition: DefinitionLike): FormulaSchema {
  const known = schemas.get(definition);
  if (known) return known;
  const libraryId = text(definition.libraryId) || "library";
  const properties: SchemaProperty[] = [];
  const seen = new Set<string>();
  for (const [key, config] of Object.entries(definition.properties ?? {})) {
    if (seen.has(key)) continue;
    seen.add(key);
    properties.push(propertyOf(key, config));
  }
  for (const extra of SYSTEM_EXTRAS) if (!seen.has(extra.key)) properties.push(extra);
  const schema: FormulaSchema = { libraryId, properties };
  schemas.set(definition, schema);
  return schema;
}
