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
import { compileFormula } from "./compile";
import { answerType, fromStored, toStored, type RowSource, type StoredOut } from "./convert";
import { collatorFor, evaluateFormula, type Notice, type ReadResult } from "./evaluate";
import { labelOf, reasonOfError } from "./labels";
import { CHAIN_MAX } from "./limits";
import { FILES_LIBRARY, FILES_SCHEMA, type FormulaSchema, type SchemaProperty, type SchemaProvider } from "./schema";
import type { FType } from "./types";
import { Budget, FRow, recordProperty, textForm, type RowRecord, type Value } from "./values";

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
  reads: Set<string>;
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

/** The value of a system field of a note record, else the property map's. */
function storedOf(record: RowRecord, key: string): unknown {
  switch (key) {
    case "record.title":
      return record.title;
    case "record.created":
      return record.created ?? record.createdAt;
    case "record.updated":
      return record.updated ?? record.updatedAt;
    default:
      return recordProperty(record, key);
  }
}

export class ComputedValues {
  private readonly memo = new Map<string, Memo>();
  private readonly stack: string[] = [];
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

  private schemaOf(library: string): FormulaSchema | undefined {
    return this.provider(library);
  }

  /** A property's schema entry by key: exact, else trimmed and ignoring case. */
  propertyOf(schema: FormulaSchema, key: string): SchemaProperty | undefined {
    const t = key.trim();
    return schema.properties.find((p) => p.key === t) ?? schema.properties.find((p) => p.key.toLowerCase() === t.toLowerCase());
  }

  /** The value of a formula or rollup property of a note of the evaluator's library. */
  valueOf(noteId: string, key: string): ComputedAnswer {
    const note = this.o.rows.note(noteId);
    const property = this.propertyOf(this.o.schema, key);
    if (!note || !property) return unconfigured();
    return this.compute(new FRow(this.o.schema.libraryId, noteId, note.record), this.o.schema, property).answer;
  }

  /** The result type of a computed property by key, or null. */
  typeOf(key: string): FType | null {
    const property = this.propertyOf(this.o.schema, key);
    if (!property?.computed) return null;
    if (property.computed.kind === "rollup") return property.type;
    const c = compileFormula(property.computed.src, this.o.schema, this.provider, { library: this.o.schema.libraryId, key: property.key }, property.computed.v);
    return c.ok ? c.type : null;
  }

  private compute(row: FRow, schema: FormulaSchema, property: SchemaProperty): Memo {
    const mk = `${schema.libraryId} ${row.id} ${property.key}`;
    const known = this.memo.get(mk);
    if (known) return known;
    const store = (answer: ComputedAnswer, value: Value = null, own = 0, reads = new Set<string>()): Memo => {
      const m = { answer, value, own, reads };
      this.memo.set(mk, m);
      return m;
    };
    const c = property.computed;
    if (!c) return { answer: unconfigured(), value: null, own: 0, reads: new Set() };
    if (c.kind === "rollup") return store(this.o.rollup ? this.o.rollup(schema.libraryId, row, property) : unconfigured());
    if (this.stack.includes(mk)) return { answer: failure("cycle"), value: null, own: 0, reads: new Set() };
    if (this.stack.length >= CHAIN_MAX) return { answer: failure("depth"), value: null, own: 0, reads: new Set() };
    const compiled = compileFormula(c.src, schema, this.provider, { library: schema.libraryId, key: property.key }, c.v);
    if (!compiled.ok) {
      const first = compiled.errors[0];
      return store(failure(first ? reasonOfError(first) : "type"));
    }
    const budget = new Budget();
    const paid = new Set<string>();
    const reads = new Set<string>();
    let charged = 0;
    const readProperty = (r: FRow, ref: PropRef): ReadResult => {
      const before = budget.spent;
      const got = this.read(r, ref, budget, paid, reads);
      charged += budget.spent - before;
      return got;
    };
    this.stack.push(mk);
    let result;
    try {
      result = evaluateFormula(compiled, row, { now: this.now, zone: this.zone, locale: this.locale, collator: collatorFor(this.locale), readProperty, budget });
    } finally {
      this.stack.pop();
    }
    const own = Math.max(0, budget.spent - charged);
    if (!result.ok) {
      const answer = result.message !== undefined && result.reason === "dependency" ? failure("dependency", result.message) : failure(result.reason);
      // Cycles and depth depend on the way in: keep them out of the memo.
      if (result.reason === "cycle" || result.reason === "depth") return { answer, value: null, own, reads };
      return store(answer, null, own, reads);
    }
    const answer: ComputedAnswer = { ok: true, type: answerTypeOf(compiled.type, result.value), value: toStored(result.value), notices: result.notices };
    return store(answer, result.value, own, reads);
  }

  /** Charges a reader's budget with a value's own steps and, transitively, those of what it read. */
  private charge(mk: string, budget: Budget, paid: Set<string>): void {
    const todo = [mk];
    while (todo.length > 0) {
      const k = todo.pop() as string;
      if (paid.has(k)) continue;
      paid.add(k);
      const m = this.memo.get(k);
      if (!m) continue;
      budget.spend(m.own);
      for (const r of m.reads) if (!paid.has(r)) todo.push(r);
    }
  }

  private read(row: FRow, ref: PropRef, budget: Budget, paid: Set<string>, reads: Set<string>): ReadResult {
    const cx = { zone: this.zone, rows: this.o.rows };
    if (row.library === FILES_LIBRARY) {
      const key = ref.property.key;
      const raw = key === "size" ? row.record.size : row.record.title;
      return { ok: true, value: fromStored(raw, key === "size" ? { kind: "number" } : { kind: "text" }, cx) };
    }
    const schema = this.schemaOf(row.library) ?? ref.schema;
    const property = this.propertyOf(schema, ref.property.key) ?? ref.property;
    if (property.computed) {
      const m = this.compute(row, schema, property);
      const mk = `${schema.libraryId} ${row.id} ${property.key}`;
      reads.add(mk);
      this.charge(mk, budget, paid);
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
    const m = this.memo.get(`${this.o.schema.libraryId} ${noteId} ${this.propertyOf(this.o.schema, key)?.key}`);
    return m ? textForm(m.value, new Budget(Infinity)) : typeof v === "string" ? v : String(v);
  }
}
