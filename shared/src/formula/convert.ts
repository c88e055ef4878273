// Conversion between stored property values and formula values: a stored value read as a
// formula type, and a formula value written back in stored form.

import { wallClock } from "../dates/zones";
import { readDateValue, writeDateValue } from "../dates/storedForm";
import { readRelationLinks } from "../library/relations";
import { dateOf } from "./functionsDatesLists";
import { numberOfText } from "./functionsBasic";
import type { FType } from "./types";
import { FDate, FItemFn, FRow, type RowRecord, type Value } from "./values";

/** Live rows only: notes and files that exist, are not deleted or in the trash (notes not held as drafts). */
export interface RowSource {
  note(id: string): { library: string; record: RowRecord } | undefined;
  file(id: string): RowRecord | undefined;
}

export interface ConvertContext {
  zone: string;
  rows: RowSource;
}

function checkboxOf(raw: unknown): Value {
  if (typeof raw === "boolean") return raw;
  if (raw === 1 || raw === 0) return raw === 1;
  if (typeof raw === "string") {
    const t = raw.trim().toLowerCase();
    if (t === "true" || t === "yes" || t === "1") return true;
    if (t === "false" || t === "no" || t === "0" || t === "") return false;
  }
  return null;
}

function dateFrom(raw: unknown, cx: ConvertContext): Value {
  if (typeof raw === "number" && Number.isFinite(raw)) {
    const clock = wallClock(raw, cx.zone);
    return clock ? new FDate({ day: clock.day, time: clock.time }, undefined, raw) : null;
  }
  const v = readDateValue(raw);
  return v ? dateOf(v.start, v.end, cx.zone) : null;
}

function rowsFrom(raw: unknown, library: string, cx: ConvertContext): Value {
  const rows: Value[] = [];
  for (const id of readRelationLinks(raw).ids.slice(0, 10_000)) {
    if (library === "files") {
      const f = cx.rows.file(id);
      if (f) rows.push(new FRow("files", id, f));
    } else {
      const n = cx.rows.note(id);
      if (n) rows.push(new FRow(library || n.library, id, n.record));
    }
  }
  return rows;
}

/** A stored value read as a formula type. */
export function fromStored(raw: unknown, type: FType, cx: ConvertContext): Value {
  if (raw === undefined || raw === null) return type.kind === "list" ? [] : null;
  switch (type.kind) {
    case "text":
      if (typeof raw === "string") return raw;
      if (typeof raw === "number") return Number.isFinite(raw) ? String(raw) : null;
      if (typeof raw === "boolean") return raw ? "true" : "false";
      if (Array.isArray(raw)) return raw.filter((x) => typeof x === "string").join(", ");
      return null;
    case "number":
      if (typeof raw === "number") return Number.isFinite(raw) ? raw : null;
      if (typeof raw === "string") return numberOfText(raw);
      if (typeof raw === "boolean") return raw ? 1 : 0;
      return null;
    case "checkbox":
      return checkboxOf(raw);
    case "date":
      return dateFrom(raw, cx);
    case "list": {
      if (type.of.kind === "row") return rowsFrom(raw, type.of.library, cx);
      if (typeof raw === "string" && raw.trim() === "") return [];
      const items = Array.isArray(raw) ? raw : [raw];
      const out: Value[] = [];
      for (const item of items.slice(0, 10_000)) {
        const v = fromStored(item, type.of, cx);
        if (v !== null) out.push(v);
      }
      return out;
    }
    case "any":
      if (typeof raw === "string" || typeof raw === "boolean") return raw;
      if (typeof raw === "number") return Number.isFinite(raw) ? raw : null;
      return dateFrom(raw, cx);
    default:
      return null;
  }
}

export type StoredOut = null | string | number | boolean | { start: string; end?: string; zone?: string } | StoredOut[];

/** A formula value in stored form: dates as stored date values, rows as links. */
export function toStored(v: Value): StoredOut {
  if (v === null || v instanceof FItemFn) return null;
  if (typeof v === "number") return Number.isFinite(v) ? v : null;
  if (typeof v === "string" || typeof v === "boolean") return v;
  if (v instanceof FDate) {
    const w = writeDateValue(v.end ? { start: v.start, end: v.end } : { start: v.start });
    return w.ok ? w.stored : null;
  }
  if (v instanceof FRow) return `[[${v.id}]]`;
  return v.map(toStored);
}

/** The answer type of a value: text, number, checkbox, date, rows or list. */
export function answerType(v: Value): "text" | "number" | "checkbox" | "date" | "rows" | "list" {
  if (typeof v === "number") return "number";
  if (typeof v === "boolean") return "checkbox";
  if (v instanceof FDate) return "date";
  if (v instanceof FRow) return "rows";
  if (Array.isArray(v)) return v.length > 0 && v.every((x) => x instanceof FRow || x === null) && v.some((x) => x instanceof FRow) ? "rows" : "list";
  return "text";
}
