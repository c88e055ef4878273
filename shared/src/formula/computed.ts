// The computed-values evaluator: the values of formula and rollup properties of notes for one
// pass of a screen over a library (one render, one filter or sort pass, one draft preview).
//
// Values are memoised per library, note and key. Each memoised value records the steps it spent
// itself and the values it read; a value under way that reads another pays, once, that value's
// own steps and those of everything it read, so a chain of formulas shares one budget even when
// other cells memoised parts of it.

import { formatDateValue } from "../dates/display";
import { currentLocale, currentNow, currentUserZone } from "../dates/environment";
import { readDateValue } from "../dates/storedForm";
import type { PropRef } from "./checker";
import { compileFormula, type CompileResult } from "./compile";
import { answerType, fromStored, toStored, type RowSource, type StoredOut } from "./convert";
import { collatorFor, evaluateFormula, type Notice, type ReadResult } from "./evaluate";
import { labelOf, reasonOfError } from "./labels";
import { CHAIN_MAX } from "./limits";
import { FILES_LIBRARY, FILES_SCHEMA, type FormulaSchema, type SchemaProperty, type SchemaProvider } from "./schema";
import type { FType } from "./types";
import { Budget, FRow, recordField, recordProperty, textForm, type RowRecord, type Value } from "./values";

export type AnswerType = "text" | "number" | "checkbox" | "date" | "rows" | "list";

export type ComputedAnswer =
  | { ok: true; type: AnswerType; value: StoredOut; notices: Notice[] }
  | { ok: false; reason: string; text: string };

/** Rollups enter here (answering `unconfigured` until they are built). */
export type RollupSeam = (library: string, note: FRow, property: SchemaProperty) => ComputedAnswer;

export interface ComputedOptions {
  schema: FormulaSchema;
  provider?: SchemaProvider;
  rows: RowSource;
  now?: number;
  zone?: string;
  locale?: string;
  rollup?: RollupSeam;
}

interface Memo {
  answer: ComputedAnswer;
  value: Value;
  own: number;
  reads: Memo[] | null;
}

/** What one formula's run shares with the values it reads. */
interface Reading {
  budget: Budget;
  paid: Set<Memo> | null;
  reads: Memo[] | null;
  charged: number;
}

const unconfigured = (): ComputedAnswer => ({ ok: false, reason: "unconfigured", text: labelOf("unconfigured") });

function failure(reason: string, message?: string): ComputedAnswer {
  return { ok: false, reason, text: message !== undefined ? `Formula: ${message}` : labelOf(reason) };
}

function answerTypeOf(type: FType, v: Value): AnswerType {
  switch (type.kind) {
    case "text":
    case "number":
    case "checkbox":
    case "date":
      return type.kind;
    case "row":
      return "rows";
    case "list":
      return type.of.kind === "row" ? "rows" : "list";
    default:
      return answerType(v);
  }
}

/** The value of a system field of a note record (its own fields), else the property map's. */
function storedOf(record: RowRecord, key: string): unknown {
  switch (key) {
    case "record.title":
      return recordField(record, "title");
    case "record.created":
      return recordField(record, "createdAt");
    case "record.updated":
      return recordField(record, "updatedAt");
    case "record.archived":
      return recordField(record, "archived") === true;
    case "record.created_by":
      return recordField(record, "createdBy");
    case "record.updated_by":
      return recordField(record, "contentUpdatedBy");
    default:
      return recordProperty(record, key);
  }
}

const byKey = new WeakMap<FormulaSchema, Map<string, SchemaProperty>>();

/** A property by key: exact, else trimmed and ignoring case (kept per schema object). */
function propertyByKey(schema: FormulaSchema, key: string): SchemaProperty | undefined {
  let keys = byKey.get(schema);
  if (!keys) {
    keys = new Map();
    for (const p of schema.properties) if (!keys.has(p.key)) keys.set(p.key, p);
    for (const p of schema.properties) if (!keys.has(p.key.toLowerCase())) keys.set(p.key.toLowerCase(), p);
    byKey.set(schema, keys);
  }
  return keys.get(key) ?? keys.get(key.trim()) ?? keys.get(key.trim().toLowerCase());
}

