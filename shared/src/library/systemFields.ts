// The seven system columns and the slot each column of a definition fills.
//
// Pure; callable from any thread.

import { BODY_KEY, type PropertyConfig, TITLE_KEY } from "../libraryDefinition";

export interface SystemField {
  key: string;
  name: string;
  type: string;
  required: boolean;
  description: string;
}

export const SYSTEM_FIELDS: readonly SystemField[] = Object.freeze([
  { key: TITLE_KEY, name: "Title", type: "text", required: true, description: "Note title \u2014 required on every note" },
  { key: BODY_KEY, name: "Note", type: "text", required: true, description: "Note body \u2014 required property; view visibility and position can vary" },
  { key: "record.created", name: "Created", type: "datetime", required: false, description: "Optional; between title and note" },
  { key: "record.updated", name: "Last edited", type: "datetime", required: false, description: "Optional; between title and note" },
  { key: "record.created_by", name: "Creator", type: "text", required: false, description: "Who created the note" },
  { key: "record.updated_by", name: "Last editor", type: "text", required: false, description: "Who made the last edit" },
  { key: "record.archived", name: "Archived", type: "text", required: false, description: "Index flag \u2014 hide from lists unless show archived" },
]);

export type SystemKind = "note" | "created" | "updated" | "created_by" | "updated_by" | "archived";
export type PropertySlot = "title" | SystemKind | "custom";

const SYSTEM_KINDS: ReadonlySet<string> = new Set(["note", "created", "updated", "created_by", "updated_by", "archived"]);

/** The system key of each system kind. */
export const SYSTEM_KEY_OF: Readonly<Record<SystemKind, string>> = Object.freeze({
  note: BODY_KEY,
  created: "record.created",
  updated: "record.updated",
  created_by: "record.created_by",
  updated_by: "record.updated_by",
  archived: "record.archived",
});

const KIND_OF_KEY: ReadonlyMap<string, SystemKind> = new Map(
  (Object.keys(SYSTEM_KEY_OF) as SystemKind[]).map((kind) => [SYSTEM_KEY_OF[kind], kind] as const),
);

/** A column's type word in lower case, "" when it has none. */
export function typeWord(config: Readonly<PropertyConfig> | undefined): string {
  const type = config?.type;
  return typeof type === "string" ? type.trim().toLowerCase() : "";
}

export function isSystemKey(key: string): boolean {
  return key === TITLE_KEY || KIND_OF_KEY.has(key);
}

/** What a column is: the title, a system column of one kind, or a custom column. */
export function propertySlot(key: string, config: Readonly<PropertyConfig> | undefined): PropertySlot {
  if (key === TITLE_KEY) return "title";
  const type = typeWord(config);
  if (type !== "") return SYSTEM_KINDS.has(type) ? (type as SystemKind) : "custom";
  return KIND_OF_KEY.get(key) ?? "custom";
}

export function isRollupProperty(config: Readonly<PropertyConfig> | undefined): boolean {
  return typeWord(config) === "rollup";
}

export function isFormulaProperty(config: Readonly<PropertyConfig> | undefined): boolean {
  return typeWord(config) === "formula";
}

/** A rollup or formula column: its values are computed, never stored. */
export function isComputedProperty(config: Readonly<PropertyConfig> | undefined): boolean {
  return isRollupProperty(config) || isFormulaProperty(config);
}
