// Failure reasons of computed values and their labels, shown in cells.

import type { FormulaErrorRecord } from "./errors";

export type FailureReason =
  | "unconfigured"
  | "version"
  | "dependency"
  | "limit"
  | "syntax"
  | "type"
  | "property"
  | "library"
  | "cycle"
  | "depth"
  | "runtime";

export const FAILURE_LABELS: Readonly<Record<FailureReason, string>> = Object.freeze({
  unconfigured: "Formula not set up",
  version: "Formula: needs a newer app",
  dependency: "Formula: a referenced formula is broken",
  limit: "Formula: work limit reached",
  syntax: "Formula: cannot be read",
  type: "Formula: types do not fit",
  property: "Formula: property missing",
  library: "Formula: library missing",
  cycle: "Formula: refers to itself",
  depth: "Formula: too deep",
  runtime: "Formula: no result",
});

/** The failure reason of a compile's first error. */
export function reasonOfError(e: FormulaErrorRecord): FailureReason {
  switch (e.code) {
    case "version":
    case "dependency":
    case "limit":
    case "cycle":
    case "depth":
      return e.code;
    case "unexpected":
    case "unclosed":
      return "syntax";
    case "unknown-prop":
    case "ambiguous-prop":
      return /librar/i.test(e.message) ? "library" : "property";
    default:
      return "type";
  }
}

export function labelOf(reason: string): string {
  return Object.prototype.hasOwnProperty.call(FAILURE_LABELS, reason) ? FAILURE_LABELS[reason as FailureReason] : FAILURE_LABELS.runtime;
}
