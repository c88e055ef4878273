// Evaluating a checked formula for one row under a work budget.
//
// Every node spends one step; list results spend one per item and text results one per 64 code
// units; lists past 10,000 items and texts past 1,000,000 code units stop the run. Recursion
// follows the tree (depth at most 64) and item functions run their body in place, so map inside
// map is bounded by the budget and not by the stack.

import { DAY_MS } from "../dates/days";
import { currentLocale, currentNow, currentUserZone } from "../dates/environment";
import type { FormulaNode, NodeOf } from "./ast";
import type { CheckedFormula, PropRef } from "./checker";
import type { CompileResult } from "./compile";
import type { RunContext, RunEnv } from "./functions";
import { moveDate } from "./functionsDatesLists";
import { reasonOfError } from "./labels";
import { Budget, EvalStop, recordField, recordProperty, FDate, FItemFn, FRow, equal, order, textForm, truth, type StopReason, type Value } from "./values";

export type ReadResult = { ok: true; value: Value } | { ok: false; reason: StopReason; message?: string };

/** Reads a property of a row (the own row, or a row a relation points to). */
export type PropertyReader = (row: FRow, ref: PropRef) => ReadResult;

export interface Notice {
  code: "arithmetic" | "conversion";
  message: string;
  from: number;
  to: number;
  count: number;
}

export interface EvalEnv {
  now?: number;
  zone?: string;
  locale?: string;
  collator?: Intl.Collator;
  readProperty?: PropertyReader;
  budget?: Budget;
  notices?: (notice: Notice) => void;
}

export type EvalResult =
  | { ok: true; value: Value; notices: Notice[] }
  | { ok: false; reason: StopReason | string; message?: string };

const NOTICE_MAX = 3;
const NOT_FINITE = "This arithmetic result is empty because it is not finite (for example, division by zero).";
const collators = new Map<string, Intl.Collator>();

export function collatorFor(locale: string): Intl.Collator {
  let c = collators.get(locale);
  if (!c) {
    try {
      c = new Intl.Collator(locale, { sensitivity: "base", numeric: true });
    } catch {
      c = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
    }
    if (collators.size < 64) collators.set(locale, c);
  }
  return c;
}

/** Reads a stored value straight off the row record (no conversion, no computed values). */
const plainReader: PropertyReader = (row, ref) => {
  const raw = row.library === "files" ? recordField(row.record, ref.property.key) : recordProperty(row.record, ref.property.key);
  return { ok: true, value: typeof raw === "string" || typeof raw === "number" || typeof raw === "boolean" ? raw : null };
};

type Scope = { kind: "let"; values: Map<string, Value>; parent: Scope | null } | { kind: "param"; name: string; value: Value; parent: Scope | null } | null;

class Run {
  private readonly notices: Notice[] = [];
  private readonly cx: RunContext;

  constructor(
    private readonly f: CheckedFormula,
    private readonly row: FRow,
    private readonly read: PropertyReader,
    readonly budget: Budget,
    env: RunEnv,
    private readonly sink?: (n: Notice) => void,
  ) {
    this.cx = { budget, env };
  }

  result(value: Value): EvalResult {
    return { ok: true, value, notices: this.notices };
  }

  private notice(code: Notice["code"], node: FormulaNode, message: string): void {
    const same = this.notices.find((n) => n.code === code && n.from === node.from && n.to === node.to);
    if (same) same.count++;
    else if (this.notices.length < NOTICE_MAX) {
      const n: Notice = { code, message, from: node.from, to: node.to, count: 1 };
      this.notices.push(n);
      this.sink?.(n);
    }
  }

  ev(node: FormulaNode, scope: Scope): Value {
    this.budget.spend(1);
    let v = this.kind(node, scope);
    if (typeof v === "number" && !Number.isFinite(v)) {
      this.notice("arithmetic", node, NOT_FINITE);
      v = null;
    } else if (Array.isArray(v)) {
      this.budget.listOf(v.length);
      this.budget.spend(v.length);
    } else if (typeof v === "string") {
      this.budget.textOf(v.length);
      this.budget.spend(Math.ceil(v.length / 64));
    }
    return v;
  }

  private readRef(row: FRow, ref: PropRef): Value {
    const r = this.read(row, ref);
    if (r.ok) return r.value;
    throw new EvalStop(r.reason, r.message);
  }

  private kind(node: FormulaNode, scope: Scope): Value {
    switch (node.kind) {
      case "number":
      case "text":
      case "boolean":
        return node.value;
      case "empty":
        return null;
      case "list":
        this.budget.listOf(node.items.length);
        return node.items.map((item) => this.ev(item, scope));
      case "let": {
        const frame: Scope = { kind: "let", values: new Map(), parent: scope };
        for (const b of node.bindings) if (!frame.values.has(b.name)) frame.values.set(b.name, this.ev(b.value, frame));
        return this.ev(node.body, frame);
      }
      case "prop": {
        const local = this.f.locals.get(node);
        if (local !== undefined) {
          for (let s = scope; s; s = s.parent) if (s.kind === "let" && s.values.has(local)) return s.values.get(local) as Value;
          return null;
        }
        const ref = this.f.refs.get(node);
        return ref ? this.readRef(this.row, ref) : null;
      }
      case "param":
        for (let s = scope; s; s = s.parent) if (s.kind === "param" && s.name === node.name) return s.value;
        return null;
      case "lambda":
        return null;
      case "member":
        return this.member(node, scope);
      case "call":
        return this.call(node, node.args, scope);
      case "unary": {
        const v = this.ev(node.operand, scope);
        if (node.op === "!") return !truth(v);
        return typeof v === "number" ? -v : null;
      }
      case "binary":
        return this.binary(node, scope);
      case "ternary":
        return truth(this.ev(node.test, scope)) ? this.ev(node.then, scope) : this.ev(node.else, scope);
    }
  }

