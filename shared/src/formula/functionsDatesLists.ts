// Functions of the groups date and list.

import { addDays as addDaysToDay, dayParts, weekdayOf } from "../dates/days";
import { formatDateValue } from "../dates/display";
import { dayInWords } from "../dates/locale";
import { instantOf } from "../dates/moments";
import { parseDateText, type Moment } from "../dates/storedForm";
import { wallClock } from "../dates/zones";
import {
  elementOf,
  listArg,
  simple,
  wantDate,
  wantList,
  wantNumber,
  wantText,
  type CheckServices,
  type FunctionDef,
  type RunContext,
  type RunEnv,
} from "./functionTypes";
import { T, fits, isListOfRows, typeName, type FType } from "./types";
import { EvalStop, FDate, FItemFn, FRow, equal, textForm, truth, type Budget, type Value } from "./values";

export function dateOf(start: Moment, end: Moment | undefined, zone: string): FDate {
  return new FDate(start, end, instantOf(start, zone));
}

/** A date moved by n days (rounded to whole days), keeping times and zone; null past the range. */
export function moveDate(d: FDate, n: number, zone: string): FDate | null {
  const days = Math.round(n);
  const day = addDaysToDay(d.start.day, days);
  const endDay = d.end ? addDaysToDay(d.end.day, days) : undefined;
  if (day === null || endDay === null) return null;
  const moved = dateOf({ ...d.start, day }, d.end ? { ...d.end, day: endDay as string } : undefined, zone);
  return moved.instant === null ? null : moved;
}

const dateArg = (v: Value): FDate | null => (v instanceof FDate ? v : null);

function datePart(name: string, f: (d: FDate) => number | null): FunctionDef {
  return {
    name,
    group: "date",
    signature: `${name}(date)`,
    min: 1,
    max: 1,
    check: simple(T.number, wantDate),
    run: ([a]) => {
      const d = dateArg(a as Value);
      return d ? f(d) : null;
    },
  };
}

function formatDateText(d: FDate, style: string, env: RunEnv): string {
  let s = style.trim().toLowerCase();
  if (s === "") s = "iso";
  if (s === "full") s = "long";
  if (s === "weekday" || s === "month") return dayInWords(d.start.day, s, env.locale) ?? d.start.day;
  if (s === "year") return String(dayParts(d.start.day)?.year ?? "");
  if (!["iso", "short", "medium", "long", "relative"].includes(s)) s = "iso";
  const value = d.end ? { start: d.start, end: d.end } : { start: d.start };
  return formatDateValue(value, { format: s, clock: "24", readerZone: env.zone, locale: env.locale, now: env.now });
}

const itemFn = (v: Value): FItemFn => {
  if (v instanceof FItemFn) return v;
  throw new EvalStop("runtime");
};

/** An item function over a list's items: its checks run with x typed as the element type. */
function itemFunction(name: string, sig: string, result: (s: CheckServices, list: FType, body: FType) => FType, cond: boolean, run: (list: Value[], f: FItemFn, cx: RunContext) => Value): FunctionDef {
  return {
    name,
    group: "list",
    signature: `${name}(list, item => ${sig})`,
    min: 2,
    max: 2,
    item: 1,
    check: (s) => {
      wantList(s, 0);
      const list = listArg(s, 0);
      if (cond) s.condition(1);
      const body = s.item(1, elementOf(list));
      return result(s, list, body);
    },
    run: ([l, f], cx) => (Array.isArray(l) ? run(l, itemFn(f as Value), cx) : null),
  };
}

function listFn(name: string, result: (s: CheckServices) => FType, run: (list: Value[], cx: RunContext) => Value): FunctionDef {
  return {
    name,
    group: "list",
    signature: `${name}(list)`,
    min: 1,
    max: 1,
    check: (s) => {
      wantList(s, 0);
      return result(s);
    },
    run: ([l], cx) => (Array.isArray(l) ? run(l, cx) : null),
  };
}

