// Entry of days and times as people type them: "tom", "next fri", "3/4", "5 jan", "2026-3-5",
// "5:30pm", "noon". Entry never guesses a day that does not exist.
//
// Pure; callable from any thread.

import { addDays, dayExists, dayNumber, dayParts, dayText, daysInMonth, weekdayOf } from "./days";

export interface EntryContext {
  /** The day that "today" means (YYYY-MM-DD). */
  today: string;
  /** Whether the locale writes the day before the month. */
  dayFirst: boolean;
}

/** Entry texts longer than this are not dates; it bounds every pattern below. */
export const ENTRY_MAX = 200;

const WEEKDAYS = ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"];
const MONTHS: readonly (readonly string[])[] = [
  ["jan", "january"],
  ["feb", "february"],
  ["mar", "march"],
  ["apr", "april"],
  ["may"],
  ["jun", "june"],
  ["jul", "july"],
  ["aug", "august"],
  ["sep", "september", "sept"],
  ["oct", "october"],
  ["nov", "november"],
  ["dec", "december"],
];
const LETTERS = /^[a-z]+$/;

/** Trimmed, commas read as blanks, blanks collapsed, lower case. */
export function normalizeEntry(text: string): string {
  return text.replace(/,/g, " ").replace(/\s+/g, " ").trim().toLowerCase();
}

function isLeadOf(word: string, full: string): boolean {
  return word.length > 0 && LETTERS.test(word) && full.startsWith(word);
}

/** The month (1 to 12) that a word names, exact names first; else 0. */
export function monthOfWord(raw: string): number {
  const word = raw.endsWith(".") ? raw.slice(0, -1) : raw;
  if (!LETTERS.test(word)) return 0;
  for (let i = 0; i < MONTHS.length; i++) if ((MONTHS[i] as readonly string[]).includes(word)) return i + 1;
  for (let i = 0; i < MONTHS.length; i++) if ((MONTHS[i] as readonly string[]).some((n) => n.startsWith(word))) return i + 1;
  return 0;
}

function weekdayOfWord(word: string): number {
  for (let i = 0; i < WEEKDAYS.length; i++) if (isLeadOf(word, WEEKDAYS[i] as string)) return i;
  return -1;
}

/**
 * A month and day without a year: the first of last year, this year and next year in which the
 * day exists and falls after the same day of the previous month.
 */
function withYear(month: number, day: number, today: string): string | null {
  const t = dayParts(today);
  if (!t) return null;
  const pm = t.month === 1 ? 12 : t.month - 1;
  const py = t.month === 1 ? t.year - 1 : t.year;
  const threshold = dayNumber(dayText(py, pm, Math.min(t.day, daysInMonth(py, pm)))) as number;
  for (const year of [t.year - 1, t.year, t.year + 1]) {
    if (!dayExists(year, month, day)) continue;
    const candidate = dayText(year, month, day);
    if ((dayNumber(candidate) as number) > threshold) return candidate;
  }
  return null;
}

function existing(year: number, month: number, day: number): string | null {
  return dayExists(year, month, day) ? dayText(year, month, day) : null;
}

function monthDay(a: number, b: number, dayFirst: boolean): [number, number] {
  return a > 12 || dayFirst ? [b, a] : [a, b];
}

function numericDay(text: string, ctx: EntryContext): string | null {
  const m = /^(\d{1,4})[/.-](\d{1,4})(?:[/.-](\d{1,4}))?$/.exec(text);
  if (!m) return null;
  const [, a, b, c] = m as unknown as [string, string, string, string | undefined];
  if (c === undefined) {
    if (a.length === 4 && b.length <= 2) return existing(Number(a), Number(b), 1);
    if (b.length === 4 && a.length <= 2) return existing(Number(b), Number(a), 1);
    if (a.length > 2 || b.length > 2) return null;
    const [month, day] = monthDay(Number(a), Number(b), ctx.dayFirst);
    return withYear(month, day, ctx.today);
  }
  if (a.length === 4 || Number(a) > 31) return existing(Number(a), Number(b), Number(c));
  let year = Number(c);
  if (c.length <= 2) year += year < 69 ? 2000 : 1900;
  const [month, day] = monthDay(Number(a), Number(b), ctx.dayFirst);
  return existing(year, month, day);
}

function dayNumberWord(word: string): number {
  const m = /^(\d{1,2})(?:st|nd|rd|th)?$/.exec(word);
  return m ? Number(m[1]) : 0;
}

