// The formula schema of a library: its id and its properties (key, name, type, computed mark),
// built from a library definition in the definition's property order and kept per definition
// object.

import { FORMULA_VERSION, TITLE_KEY, type LibraryDefinition, type PropertyConfig } from "../libraryDefinition";
import { isFormulaProperty, isRollupProperty, propertySlot, typeWord } from "../library/systemFields";
import { T, listOf, rowOf, type FType } from "./types";

/** A formula not set up reads as `empty` of version 2 and is marked `unset`. */
export type ComputedMark = { kind: "formula"; src: string; v: number; unset?: true } | { kind: "rollup" };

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

/** A definition as the library readers answer it, with the library's id when it carries one. */
export type DefinitionLike = Pick<LibraryDefinition, "properties"> & { libraryId?: unknown };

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
  { key: TITLE_KEY, name: "Title", type: T.text },
  { key: "record.created", name: "Created", type: T.date },
  { key: "record.updated", name: "Last edited", type: T.date },
];

function text(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}

function propertyOf(key: string, config: PropertyConfig | undefined): SchemaProperty {
  const slot = propertySlot(key, config);
  const name = slot === "title" ? "Title" : text(config?.name) || key;
  const of = (t: FType, computed?: ComputedMark): SchemaProperty => (computed ? { key, name, type: t, computed } : { key, name, type: t });
  if (isRollupProperty(config)) {
    const r = config?.rollup;
    const agg = text(r?.agg);
    const setUp = agg !== "" && text(r?.relationKey) !== "" && text(r?.targetKey) !== "";
    return of(!setUp ? T.any : agg === "earliest" || agg === "latest" ? T.date : KNOWN_AGGREGATORS.has(agg) ? T.number : T.any, { kind: "rollup" });
  }
  if (isFormulaProperty(config)) {
    const src = text(config?.formula?.src);
    if (src === "") return of(T.any, { kind: "formula", src: "empty", v: FORMULA_VERSION, unset: true });
    const v = typeof config?.formula?.v === "number" ? config.formula.v : FORMULA_VERSION;
    return of(T.any, { kind: "formula", src: String(config?.formula?.src), v });
  }
  switch (slot) {
    case "title":
    case "note":
      return of(T.text);
    case "created":
    case "updated":
      return of(T.date);
    case "archived":
      return of(T.checkbox);
    case "created_by":
    case "updated_by":
      return of(T.text);
    default:
      break;
  }
  switch (typeWord(config)) {
    case "number":
    case "serial":
      return of(T.number);
    case "checkbox":
      return of(T.checkbox);
    case "date":
      return of(T.date);
    case "relation": {
      const target = text(config?.relation?.libraryId);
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

const schemas = new WeakMap<object, Map<string, FormulaSchema>>();

/**
 * The formula schema of a library definition, kept per definition object: its columns in the
 * definition's order, then the title, created and last-edited fields when absent.
 */
export function formulaSchemaOf(definition: DefinitionLike, libraryId?: string): FormulaSchema {
  const id = text(libraryId) || text(definition.libraryId) || "library";
  let perId = schemas.get(definition);
  if (!perId) {
    perId = new Map();
    schemas.set(definition, perId);
  }
  const known = perId.get(id);
  if (known) return known;
  const properties: SchemaProperty[] = [];
  const seen = new Set<string>();
  for (const key of Object.keys(definition.properties ?? {})) {
    seen.add(key);
    const config = Object.prototype.hasOwnProperty.call(definition.properties, key) ? definition.properties[key] : undefined;
    properties.push(propertyOf(key, config));
  }
  for (const extra of SYSTEM_EXTRAS) if (!seen.has(extra.key)) properties.push(extra);
  const schema: FormulaSchema = { libraryId: id, properties };
  perId.set(id, schema);
  return schema;
}
