// The function table of the formula language: one list of rows of data, read by the checker,
// the evaluator and the editor's help.

import { BASIC_FUNCTIONS } from "./functionsBasic";
import { DATE_LIST_FUNCTIONS } from "./functionsDatesLists";
import type { FunctionDef } from "./functionTypes";

export type { FunctionDef, FunctionGroup, CheckServices, RunContext, RunEnv } from "./functionTypes";

export const FUNCTIONS: readonly FunctionDef[] = Object.freeze([...BASIC_FUNCTIONS, ...DATE_LIST_FUNCTIONS]);

const byName = new Map<string, FunctionDef>(FUNCTIONS.map((f) => [f.name, f]));
const byLower = new Map<string, FunctionDef>(FUNCTIONS.map((f) => [f.name.toLowerCase(), f]));

/** A function by its name, exactly, else ignoring case; own entries only. */
export function lookupFunction(name: string): FunctionDef | undefined {
  return byName.get(name) ?? byLower.get(name.toLowerCase());
}

export const FUNCTION_NAMES: readonly string[] = FUNCTIONS.map((f) => f.name);
