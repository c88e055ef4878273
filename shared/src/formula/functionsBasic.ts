// Functions of the groups general, logic, number and text.
//
// Functions that make lists or texts from other texts (split, replace, join) count the size of
// their result before making it, so a formula cannot build a huge value only to be refused.

import {
  listArg,
  simple,
  wantList,
  wantNumber,
  wantText,
  type CheckServices,
  type FunctionDef,
} from "./functionTypes";
import { T, fits, listOf, typeName, unify, type FType } from "./types";
import { FItemFn, isEmptyValue, textForm, truth, type Value } from "./values";

const num = (v: Value): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const str = (v: Value): string | null => (typeof v === "string" ? v : null);
const NUMBER_TEXT = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

/** A text that reads wholly as a finite decimal number after trimming, else null. */
export function numberOfText(text: string): number | null {
  const t = text.trim();
  if (t.length > 400 || !NUMBER_TEXT.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

/** Moves the decimal point of a number by k places on its decimal form (2.345 -> 234.5, exactly). */
function shift(n: number, k: number): number {
  const [mantissa, exponent] = n.toExponential().split("e") as [string, string];
  return Number(`${mantissa}e${Number(exponent) + k}`);
}

/** Rounds at `places` decimals, halves up, on the decimal form (round(2.345, 2) is 2.35). */
export function roundAt(n: number, places: number): number {
  if (!Number.isFinite(n)) return n;
  const r = shift(Math.round(shift(n, places)), -places);
  return r === 0 ? 0 : r;
}

/** The numbers of a one-list call or of the arguments; empty items skipped. */
function numbersOf(args: Value[]): number[] {
  const source = args.length === 1 && Array.isArray(args[0]) ? (args[0] as Value[]) : args;
  const out: number[] = [];
  for (const v of source) {
    const n = num(v);
    if (n !== null) out.push(n);
  }
  return out;
}

function checkNumbers(s: CheckServices): FType {
  const only = s.args[0];
  if (s.args.length === 1 && only && (only.kind === "list" || only.kind === "any" || only.kind === "empty")) {
    if (!fits(only, listOf(T.number))) {
      s.fail(0, `Expected a list of numbers here, not ${typeName(only)}.`, "list of number", typeName(only));
    }
  } else {
    s.args.forEach((_, i) => wantNumber(s, i));
  }
  return T.number;
}

function numberFn(name: string, f: (n: number) => number): FunctionDef {
  return {
    name,
    group: "number",
    signature: `${name}(number)`,
    min: 1,
    max: 1,
    check: simple(T.number, wantNumber),
    run: ([a]) => {
      const n = num(a as Value);
      return n === null ? null : f(n);
    },
  };
}

function aggregate(name: string, f: (ns: number[]) => number | null): FunctionDef {
  return {
    name,
    group: "number",
    signature: `${name}(list) or ${name}(number, …)`,
    min: 1,
    max: Infinity,
    check: checkNumbers,
    run: (args) => f(numbersOf(args)),
  };
}

function conditions(s: CheckServices): FType {
  s.args.forEach((_, i) => s.condition(i));
  return T.checkbox;
}

export const BASIC_FUNCTIONS: FunctionDef[] = [
  {
    name: "toNumber",
    group: "number",
    signature: "toNumber(number | checkbox | text)",
    min: 1,
    max: 1,
    check: (s) => {
      const t = s.args[0] as FType;
      if (!["number", "checkbox", "text", "empty", "any"].includes(t.kind)) {
        s.fail(0, "Convert a number, checkbox, or text; dates and lists need an explicit operation first.", "number, checkbox or text", typeName(t));
      }
      return T.number;
    },
    run: ([a]) => {
      if (typeof a === "number") return Number.isFinite(a) ? a : null;
      if (typeof a === "boolean") return a ? 1 : 0;
      if (typeof a === "string") return numberOfText(a);
      return null;
    },
  },
  {
    name: "coalesce",
    group: "general",
    signature: "coalesce(value, fallback, …)",
    min: 2,
    max: Infinity,
    lazy: true,
    check: (s) => {
      let t: FType = T.empty;
      for (let i = 0; i < s.args.length; i++) {
        const u = unify(t, s.args[i] as FType);
        if (!u) {
          s.fail(i, "Fallback values must have compatible types.", typeName(t), typeName(s.args[i] as FType));
          return T.any;
        }
        t = u;
      }
      return t;
    },
    run: (args) => args.find((v) => v !== null) ?? null,
  },
  {
    name: "compact",
    group: "list",
    signature: "compact(list)",
    min: 1,
    max: 1,
    check: (s) => {
      wantList(s, 0);
      return listArg(s, 0);
    },
    run: ([a]) => (Array.isArray(a) ? a.filter((v) => v !== null) : null),
  },
  {
    name: "if",
    group: "logic",
    signature: "if(condition, then, else)",
    min: 3,
    max: 3,
    lazy: true,
    check: (s) => {
      s.condition(0);
      const a = s.args[1] as FType;
      const b = s.args[2] as FType;
      const u = unify(a, b);
      if (!u) {
        s.fail(2, `Both outcomes must be the same type: ${typeName(a)} and ${typeName(b)}.`, typeName(a), typeName(b));
        return T.any;
      }
      return u;
    },
    run: ([c, a, b]) => (truth(c as Value) ? (a as Value) : (b as Value)),
  },
  { name: "and", group: "logic", signature: "and(value, …)", min: 1, max: Infinity, lazy: true, check: conditions, run: (args) => args.every(truth) },
  { name: "or", group: "logic", signature: "or(value, …)", min: 1, max: Infinity, lazy: true, check: conditions, run: (args) => args.some(truth) },
  { name: "not", group: "logic", signature: "not(value)", min: 1, max: 1, check: conditions, run: ([a]) => !truth(a as Value) },
  {
    name: "isEmpty",
    group: "logic",
    signature: "isEmpty(value)",
    min: 1,
    max: 1,
    check: () => T.checkbox,
    run: ([a]) => isEmptyValue(a as Value),
  },
  {
    name: "round",
    group: "number",
    signature: "round(number, places?)",
    min: 1,
    max: 2,
    check: simple(T.number, wantNumber, wantNumber),
    run: (args) => {
      const n = num(args[0] as Value);
      if (n === null) return null;
      let places = 0;
      if (args.length > 1) {
        const p = num(args[1] as Value);
        if (p === null) return null;
        places = Math.min(10, Math.max(0, Math.floor(p)));
      }
      return roundAt(n, places);
    },
  },
  numberFn("floor", Math.floor),
  numberFn("ceil", Math.ceil),
  numberFn("abs", Math.abs),
  aggregate("min", (ns) => (ns.length ? Math.min(...ns) : null)),
  aggregate("max", (ns) => (ns.length ? Math.max(...ns) : null)),
  aggregate("sum", (ns) => ns.reduce((a, b) => a + b, 0)),
  aggregate("avg", (ns) => (ns.length ? ns.reduce((a, b) => a + b, 0) / ns.length : null)),
  {
    name: "length",
    group: "text",
    signature: "length(text) or length(list)",
    min: 1,
    max: 1,
    check: (s) => {
      const t = s.args[0] as FType;
      if (!["text", "list", "any", "empty"].includes(t.kind)) {
        s.fail(0, `Expected text or a list here, not ${typeName(t)}.`, "text or list", typeName(t));
      }
      return T.number;
    },
    run: ([a]) => (typeof a === "string" || Array.isArray(a) ? a.length : null),
  },
  {
    name: "lower",
    group: "text",
    signature: "lower(text)",
    min: 1,
    max: 1,
    check: simple(T.text, wantText),
    run: ([a]) => (typeof a === "string" ? a.toLowerCase() : null),
  },
  {
    name: "upper",
    group: "text",
    signature: "upper(text)",
    min: 1,
    max: 1,
    check: simple(T.text, wantText),
    run: ([a]) => (typeof a === "string" ? a.toUpperCase() : null),
  },
  {
    name: "trim",
    group: "text",
    signature: "trim(text)",
    min: 1,
    max: 1,
    check: simple(T.text, wantText),
    run: ([a]) => (typeof a === "string" ? a.trim() : null),
  },
  {
    name: "contains",
    group: "text",
    signature: "contains(text, part)",
    min: 2,
    max: 2,
    check: simple(T.checkbox, wantText, wantText),
    run: ([a, b]) => (typeof a === "string" && typeof b === "string" ? a.includes(b) : null),
  },
  {
    name: "startsWith",
    group: "text",
    signature: "startsWith(text, start)",
    min: 2,
    max: 2,
    check: simple(T.checkbox, wantText, wantText),
    run: ([a, b]) => (typeof a === "string" && typeof b === "string" ? a.startsWith(b) : null),
  },
  {
    name: "replace",
    group: "text",
    signature: "replace(text, find, with)",
    min: 3,
    max: 3,
    check: simple(T.text, wantText, wantText, wantText),
    run: ([a, f, w], cx) => {
      const text = str(a as Value);
      const find = str(f as Value);
      const by = w === null ? "" : str(w as Value);
      if (text === null || find === null || by === null) return null;
      if (find === "") return text;
      let count = 0;
      let length = text.length;
      for (let at = text.indexOf(find); at >= 0; at = text.indexOf(find, at + find.length)) {
        cx.budget.spend(1);
        count++;
        length += by.length - find.length;
        cx.budget.textOf(length);
      }
      return count === 0 ? text : text.split(find).join(by);
    },
  },
  {
    name: "split",
    group: "text",
    signature: "split(text, separator)",
    min: 2,
    max: 2,
    check: simple(listOf(T.text), wantText, wantText),
    run: ([a, b], cx) => {
      const text = str(a as Value);
      const sep = str(b as Value);
      if (text === null || sep === null) return null;
      if (sep === "") {
        cx.budget.listOf(text.length);
        return text.split("");
      }
      let count = 1;
      for (let at = text.indexOf(sep); at >= 0; at = text.indexOf(sep, at + sep.length)) cx.budget.listOf(++count);
      return text.split(sep);
    },
  },
  {
    name: "join",
    group: "text",
    signature: "join(list, separator?)",
    min: 1,
    max: 2,
    check: (s) => {
      wantList(s, 0);
      if (s.args.length > 1) wantText(s, 1);
      return T.text;
    },
    run: (args, cx) => {
      const list = args[0];
      if (!Array.isArray(list)) return null;
      const sep = args.length > 1 ? str(args[1] as Value) : ", ";
      if (sep === null) return null;
      const parts: string[] = [];
      let length = 0;
      for (const item of list) {
        const t = textForm(item, cx.budget);
        length += t.length + (parts.length > 0 ? sep.length : 0);
        cx.budget.textOf(length);
        parts.push(t);
      }
      return parts.join(sep);
    },
  },
  {
    name: "format",
    group: "general",
    signature: "format(value)",
    min: 1,
    max: 1,
    check: () => T.text,
    run: ([a], cx) => (a instanceof FItemFn ? null : textForm(a as Value, cx.budget)),
  },
];

