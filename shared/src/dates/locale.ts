// Locale facts from Intl: the first day of the week, whether short dates put the day first,
// weekday and month names, and the platform formatters, made once per locale and style.
//
// The week's first day: WebKitGTK offers Intl.Locale.prototype.getWeekInfo() and no weekInfo,
// Node the reverse; we try both and fall back to Monday.
//
// Caches are per realm; callable from any thread of a page or worker.

import { currentLocale } from "./environment";
import { DAY_MS, dayNumber, dayParts, dayText } from "./days";

const MAX_FORMATTERS = 256;
/** Per locale, then per options key: looked up for every value shown, so no key is built per call. */
const formatters = new Map<string, Map<string, Intl.DateTimeFormat | null>>();
let formatterCount = 0;

/** A formatter in UTC for the given options, made once per locale and options; null when refused. */
export function utcFormatter(locale: string, key: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat | null {
  let perLocale = formatters.get(locale);
  const known = perLocale?.get(key);
  if (known !== undefined) return known;
  let made: Intl.DateTimeFormat | null;
  try {
    made = new Intl.DateTimeFormat(locale, { ...options, timeZone: "UTC" });
  } catch {
    try {
      made = new Intl.DateTimeFormat("en-US", { ...options, timeZone: "UTC" });
    } catch {
      made = null;
    }
  }
  if (formatterCount >= MAX_FORMATTERS) {
    formatters.clear();
    formatterCount = 0;
    perLocale = undefined;
  }
  if (!perLocale) {
    perLocale = new Map();
    formatters.set(locale, perLocale);
  }
  perLocale.set(key, made);
  formatterCount++;
  return made;
}

/** Milliseconds of a calendar day at a minute, read in UTC; null for a day that does not exist. */
export function utcMillis(day: string, minutes = 0): number | null {
  const n = dayNumber(day);
  return n === null ? null : n * DAY_MS + minutes * 60_000;
}

/** The Date of a calendar day at a minute, read in UTC (years below 100 kept as written). */
export function utcDate(day: string, minutes = 0): Date | null {
  const p = dayParts(day);
  if (!p) return null;
  const d = new Date(0);
  d.setUTCFullYear(p.year, p.month - 1, p.day);
  d.setUTCHours(Math.floor(minutes / 60), minutes % 60, 0, 0);
  return d;
}

interface WeekInfo {
  firstDay?: number;
}

const weekStarts = new Map<string, 0 | 1>();

/** The first day of the week: 0 (Sunday) when the locale starts on Sunday or Saturday, else 1. */
export function weekStartOf(locale: string = currentLocale()): 0 | 1 {
  const known = weekStarts.get(locale);
  if (known !== undefined) return known;
  let first: number | undefined;
  try {
    const loc = new Intl.Locale(locale) as Intl.Locale & { getWeekInfo?: () => WeekInfo; weekInfo?: WeekInfo };
    const info = typeof loc.getWeekInfo === "function" ? loc.getWeekInfo() : loc.weekInfo;
    first = info?.firstDay;
  } catch {
    first = undefined;
  }
  const start: 0 | 1 = first === 7 || first === 6 ? 0 : 1;
  if (weekStarts.size < MAX_FORMATTERS) weekStarts.set(locale, start);
  return start;
}

const dayFirsts = new Map<string, boolean>();

/** Whether the locale's short date shows the day before the month (tested on 2026-10-05). */
export function dayFirstOf(locale: string = currentLocale()): boolean {
  const known = dayFirsts.get(locale);
  if (known !== undefined) return known;
  let answer = false;
  const f = utcFormatter(locale, "short-date", { dateStyle: "short" });
  const d = utcDate("2026-10-05");
  if (f && d) {
    try {
      const types = f.formatToParts(d).map((p) => p.type);
      const di = types.indexOf("day");
      const mi = types.indexOf("month");
      answer = di >= 0 && mi >= 0 && di < mi;
    } catch {
      answer = false;
    }
  }
  if (dayFirsts.size < MAX_FORMATTERS) dayFirsts.set(locale, answer);
  return answer;
}

const FALLBACK_WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

/** Short weekday names, Sunday first. */
export function weekdayNames(locale: string = currentLocale()): string[] {
  const f = utcFormatter(locale, "weekday-short", { weekday: "short" });
  if (!f) return FALLBACK_WEEKDAYS.slice();
  try {
    // 2026-03-01 was a Sunday.
    return FALLBACK_WEEKDAYS.map((_, i) => f.format(utcDate(dayText(2026, 3, 1 + i)) as Date));
  } catch {
    return FALLBACK_WEEKDAYS.slice();
  }
}

/** A part of a day in words (long weekday, long month), or null when the platform refuses. */
export function dayInWords(day: string, part: "weekday" | "month", locale: string = currentLocale()): string | null {
  const f = utcFormatter(locale, `${part}-long`, part === "weekday" ? { weekday: "long" } : { month: "long" });
  const d = utcDate(day);
  if (!f || !d) return null;
  try {
    return f.format(d);
  } catch {
    return null;
  }
}

/** A month's title: the locale's long month and year. */
export function monthTitle(year: number, month: number, locale: string = currentLocale()): string {
  const f = utcFormatter(locale, "month-title", { month: "long", year: "numeric" });
  const d = utcDate(dayText(year, month, 1));
  if (f && d) {
    try {
      return f.format(d);
    } catch {
      // fall through to the plain form
    }
  }
  return dayText(year, month, 1).slice(0, 7);
}
