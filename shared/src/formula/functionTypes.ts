// What a function of the formula language is: one row of data (name, group, signature, arity,
// check, run) that the checker, the evaluator and the editor's help all read.

import { T, fits, typeName, type FType } from "./types";
import type { Budget, Value } from "./values";

export type FunctionGroup = "number" | "text" | "date" | "list" | "logic" | "general";

/** What a function's check may ask of the checker. */
export interface CheckServices {
  /** The argument types; an item position holds `any` until `item` checks it. */
  readonly args: readonly FType[];
  /** Checks the item function at an argument with its parameter typed; answers the body's type. */
  item(index: number, itemType: FType): FType;
  /** Records a `type` error at an argument (or the call) and makes the call's type any. */
  fail(index: number | undefined, message: string, expected?: string, got?: string): void;
  /** Marks an argument (or the item body, for an item position) as a condition for warnings. */
  condition(index: number): void;
}

export interface RunEnv {
  now: number;
  zone: string;
  locale: string;
  collator: Intl.Collator;
}

export interface RunContext {
  budget: Budget;
  env: RunEnv;
}

export interface FunctionDef {
  name: string;
  group: FunctionGroup;
  signature: string;
  min: number;
  max: number;
  /** The argument that takes an item function, for map, filter, find, some and every. */
  item?: number;
  /** Evaluated by the evaluator itself (if, and, or, coalesce): only what is needed runs. */
  lazy?: boolean;
  check(s: CheckServices): FType;
  run(args: Value[], cx: RunContext): Value;
}

export const elementOf = (t: FType): FType => (t.kind === "list" ? t.of : T.any);

function want(s: CheckServices, i: number, wanted: FType, noun: string): void {
  const got = s.args[i];
  if (got && !fits(got, wanted)) s.fail(i, `Expected ${noun} here, not ${typeName(got)}.`, typeName(wanted), typeName(got));
}

export const wantNumber = (s: CheckServices, i: number): void => want(s, i, T.number, "a number");
export const wantText = (s: CheckServices, i: number): void => want(s, i, T.text, "text");
export const wantDate = (s: CheckServices, i: number): void => want(s, i, T.date, "a date");

export function wantList(s: CheckServices, i: number): void {
  const got = s.args[i];
  if (got && got.kind !== "list" && got.kind !== "any" && got.kind !== "empty") {
    s.fail(i, `Expected a list here, not ${typeName(got)}.`, "list", typeName(got));
  }
}

/** The list type of a list argument, a list of any when it is any or empty. */
export function listArg(s: CheckServices, i: number): FType {
  const t = s.args[i];
  return t && t.kind === "list" ? t : { kind: "list", of: T.any };
}

/** Checks every argument as wanted and answers a fixed type. */
export function simple(result: FType, ...checks: ((s: CheckServices, i: number) => void)[]): (s: CheckServices) => FType {
  return (s) => {
    checks.forEach((c, i) => {
      if (i < s.args.length) c(s, i);
    });
    return result;
  };
}

/** The signature text: overloads joined by " or ". */
export function signatureOf(...overloads: string[]): string {
  return overloads.join(" or ");
}
