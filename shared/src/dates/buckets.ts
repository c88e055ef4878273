// Calendar buckets that boards and charts group dates by: day, week (from the locale's first
// weekday), month, quarter and year.
//
// Pure apart from the Intl caches; callable from any thread.

import { currentLocale } from "./environment";
import { addDays, dayNumber, dayParts, dayText, weekdayOf } from "./days";
import { utcDate, utcFormatter, weekStartOf } from "./locale";

export type BucketUnit = "day" | "week" | "month" | "quarter" | "year";

export const MAX_BUCKETS = 5000;

/** The first day of the bucket that holds a day; null for a day that does not exist. */
export function bucketStart(day: string, unit: BucketUnit, weekStart: 0 | 1 = weekStartOf()): string | null {
  const p = dayParts(day);
  if (!p) return null;
  switch (unit) {
    case "day":
      return day;
    case "week":
      return addDays(day, -((weekdayOf(day) - weekStart + 7) % 7));
    case "month":
      return dayText(p.year, p.month, 1);
    case "quarter":
      return dayText(p.year, p.month - ((p.month - 1) % 3), 1);
    case "year":
      return dayText(p.year, 1, 1);
  }
}

/** The first day of the bucket after the one starting at (or holding) a day. */
export function nextBucket(day: string, unit: BucketUnit, weekStart: 0 | 1 = weekStartOf()): string | null {
  const start = bucketStart(day, unit, weekStart);
  const p = start === null ? null : dayParts(start);
  if (start === null || !p) return null;
  switch (unit) {
    case "day":
      return addDays(start, 1);
    case "week":
      return addDays(start, 7);
    case "month":
      return p.month === 12 ? nextYear(p.year) : dayText(p.year, p.month + 1, 1);
    case "quarter":
      return p.month >= 10 ? nextYear(p.year) : dayText(p.year, p.month + 3, 1);
    case "year":
      return nextYear(p.year);
  }
}

function nextYear(year: number): string | null {
  return year >= 9999 ? null : dayText(year + 1, 1, 1);
}

/** The starts of the buckets from the one holding `from` to the one holding `to`, at most 5,000. */
export function bucketsBetween(from: string, to: string, unit: BucketUnit, weekStart: 0 | 1 = weekStartOf()): string[] {
  const out: string[] = [];
  let at = bucketStart(from, unit, weekStart);
  const last = bucketStart(to, unit, weekStart);
  const lastNum = last === null ? null : dayNumber(last);
  if (at === null || lastNum === null) return out;
  while (at !== null && out.length < MAX_BUCKETS && (dayNumber(at) as number) <= lastNum) {
    out.push(at);
    at = nextBucket(at, unit, weekStart);
  }
  return out;
}

/** A bucket's label: D Mon (day, week), Mon YYYY, Q<n> YYYY, or the year. */
export function bucketLabel(start: string, unit: BucketUnit, options: { withYear?: boolean; locale?: string } = {}): string {
  const p = dayParts(start);
  if (!p) return start;
  const locale = options.locale ?? currentLocale();
  const say = (key: string, o: Intl.DateTimeFormatOptions, fallback: string): string => {
    const f = utcFormatter(locale, key, o);
    const d = utcDate(start);
    try {
      return f && d ? f.format(d) : fallback;
    } catch {
      return fallback;
    }
  };
  switch (unit) {
    case "day":
    case "week":
      return options.withYear
        ? say("label-day-year", { day: "numeric", month: "short", year: "numeric" }, start)
        : say("label-day", { day: "numeric", month: "short" }, start.slice(5));
    case "month":
      return say("label-month", { month: "short", year: "numeric" }, start.slice(0, 7));
    case "quarter":
      return `Q${Math.floor((p.month - 1) / 3) + 1} ${p.year}`;
    case "year":
      return String(p.year);
  }
}