export class ComputedValues {
  private readonly memo = new Map<SchemaProperty, Map<string, Memo>>();
  private readonly compiles = new Map<SchemaProperty, CompileResult>();
  /** The values under way, innermost last: at most 15, so a scan finds a cycle. */
  private readonly stack: { property: SchemaProperty; id: string }[] = [];
  private readonly provider: SchemaProvider;
  private readonly now: number;
  private readonly zone: string;
  private readonly locale: string;

  constructor(private readonly o: ComputedOptions) {
    const own = o.schema;
    const other = o.provider ?? (() => undefined);
    this.provider = (id) => (id === own.libraryId ? own : other(id) ?? (id === FILES_LIBRARY ? FILES_SCHEMA : undefined));
    this.now = o.now ?? currentNow();
    this.zone = o.zone ?? currentUserZone();
    this.locale = o.locale ?? currentLocale();
  }

  /** A property's schema entry by key: exact, else trimmed and ignoring case. */
  propertyOf(schema: FormulaSchema, key: string): SchemaProperty | undefined {
    return propertyByKey(schema, key);
  }

  /** The value of a formula or rollup property of a note of the evaluator's library. */
  valueOf(noteId: string, key: string): ComputedAnswer {
    const note = this.o.rows.note(noteId);
    const property = propertyByKey(this.o.schema, key);
    if (!note || !property) return unconfigured();
    return this.compute(new FRow(this.o.schema.libraryId, noteId, note.record), this.o.schema, property).answer;
  }

  private compiled(schema: FormulaSchema, property: SchemaProperty, c: { src: string; v: number }): CompileResult {
    let compiled = this.compiles.get(property);
    if (!compiled) {
      compiled = compileFormula(c.src, schema, this.provider, { library: schema.libraryId, key: property.key }, c.v);
      this.compiles.set(property, compiled);
    }
    return compiled;
  }

  /** The result type of a computed property by key, or null. */
  typeOf(key: string): FType | null {
    const property = propertyByKey(this.o.schema, key);
    if (!property?.computed) return null;
    if (property.computed.kind === "rollup") return property.type;
    const c = this.compiled(this.o.schema, property, property.computed);
    return c.ok ? c.type : null;
  }

  private compute(row: FRow, schema: FormulaSchema, property: SchemaProperty): Memo {
    let slots = this.memo.get(property);
    if (!slots) {
      slots = new Map();
      this.memo.set(property, slots);
    }
    const known = slots.get(row.id);
    if (known) return known;
    const memo = slots;
    const store = (answer: ComputedAnswer, value: Value = null, own = 0, reads: Memo[] | null = null): Memo => {
      const m = { answer, value, own, reads };
      memo.set(row.id, m);
      return m;
    };
    for (const s of this.stack) if (s.property === property && s.id === row.id) return { answer: failure("cycle"), value: null, own: 0, reads: null };
    const c = property.computed;
    if (!c) return { answer: unconfigured(), value: null, own: 0, reads: null };
    if (c.kind === "rollup") return store(this.o.rollup ? this.o.rollup(schema.libraryId, row, property) : unconfigured());
    if (c.unset) return store(unconfigured());
    if (this.stack.length >= CHAIN_MAX) return { answer: failure("depth"), value: null, own: 0, reads: null };
    const compiled = this.compiled(schema, property, c);
    if (!compiled.ok) {
      const first = compiled.errors[0];
      return store(failure(first ? reasonOfError(first) : "type"));
    }
    const reading: Reading = { budget: new Budget(), paid: null, reads: null, charged: 0 };
    const readProperty = (r: FRow, ref: PropRef): ReadResult => this.read(r, ref, reading);
    this.stack.push({ property, id: row.id });
    let result;
    try {
      result = evaluateFormula(compiled, row, { now: this.now, zone: this.zone, locale: this.locale, collator: collatorFor(this.locale), readProperty, budget: reading.budget });
    } finally {
      this.stack.pop();
    }
    const own = Math.max(0, reading.budget.spent - reading.charged);
    if (!result.ok) {
      const answer = result.message !== undefined && result.reason === "dependency" ? failure("dependency", result.message) : failure(result.reason);
      // Cycles and depth depend on the way in: keep them out of the memo.
      if (result.reason === "cycle" || result.reason === "depth") return { answer, value: null, own, reads: reading.reads };
      return store(answer, null, own, reading.reads);
    }
    const answer: ComputedAnswer = { ok: true, type: answerTypeOf(compiled.type, result.value), value: toStored(result.value), notices: result.notices };
    return store(answer, result.value, own, reading.reads);
  }