function namedMonthDay(words: string[], ctx: EntryContext): string | null {
  if (words.length < 1 || words.length > 3) return null;
  const [w0, w1, w2] = words as [string, string | undefined, string | undefined];
  const year = (w: string | undefined): number => (w !== undefined && /^\d{4}$/.test(w) ? Number(w) : 0);
  // Month, Month YYYY
  const m0 = monthOfWord(w0);
  if (m0 && words.length === 1) return withYear(m0, 1, ctx.today);
  if (m0 && words.length === 2 && year(w1)) return existing(year(w1), m0, 1);
  // Month D, Month D YYYY
  if (m0 && w1 !== undefined && dayNumberWord(w1)) {
    const d = dayNumberWord(w1);
    if (words.length === 2) return withYear(m0, d, ctx.today);
    return year(w2) ? existing(year(w2), m0, d) : null;
  }
  // D Month, D Month YYYY
  const d0 = dayNumberWord(w0);
  const m1 = w1 === undefined ? 0 : monthOfWord(w1);
  if (d0 && m1) {
    if (words.length === 2) return withYear(m1, d0, ctx.today);
    return year(w2) ? existing(year(w2), m1, d0) : null;
  }
  return null;
}

function relativeWords(words: string[], today: string): string | null {
  if (words.length === 1) {
    const w = words[0] as string;
    if (isLeadOf(w, "next")) return addDays(today, 7);
    if (isLeadOf(w, "last")) return addDays(today, -7);
  }
  let shift = 0;
  let weekday = -1;
  for (const w of words) {
    if (w === "next" && shift === 0) shift = 7;
    else if (w === "last" && shift === 0) shift = -7;
    else if (weekday < 0 && weekdayOfWord(w) >= 0) weekday = weekdayOfWord(w);
    else return null;
  }
  if (weekday < 0) return null;
  // Monday-based: the weekday in the current week counted from Monday.
  const todayIndex = (weekdayOf(today) + 6) % 7;
  let target = addDays(today, weekday - todayIndex);
  if (target === null) return null;
  if (shift !== 0) target = addDays(target, shift);
  else if (weekday === todayIndex) target = addDays(target, 7);
  return target;
}

/** A typed day, or null. */
export function parseDay(text: string, ctx: EntryContext): string | null {
  if (text.length > ENTRY_MAX || dayParts(ctx.today) === null) return null;
  const t = normalizeEntry(text);
  if (t === "") return null;
  if (t === "td") return ctx.today;
  if (t === "tm") return addDays(ctx.today, 1);
  if (t === "yd") return addDays(ctx.today, -1);
  if (isLeadOf(t, "today")) return ctx.today;
  if (isLeadOf(t, "tomorrow")) return addDays(ctx.today, 1);
  if (isLeadOf(t, "yesterday")) return addDays(ctx.today, -1);
  const words = t.split(" ");
  if (words.length <= 2) {
    const rel = relativeWords(words, ctx.today);
    if (rel !== null) return rel;
  }
  if (words.length === 1) {
    const numeric = numericDay(t, ctx);
    if (numeric !== null) return numeric;
    if (/^[\d/.-]+$/.test(t)) return null;
  }
  return namedMonthDay(words, ctx);
}

/** A typed time as HH:MM, or null. */
export function parseTime(text: string): string | null {
  if (text.length > ENTRY_MAX) return null;
  let t = normalizeEntry(text.replace(/\./g, ""));
  if (t === "noon" || t === "midday") return "12:00";
  if (t === "midnight") return "00:00";
  if (t === "am") return "09:00";
  if (t === "pm") return "18:00";
  let half: "a" | "p" | null = null;
  const hm = /^(.*?) ?([ap]) ?(m?)$/.exec(t);
  if (hm && /\d$/.test(hm[1] as string)) {
    half = hm[2] as "a" | "p";
    t = hm[1] as string;
  }
  let hours: number;
  let minutes: number;
  const sep = /^(\d{1,2})[:h ](\d{2})$/.exec(t);
  if (sep) {
    hours = Number(sep[1]);
    minutes = Number(sep[2]);
  } else if (/^\d{1,4}$/.test(t)) {
    if (t.length <= 2) {
      hours = Number(t);
      minutes = 0;
    } else {
      hours = Number(t.slice(0, t.length - 2));
      minutes = Number(t.slice(-2));
    }
  } else {
    return null;
  }
  if (minutes > 59) return null;
  if (half !== null) {
    if (hours < 1 || hours > 12) return null;
    if (half === "a") hours = hours === 12 ? 0 : hours;
    else hours = hours === 12 ? 12 : hours + 12;
  } else if (hours > 23) {
    return null;
  }
  return `${hours < 10 ? "0" : ""}${hours}:${minutes < 10 ? "0" : ""}${minutes}`;
}