  private member(node: NodeOf<"member">, scope: Scope): Value {
    if (this.f.memberCalls.has(node)) return this.call(node, [node.object], scope);
    const ref = this.f.refs.get(node);
    const obj = this.ev(node.object, scope);
    if (!ref) return null;
    if (this.f.projections.has(node)) {
      if (!Array.isArray(obj)) return null;
      return obj.map((item) => {
        this.budget.spend(1);
        return item instanceof FRow ? this.readRef(item, ref) : null;
      });
    }
    return obj instanceof FRow ? this.readRef(obj, ref) : null;
  }

  private call(node: FormulaNode, argNodes: readonly FormulaNode[], scope: Scope): Value {
    const fn = this.f.calls.get(node);
    if (!fn) return null;
    switch (fn.name) {
      case "if":
        return truth(this.ev(argNodes[0] as FormulaNode, scope)) ? this.ev(argNodes[1] as FormulaNode, scope) : this.ev(argNodes[2] as FormulaNode, scope);
      case "and":
        for (const a of argNodes) if (!truth(this.ev(a, scope))) return false;
        return true;
      case "or":
        for (const a of argNodes) if (truth(this.ev(a, scope))) return true;
        return false;
      case "coalesce":
        for (const a of argNodes) {
          const v = this.ev(a, scope);
          if (v !== null) return v;
        }
        return null;
    }
    const args = argNodes.map((a, i) => {
      if (i === fn.item && a.kind === "lambda") {
        return new FItemFn((item) => this.ev(a.body, { kind: "param", name: a.param, value: item, parent: scope }));
      }
      return this.ev(a, scope);
    });
    const v = fn.run(args, this.cx);
    const given = args[0] !== null && args[0] !== undefined && args[0] !== "";
    if (v === null && (fn.name === "toNumber" || fn.name === "date") && given) {
      this.notice("conversion", node, fn.name === "date" ? "This text could not be read as a date." : "This value could not be read as a finite number.");
    }
    if (v === null && fn.name === "addDays" && args[0] instanceof FDate && typeof args[1] === "number") {
      this.notice("arithmetic", node, "This date calculation is outside the supported date range.");
    }
    return v;
  }

  private binary(node: NodeOf<"binary">, scope: Scope): Value {
    if (node.op === "&&") return truth(this.ev(node.left, scope)) && truth(this.ev(node.right, scope));
    if (node.op === "||") return truth(this.ev(node.left, scope)) || truth(this.ev(node.right, scope));
    const l = this.ev(node.left, scope);
    const r = this.ev(node.right, scope);
    const zone = this.cx.env.zone;
    switch (node.op) {
      case "+": {
        if (typeof l === "string" || typeof r === "string") {
          const a = textForm(l, this.budget);
          const b = textForm(r, this.budget);
          this.budget.textOf(a.length + b.length);
          return a + b;
        }
        if (typeof l === "number" && typeof r === "number") return l + r;
        if (l instanceof FDate && typeof r === "number") return Number.isFinite(r) ? moveDate(l, r, zone) : null;
        if (r instanceof FDate && typeof l === "number") return Number.isFinite(l) ? moveDate(r, l, zone) : null;
        return null;
      }
      case "-":
        if (typeof l === "number" && typeof r === "number") return l - r;
        if (l instanceof FDate && r instanceof FDate) return l.instant === null || r.instant === null ? null : (l.instant - r.instant) / DAY_MS;
        if (l instanceof FDate && typeof r === "number") return Number.isFinite(r) ? moveDate(l, -r, zone) : null;
        return null;
      case "*":
        return typeof l === "number" && typeof r === "number" ? l * r : null;
      case "/":
        return typeof l === "number" && typeof r === "number" ? l / r : null;
      case "%":
        return typeof l === "number" && typeof r === "number" ? l % r : null;
      case "==":
        return equal(l, r, this.budget);
      case "!=":
        return !equal(l, r, this.budget);
      default: {
        const o = order(l, r, this.cx.env.collator);
        if (o === null || Number.isNaN(o)) return false;
        if (node.op === "<") return o < 0;
        if (node.op === "<=") return o <= 0;
        if (node.op === ">") return o > 0;
        return o >= 0;
      }
    }
  }
}

export function runEnvOf(env: EvalEnv): RunEnv {
  const locale = env.locale ?? currentLocale();
  return { now: env.now ?? currentNow(), zone: env.zone ?? currentUserZone(), locale, collator: env.collator ?? collatorFor(locale) };
}

/** Evaluates a compiled formula for one row. Never throws. */
export function evaluateFormula(compiled: CompileResult, row: FRow, env: EvalEnv = {}): EvalResult {
  if (!compiled.ok || !compiled.checked) {
    const first = compiled.errors[0];
    return { ok: false, reason: first ? reasonOfError(first) : "runtime", ...(first ? { message: first.message } : {}) };
  }
  const run = new Run(compiled.checked, row, env.readProperty ?? plainReader, env.budget ?? new Budget(), runEnvOf(env), env.notices);
  try {
    return run.result(run.ev(compiled.checked.tree, null));
  } catch (e) {
    if (e instanceof EvalStop) return e.detail !== undefined ? { ok: false, reason: e.reason, message: e.detail } : { ok: false, reason: e.reason };
    console.error("[formula] evaluation threw", e);
    return { ok: false, reason: "runtime" };
  }
}
