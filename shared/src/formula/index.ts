// The formula language: syntax, printing, checking and evaluation, shared by the page, its
// workers and the engine.

export type { FormulaNode, Span } from "./ast";
export { FormulaError, type ErrorCode, type FormulaErrorRecord } from "./errors";
export * from "./limits";
export { tokenizeFormula, tokenText, type Token, type TokenizeResult } from "./tokenizer";
export { parseFormula, checkStructure, type ParseResult } from "./parser";
export { resolveProperty, nearNames, type Resolution } from "./resolve";
export { printFormula, type PrintMode } from "./printer";
export { T, fits, same, unify, typeName, listOf, rowOf, type FType } from "./types";
export { formulaSchemaOf, FILES_SCHEMA, FILES_LIBRARY, type FormulaSchema, type SchemaProperty, type SchemaProvider, type DefinitionLike } from "./schema";
export { namesInScope, type CheckedFormula, type Dependency, type PropRef } from "./checker";
export { compileFormula, type CompileResult } from "./compile";
export { evaluateFormula, collatorFor, type EvalEnv, type EvalResult, type Notice, type PropertyReader, type ReadResult } from "./evaluate";
export { FUNCTIONS, FUNCTION_NAMES, lookupFunction, type FunctionDef, type FunctionGroup } from "./functions";
export { Budget, FDate, FRow, FItemFn, textForm, truth, type RowRecord, type Value } from "./values";
export { FAILURE_LABELS, labelOf, reasonOfError, type FailureReason } from "./labels";