  /** Charges a reader's budget with a value's own steps and, transitively, those of what it read. */
  private charge(m: Memo, reading: Reading): void {
    const paid = (reading.paid ??= new Set());
    const before = reading.budget.spent;
    const todo = [m];
    try {
      while (todo.length > 0) {
        const next = todo.pop() as Memo;
        if (paid.has(next)) continue;
        paid.add(next);
        reading.budget.spend(next.own);
        if (next.reads) for (const r of next.reads) if (!paid.has(r)) todo.push(r);
      }
    } finally {
      reading.charged += reading.budget.spent - before;
    }
  }

  private read(row: FRow, ref: PropRef, reading: Reading): ReadResult {
    const cx = { zone: this.zone, rows: this.o.rows };
    if (row.library === FILES_LIBRARY) {
      const key = ref.property.key;
      const raw = key === "size" ? row.record.size : row.record.title;
      return { ok: true, value: fromStored(raw, key === "size" ? { kind: "number" } : { kind: "text" }, cx) };
    }
    const schema = row.library === ref.schema.libraryId ? ref.schema : this.provider(row.library) ?? ref.schema;
    const property = schema === ref.schema ? ref.property : propertyByKey(schema, ref.property.key) ?? ref.property;
    if (property.computed) {
      const m = this.compute(row, schema, property);
      (reading.reads ??= []).push(m);
      this.charge(m, reading);
      if (!m.answer.ok) {
        const reason = m.answer.reason;
        if (reason === "cycle" || reason === "depth" || reason === "limit") return { ok: false, reason };
        return { ok: false, reason: "dependency", message: `"${property.name}" is broken: ${labelOf(reason)}` };
      }
      return { ok: true, value: m.value };
    }
    const raw = storedOf(row.record, property.key);
    if (property.type.kind === "checkbox" && (raw === undefined || raw === null)) return { ok: true, value: false };
    if (property.type.kind === "text") {
      const date = readDateValue(raw);
      if (date) return { ok: true, value: formatDateValue(date, { readerZone: this.zone, locale: this.locale, now: this.now }) };
    }
    return { ok: true, value: fromStored(raw, property.type, cx) };
  }

  /** The display text of a computed cell. */
  displayText(noteId: string, key: string, dateOptions: { format?: string; clock?: string; inMyZone?: boolean } = {}): string {
    const answer = this.valueOf(noteId, key);
    if (!answer.ok) return answer.reason === "unconfigured" ? "" : answer.text;
    const v = answer.value;
    if (v === null) return "";
    if (answer.type === "checkbox") return v === true ? "✓" : "";
    if (answer.type === "date") {
      const d = readDateValue(v);
      return d ? formatDateValue(d, { ...dateOptions, readerZone: this.zone, locale: this.locale, now: this.now }) : "";
    }
    const property = propertyByKey(this.o.schema, key);
    const m = property ? this.memo.get(property)?.get(noteId) : undefined;
    if (!m) return typeof v === "string" ? v : String(v);
    try {
      return textForm(m.value, new Budget(Infinity));
    } catch {
      return "";
    }
  }
}
