// Values at run time, the work budget, and the three readings every operator shares: truth,
// equality and ordering; and the text form of a value.
//
// Budget overruns unwind the evaluation with `EvalStop`, caught at the evaluator's seam and
// answered as a value; nothing else throws it.

import { dateText, type Moment } from "../dates/storedForm";
import { LIST_MAX, STEPS_MAX, TEXT_MAX } from "./limits";

export class FDate {
  constructor(
    readonly start: Moment,
    readonly end: Moment | undefined,
    readonly instant: number | null,
  ) {}
}

/** A row: a note of a library, or a file of the files library. */
export interface RowRecord {
  id: string;
  title?: unknown;
  properties?: Record<string, unknown>;
  size?: unknown;
  [field: string]: unknown;
}

const own = (o: object | undefined, key: string): unknown =>
  o !== undefined && o !== null && Object.prototype.hasOwnProperty.call(o, key) ? (o as Record<string, unknown>)[key] : undefined;

/** A field of a row record, own members only (a key from a formula never reaches an inherited one). */
export function recordField(record: RowRecord, key: string): unknown {
  return own(record, key);
}

/**
 * A value of a row's property map, own members only. Read here rather than through `own`: every
 * formula reads its properties this way, row after row, and a look-up of its own keeps to the
 * few shapes of property maps instead of sharing the look-up of every object `own` is given.
 */
export function recordProperty(record: RowRecord, key: string): unknown {
  if (record === undefined || record === null || !Object.prototype.hasOwnProperty.call(record, "properties")) return undefined;
  const props = record.properties;
  if (typeof props !== "object" || props === null) return undefined;
  const value = props[key];
  // An inherited member (a key such as "constructor") reads as absent.
  return value !== undefined && Object.prototype.hasOwnProperty.call(props, key) ? value : undefined;
}

export class FRow {
  constructor(
    readonly library: string,
    readonly id: string,
    readonly record: RowRecord,
  ) {}
}

/** An item function (item => …), only ever an argument of a list function. */
export class FItemFn {
  constructor(readonly call: (item: Value) => Value) {}
}

export type Value = null | number | string | boolean | FDate | FRow | FItemFn | Value[];

export type StopReason = "limit" | "cycle" | "depth" | "dependency" | "runtime";

export class EvalStop extends Error {
  constructor(
    readonly reason: StopReason,
    readonly detail?: string,
  ) {
    super(detail ?? reason);
  }
}

/** Steps spent by one run (and, through shared accounting, by the values it read). */
export class Budget {
  spent = 0;
  constructor(readonly max: number = STEPS_MAX) {}

  spend(n: number): void {
    this.spent += n;
    if (this.spent > this.max) throw new EvalStop("limit");
  }

  /** Refuses a list that would be too long, before it is made. */
  listOf(count: number): void {
    if (count > LIST_MAX) throw new EvalStop("limit");
  }

  /** Refuses a text that would be too long, before it is made. */
  textOf(length: number): void {
    if (length > TEXT_MAX) throw new EvalStop("limit");
  }
}

export function truth(v: Value): boolean {
  if (v === null || v === false || v === 0 || v === "") return false;
  if (Array.isArray(v)) return v.length > 0;
  return !(typeof v === "number" && Number.isNaN(v));
}

export function isEmptyValue(v: Value): boolean {
  return v === null || v === "" || (Array.isArray(v) && v.length === 0);
}

/** Equality of `==`, `includes` and `unique`; every comparison spends one step. */
export function equal(a: Value, b: Value, budget: Budget): boolean {
  budget.spend(1);
  if (a === null || b === null) return a === b;
  if (a instanceof FRow || b instanceof FRow) return a instanceof FRow && b instanceof FRow && a.library === b.library && a.id === b.id;
  if (a instanceof FDate || b instanceof FDate) {
    return a instanceof FDate && b instanceof FDate && a.instant !== null && a.instant === b.instant;
  }
  if (a instanceof FItemFn || b instanceof FItemFn) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!equal(a[i] as Value, b[i] as Value, budget)) return false;
    return true;
  }
  return a === b;
}

/** Ordering of `<` and the others: a number below, at or above 0, or null (the comparison is false). */
export function order(a: Value, b: Value, collator: Intl.Collator): number | null {
  if (typeof a === "number" && typeof b === "number") return a - b;
  if (a instanceof FDate && b instanceof FDate) return a.instant === null || b.instant === null ? null : a.instant - b.instant;
  if (typeof a === "string" && typeof b === "string") return collator.compare(a, b);
  return null;
}

export function numberText(n: number): string {
  return Number.isFinite(n) ? String(n) : "";
}

export function dateValueText(d: FDate): string {
  return dateText(d.end ? { start: d.start, end: d.end } : { start: d.start });
}

/** The title of a row as text. */
export function rowTitle(r: FRow): string {
  const t = r.record.title;
  return typeof t === "string" ? t : "";
}

/**
 * The text form of a value, refused with `limit` past the text budget while it is built (a list
 * of 10,000 long texts never becomes one giant text first).
 */
export function textForm(v: Value, budget: Budget): string {
  if (v === null || v instanceof FItemFn) return "";
  if (typeof v === "string") return v;
  if (typeof v === "number") return numberText(v);
  if (typeof v === "boolean") return v ? "true" : "false";
  if (v instanceof FDate) return dateValueText(v);
  if (v instanceof FRow) return rowTitle(v);
  const parts: string[] = [];
  let length = 0;
  for (const item of v) {
    const t = textForm(item, budget);
    if (t === "") continue;
    length += t.length + (parts.length > 0 ? 2 : 0);
    budget.textOf(length);
    parts.push(t);
  }
  return parts.join(", ");
}
