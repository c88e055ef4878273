// Error records of the formula language and the one exception that carries a syntax error out
// of the tokenizer and parser (caught at their seam: parseFormula callers get it as a value).

export type ErrorCode =
  | "limit"
  | "unexpected"
  | "unclosed"
  | "binding"
  | "type"
  | "arity"
  | "unknown-fn"
  | "unknown-prop"
  | "ambiguous-prop"
  | "cycle"
  | "depth"
  | "dependency"
  | "version";

export interface FormulaErrorRecord {
  code: ErrorCode;
  from: number;
  to: number;
  message: string;
  severity?: "error" | "warning";
  expected?: string;
  got?: string;
  near?: string[];
  dependencyPath?: string[];
  suggestions?: string[];
}

/** A syntax error: the first one ends parsing. */
export class FormulaError extends Error {
  readonly record: FormulaErrorRecord;
  constructor(record: FormulaErrorRecord) {
    super(record.message);
    this.name = "FormulaError";
    this.record = record;
  }
}

/** Raises an error's end to one past its start (every span but the empty formula's is non-empty). */
export function syntaxError(code: ErrorCode, from: number, to: number, message: string): FormulaError {
  return new FormulaError({ code, from, to: Math.max(to, from + 1), message });
}