/** Keeps the first of repeated items: plain items by value (texts in a set of their own, never copied into keys), others by equality. */
function unique(list: Value[], budget: Budget): Value[] {
  const texts = new Set<string>();
  const numbers = new Set<number>();
  const instants = new Set<number>();
  const rows = new Set<string>();
  const flags = new Set<boolean | null>();
  const others: Value[] = [];
  const out: Value[] = [];
  const seen = <T>(set: Set<T>, key: T): boolean => {
    if (set.has(key)) return true;
    set.add(key);
    return false;
  };
  for (const v of list) {
    budget.spend(1);
    let repeated: boolean;
    if (typeof v === "string") repeated = seen(texts, v);
    else if (typeof v === "number") repeated = seen(numbers, v);
    else if (typeof v === "boolean" || v === null) repeated = seen(flags, v);
    else if (v instanceof FDate && v.instant !== null) repeated = seen(instants, v.instant);
    else if (v instanceof FRow) repeated = seen(rows, `${v.library}\u0000${v.id}`);
    else {
      repeated = others.some((o) => equal(o, v, budget));
      if (!repeated) others.push(v);
    }
    if (!repeated) out.push(v);
  }
  return out;
}

/** Sorts stably: empty items last; true and false as 1 and 0; dates by instant; numbers by difference; else text by the collator. */
function sortList(list: Value[], cx: RunContext): Value[] {
  const keyOf = (v: Value): number | string => {
    if (typeof v === "boolean") return v ? 1 : 0;
    if (typeof v === "number") return v;
    if (v instanceof FDate && v.instant !== null) return v.instant;
    // A long text costs its comparisons in proportion: keying it spends one step per 64 units,
    // as a text result does, so 10,000 long texts cannot make the sort run for seconds.
    const text = textForm(v, cx.budget);
    if (text.length > 64) cx.budget.spend(Math.ceil(text.length / 64));
    return text;
  };
  const keyed = list.map((v, i) => ({ v, i, k: v === null ? null : keyOf(v) }));
  keyed.sort((a, b) => {
    cx.budget.spend(1);
    if (a.k === null || b.k === null) return a.k === b.k ? a.i - b.i : a.k === null ? 1 : -1;
    if (typeof a.k === "number" && typeof b.k === "number") return a.k - b.k || a.i - b.i;
    return cx.env.collator.compare(String(a.k), String(b.k)) || a.i - b.i;
  });
  return keyed.map((e) => e.v);
}

