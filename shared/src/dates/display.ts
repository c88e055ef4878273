// Display of dates in five styles ("iso", "short", "medium", "long", "relative") on a 12- or
// 24-hour clock, with a zone mark after zoned times.
//
// Pure apart from the Intl caches; callable from any thread of a page or worker.

import { currentLocale, currentNow, currentUserZone } from "./environment";
import { timeMinutes } from "./days";
import { utcFormatter, utcMillis } from "./locale";
import { instantOf, momentInZone } from "./moments";
import type { DateValue, Moment } from "./storedForm";
import { offsetAt, offsetMark } from "./zones";

export type DateFormat = "iso" | "short" | "medium" | "long" | "relative";
export type Clock = "12" | "24";

export interface DisplayOptions {
  format?: string;
  clock?: string;
  readerZone?: string;
  inMyZone?: boolean;
  now?: number;
  locale?: string;
}

export const YOUR_TIME = "your time";

export function dateFormatOf(format: string | undefined): DateFormat {
  return format === "iso" || format === "short" || format === "long" || format === "relative" ? format : "medium";
}

export function clockOf(clock: string | undefined): Clock {
  return clock === "24" ? "24" : "12";
}

/** HH:MM on the 24-hour clock; "h:MM AM" on the 12-hour one. */
export function clockText(time: string, clock: Clock): string {
  if (clock === "24") return time;
  const minutes = timeMinutes(time) ?? 0;
  const h = Math.floor(minutes / 60);
  const m = time.slice(3);
  const h12 = h % 12 === 0 ? 12 : h % 12;
  return `${h12}:${m} ${h < 12 ? "AM" : "PM"}`;
}

function isoPoint(m: Moment, clock: Clock): string {
  return m.time === undefined ? m.day : `${m.day} ${clockText(m.time, clock)}`;
}

const DATE_KEYS = { short: "date-short", medium: "date-medium", long: "date-long" } as const;
const TIME12_KEYS = { short: "datetime-short-12", medium: "datetime-medium-12", long: "datetime-long-12" } as const;
const TIME24_KEYS = { short: "datetime-short-24", medium: "datetime-medium-24", long: "datetime-long-24" } as const;

/** A point without its mark in one style. */
function pointDisplay(m: Moment, format: DateFormat, clock: Clock, locale: string): string {
  if (format === "iso" || format === "relative") return isoPoint(m, clock);

  const minutes = m.time === undefined ? 0 : timeMinutes(m.time) ?? 0;
  const f =
    m.time === undefined
      ? utcFormatter(locale, DATE_KEYS[format], { dateStyle: format })
      : utcFormatter(locale, (clock === "24" ? TIME24_KEYS : TIME12_KEYS)[format], {
          dateStyle: format,
          timeStyle: "short",
          hourCycle: clock === "24" ? "h23" : "h12",
        });
  const d = utcMillis(m.day, minutes);
  if (!f || d === null) return isoPoint(m, clock);
  try {
    return f.format(d);
  } catch {
    return isoPoint(m, clock);
  }
}

interface Shown {
  moment: Moment;
  mark: string;
  instant: number | null;
}

function shownPoint(m: Moment, readerZone: string, inMyZone: boolean, needInstant: boolean): Shown {
  if (m.time === undefined || m.zone === undefined) return { moment: m, mark: "", instant: needInstant ? instantOf(m, readerZone) : null };
  const instant = instantOf(m, readerZone);
  if (inMyZone && instant !== null) return { moment: momentInZone(m, readerZone), mark: YOUR_TIME, instant };
  if (instant === null) return { moment: m, mark: m.zone, instant };
  const offset = offsetAt(m.zone, instant);
  return { moment: m, mark: offset === null ? m.zone : offsetMark(offset), instant };
}

const relativeFormats = new Map<string, Intl.RelativeTimeFormat | null>();

function relativeFormat(locale: string): Intl.RelativeTimeFormat | null {
  const known = relativeFormats.get(locale);
  if (known !== undefined) return known;
  let made: Intl.RelativeTimeFormat | null;
  try {
    made = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });
  } catch {
    made = null;
  }
  if (relativeFormats.size < 64) relativeFormats.set(locale, made);
  return made;
}

/** The instant against now in the locale's relative wording, or null when it cannot be said. */
export function relativeText(instant: number, now: number, locale: string): string | null {
  const f = relativeFormat(locale);
  if (!f) return null;
  const seconds = (instant - now) / 1000;
  const abs = Math.abs(seconds);
  const sign = seconds < 0 ? -1 : 1;
  const say = (n: number, unit: Intl.RelativeTimeFormatUnit): string => f.format(sign * Math.round(n) || 0, unit);
  try {
    if (abs < 60) return say(abs, "second");
    if (abs < 3600) return say(abs / 60, "minute");
    if (abs < 86_400) return say(abs / 3600, "hour");
    if (abs < 30 * 86_400) return say(abs / 86_400, "day");
    return say(abs / (30 * 86_400), "month");
  } catch {
    return null;
  }
}

function withMark(text: string, mark: string): string {
  return mark === "" ? text : `${text} ${mark}`;
}

/** The display text of a moment or a date value. */
export function formatDateValue(value: Moment | DateValue, options: DisplayOptions = {}): string {
  const format = dateFormatOf(options.format);
  const clock = clockOf(options.clock);
  const readerZone = options.readerZone ?? currentUserZone();
  const locale = options.locale ?? currentLocale();
  const inMyZone = options.inMyZone === true;
  const dv: DateValue = "start" in value ? value : { start: value };
  const start = shownPoint(dv.start, readerZone, inMyZone, format === "relative");
  const showStart = (): string => {
    if (format === "relative" && start.instant !== null) {
      const rel = relativeText(start.instant, options.now ?? currentNow(), locale);
      if (rel !== null) return rel;
    }
    return withMark(pointDisplay(start.moment, format, clock, locale), start.mark);
  };
  if (!dv.end) return showStart();
  const end = shownPoint(dv.end, readerZone, inMyZone, false);
  if (format === "relative") {
    return `${showStart()} – ${withMark(pointDisplay(end.moment, "medium", clock, locale), end.mark)}`;
  }
  const startText = pointDisplay(start.moment, format, clock, locale);
  if (end.mark === start.mark) {
    if (start.moment.time !== undefined && end.moment.time !== undefined && start.moment.day === end.moment.day) {
      return withMark(`${startText} – ${clockText(end.moment.time, clock)}`, start.mark);
    }
    return withMark(`${startText} – ${pointDisplay(end.moment, format, clock, locale)}`, start.mark);
  }
  return `${withMark(startText, start.mark)} – ${withMark(pointDisplay(end.moment, format, clock, locale), end.mark)}`;
}
