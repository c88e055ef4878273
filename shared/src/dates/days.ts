// Calendar days as texts YYYY-MM-DD and as numbers of days since 1970-01-01 in the proleptic
// Gregorian calendar. The arithmetic is our own (no Date), so years 0 to 99 behave like any other.
//
// Pure; callable from any thread.

export const DAY_MS = 86_400_000;

/** The oldest and newest day numbers we represent: years 0001 to 9999. */
const FIRST_DAY = daysFromCivil(1, 1, 1);
const LAST_DAY = daysFromCivil(9999, 12, 31);


export interface DayParts {
  year: number;
  month: number;
  day: number;
}

export function isLeapYear(year: number): boolean {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
}

export function daysInMonth(year: number, month: number): number {
  if (month === 2) return isLeapYear(year) ? 29 : 28;
  return month === 4 || month === 6 || month === 9 || month === 11 ? 30 : 31;
}

/** Whether a year, month and day name a day that exists (years 1 to 9999). */
export function dayExists(year: number, month: number, day: number): boolean {
  return (
    Number.isInteger(year) &&
    Number.isInteger(month) &&
    Number.isInteger(day) &&
    year >= 1 &&
    year <= 9999 &&
    month >= 1 &&
    month <= 12 &&
    day >= 1 &&
    day <= daysInMonth(year, month)
  );
}

/** The parts of a day text, or null when it is not YYYY-MM-DD naming a day that exists. */
export function dayParts(day: string): DayParts | null {
  // Read digit by digit: this runs for every date of every cell.
  if (day.length !== 10 || day.charCodeAt(4) !== 45 || day.charCodeAt(7) !== 45) return null;
  const digits = (from: number, to: number): number => {
    let n = 0;
    for (let i = from; i < to; i++) {
      const c = day.charCodeAt(i) - 48;
      if (c < 0 || c > 9) return -1;
      n = n * 10 + c;
    }
    return n;
  };
  const year = digits(0, 4);
  const month = digits(5, 7);
  const d = digits(8, 10);
  return dayExists(year, month, d) ? { year, month, day: d } : null;
}

export function isDay(day: string): boolean {
  return dayParts(day) !== null;
}

/** Minutes since midnight of an HH:MM text with hours at most 23, or null. */
export function timeMinutes(time: string): number | null {
  if (time.length !== 5 || time.charCodeAt(2) !== 58) return null;
  const d = (i: number): number => {
    const c = time.charCodeAt(i) - 48;
    return c >= 0 && c <= 9 ? c : NaN;
  };
  const h = d(0) * 10 + d(1);
  const min = d(3) * 10 + d(4);
  return h <= 23 && min <= 59 ? h * 60 + min : null;
}

export function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

export function pad4(n: number): string {
  return String(n).padStart(4, "0");
}

export function dayText(year: number, month: number, day: number): string {
  return `${pad4(year)}-${pad2(month)}-${pad2(day)}`;
}

export function timeText(minutes: number): string {
  return `${pad2(Math.floor(minutes / 60))}:${pad2(minutes % 60)}`;
}

// Days from civil and back: the well-known era algorithm over 400-year cycles.
function daysFromCivil(year: number, month: number, day: number): number {
  const y = month <= 2 ? year - 1 : year;
  const era = Math.floor(y / 400);
  const yoe = y - era * 400;
  const mp = (month + 9) % 12;
  const doy = Math.floor((153 * mp + 2) / 5) + day - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

function civilFromDays(n: number): DayParts {
  const z = n + 719468;
  const era = Math.floor(z / 146097);
  const doe = z - era * 146097;
  const yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
  const doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100));
  const mp = Math.floor((5 * doy + 2) / 153);
  const day = doy - Math.floor((153 * mp + 2) / 5) + 1;
  const month = mp < 10 ? mp + 3 : mp - 9;
  return { year: yoe + era * 400 + (month <= 2 ? 1 : 0), month, day };
}

/** Days since 1970-01-01 of a day text, or null for a day that does not exist. */
export function dayNumber(day: string): number | null {
  const p = dayParts(day);
  return p ? daysFromCivil(p.year, p.month, p.day) : null;
}

export function dayNumberOfParts(p: DayParts): number {
  return daysFromCivil(p.year, p.month, p.day);
}

/** The day text of a day number, or null outside years 1 to 9999. */
export function dayOfNumber(n: number): string | null {
  if (!Number.isInteger(n) || n < FIRST_DAY || n > LAST_DAY) return null;
  const p = civilFromDays(n);
  return dayText(p.year, p.month, p.day);
}

export function partsOfNumber(n: number): DayParts {
  return civilFromDays(n);
}

/**
 * A day plus n whole days. A day that does not exist comes back unchanged; a result outside
 * years 1 to 9999 is null.
 */
export function addDays(day: string, n: number): string | null {
  const d = dayNumber(day);
  if (d === null) return day;
  return dayOfNumber(d + Math.trunc(n));
}

/** Whole days from a to b; 0 when either does not exist. */
export function daysBetween(a: string, b: string): number {
  const x = dayNumber(a);
  const y = dayNumber(b);
  return x === null || y === null ? 0 : y - x;
}

/** The weekday of a day: 0 Sunday to 6 Saturday; 1970-01-01 was a Thursday. */
export function weekdayOf(day: string): number {
  const d = dayNumber(day);
  return d === null ? 0 : weekdayOfNumber(d);
}

export function weekdayOfNumber(n: number): number {
  return (((n + 4) % 7) + 7) % 7;
}

/** Milliseconds of a day and minutes read as if in UTC. */
export function utcMs(dayNum: number, minutes: number): number {
  return dayNum * DAY_MS + minutes * 60_000;
}