export const DATE_LIST_FUNCTIONS: FunctionDef[] = [
  {
    name: "today",
    group: "date",
    signature: "today()",
    min: 0,
    max: 0,
    check: () => T.date,
    run: (_, cx) => {
      const clock = wallClock(cx.env.now, cx.env.zone);
      return clock ? dateOf({ day: clock.day }, undefined, cx.env.zone) : null;
    },
  },
  {
    name: "now",
    group: "date",
    signature: "now()",
    min: 0,
    max: 0,
    check: () => T.date,
    run: (_, cx) => {
      const clock = wallClock(cx.env.now, cx.env.zone);
      return clock ? dateOf({ day: clock.day, time: clock.time }, undefined, cx.env.zone) : null;
    },
  },
  {
    name: "date",
    group: "date",
    signature: "date(text)",
    min: 1,
    max: 1,
    check: simple(T.date, wantText),
    run: ([a], cx) => {
      if (typeof a !== "string") return null;
      const v = parseDateText(a);
      return v ? dateOf(v.start, v.end, cx.env.zone) : null;
    },
  },
  {
    name: "days",
    group: "date",
    signature: "days(number)",
    min: 1,
    max: 1,
    check: simple(T.number, wantNumber),
    run: ([a]) => (typeof a === "number" && Number.isFinite(a) ? Math.round(a) || 0 : null),
  },
  {
    name: "addDays",
    group: "date",
    signature: "addDays(date, days)",
    min: 2,
    max: 2,
    check: simple(T.date, wantDate, wantNumber),
    run: ([a, n], cx) => {
      const d = dateArg(a as Value);
      return d && typeof n === "number" && Number.isFinite(n) ? moveDate(d, n, cx.env.zone) : null;
    },
  },
  datePart("year", (d) => dayParts(d.start.day)?.year ?? null),
  datePart("month", (d) => dayParts(d.start.day)?.month ?? null),
  datePart("day", (d) => dayParts(d.start.day)?.day ?? null),
  datePart("weekday", (d) => ((weekdayOf(d.start.day) + 6) % 7) + 1),
  {
    name: "formatDate",
    group: "date",
    signature: "formatDate(date, style?)",
    min: 1,
    max: 2,
    check: simple(T.text, wantDate, wantText),
    run: (args, cx) => {
      const d = dateArg(args[0] as Value);
      const style = args.length > 1 ? args[1] : "iso";
      if (!d || (style !== null && typeof style !== "string")) return null;
      return formatDateText(d, style ?? "", cx.env);
    },
  },
  {
    name: "end",
    group: "date",
    signature: "end(date)",
    min: 1,
    max: 1,
    check: simple(T.date, wantDate),
    run: ([a], cx) => {
      const d = dateArg(a as Value);
      if (!d) return null;
      return d.end ? dateOf(d.end, undefined, cx.env.zone) : new FDate(d.start, undefined, d.instant);
    },
  },
  {
    name: "zone",
    group: "date",
    signature: "zone(date)",
    min: 1,
    max: 1,
    check: simple(T.text, wantDate),
    run: ([a]) => dateArg(a as Value)?.start.zone ?? null,
  },
  itemFunction("map", "value", (_, __, body) => ({ kind: "list", of: body }), false, (list, f, cx) => {
    cx.budget.listOf(list.length);
    return list.map((v) => f.call(v));
  }),
  itemFunction("filter", "condition", (_, list) => list, true, (list, f) => list.filter((v) => truth(f.call(v)))),
  itemFunction("find", "condition", (_, list) => elementOf(list), true, (list, f) => {
    for (const v of list) if (truth(f.call(v))) return v;
    return null;
  }),
  itemFunction("some", "condition", () => T.checkbox, true, (list, f) => list.some((v) => truth(f.call(v)))),
  itemFunction("every", "condition", () => T.checkbox, true, (list, f) => list.every((v) => truth(f.call(v)))),
  listFn("unique", (s) => listArg(s, 0), (list, cx) => unique(list, cx.budget)),
  listFn(
    "sort",
    (s) => {
      const list = listArg(s, 0) as { kind: "list"; of: FType };
      if (isListOfRows(list) || list.of.kind === "list") {
        s.fail(0, "Map these items to numbers, dates, checkboxes or text before sorting.", "list of number, date, checkbox or text", typeName(list));
      }
      return list;
    },
    sortList,
  ),
  listFn("first", (s) => elementOf(listArg(s, 0)), (list) => list[0] ?? null),
  listFn("last", (s) => elementOf(listArg(s, 0)), (list) => list[list.length - 1] ?? null),
  {
    name: "includes",
    group: "list",
    signature: "includes(list, value)",
    min: 2,
    max: 2,
    check: (s) => {
      wantList(s, 0);
      const el = elementOf(listArg(s, 0));
      const v = s.args[1] as FType;
      if (el.kind !== "any" && el.kind !== "empty" && !fits(v, el)) {
        s.fail(1, `The list holds ${typeName(el)}, not ${typeName(v)}.`, typeName(el), typeName(v));
      }
      return T.checkbox;
    },
    run: ([l, v], cx) => (Array.isArray(l) ? l.some((item) => equal(item, v as Value, cx.budget)) : null),
  },
];
