// The shape of a library definition as every reader answers it: typed columns in display
// order, the columns removed and swept, and the table's and cards' display lists.
//
// Pure; callable from any thread.

export const OPTION_COLORS = ["red", "orange", "yellow", "green", "blue", "purple"] as const;
export type OptionColor = (typeof OPTION_COLORS)[number];

export const NOTE_PREVIEW_MAX_LINES = 20;
export const FORMULA_VERSION = 2;

export interface RelationConfig {
  libraryId: string;
  multi: boolean;
  mirrorKey?: string;
}

export interface RollupConfig {
  relationKey: string;
  targetKey: string;
  agg: string;
}

export interface FormulaConfig {
  v: number;
  src?: string;
}

/** One column's settings as the parser keeps them. */
export interface PropertyConfig {
  name?: string;
  yamlName?: string;
  yamlNameHistory?: string[];
  type?: string;
  relation?: RelationConfig;
  rollup?: RollupConfig;
  formula?: FormulaConfig;
  format?: string;
  timeFormat?: string;
  showInMyZone?: true;
  separators?: true;
  decimalPlaces?: number;
  prefix?: string;
  suffix?: string;
  options?: string[];
  optionColors?: Record<string, OptionColor>;
  optionNames?: Record<string, string[]>;
  optionIds?: Record<string, string>;
  retiredOptions?: Record<string, string>;
}

/** The settings the parser keeps, in the order it writes them. */
export const PROPERTY_SETTINGS = [
  "name",
  "yamlName",
  "yamlNameHistory",
  "type",
  "relation",
  "rollup",
  "formula",
  "format",
  "timeFormat",
  "showInMyZone",
  "separators",
  "decimalPlaces",
  "prefix",
  "suffix",
  "options",
  "optionColors",
  "optionNames",
  "optionIds",
  "retiredOptions",
] as const;

/** Column key -> config, in display order. */
export type PropertyConfigs = Record<string, PropertyConfig>;

export interface PurgedProperty {
  purgedAt: number;
}

export interface LibraryDefinition {
  properties: PropertyConfigs;
  deletedProperties?: PropertyConfigs;
  purgedProperties?: Record<string, PurgedProperty>;
  hiddenProperties?: string[];
  cardHiddenProperties?: string[];
  notePropertyOrder?: string[];
  cardPropertyOrder?: string[];
  cardNotePreviewLines?: number;
  views: unknown[];
  defaultViewId?: string;
}

export const TITLE_KEY = "record.title";
export const BODY_KEY = "record.body";
