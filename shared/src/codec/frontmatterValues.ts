// How a note file's front matter spells property values. Reading decides every number, boolean
// and date on the text as written, never on what a YAML library resolved, so that "007",
// "1.50" or "Yes" come back as the texts a person typed. Writing chooses, key by key and text
// by text, between the plain form and a double-quoted one, so that what is written reads back
// as the same value.
//
// Pure; callable from any thread.

import { isDay, timeMinutes } from "../dates/days";
import { isKnownZone } from "../dates/zones";
import type { StoredDate } from "../propertyValue";

/** Why a front matter entry was kept as written rather than read as a property. */
export type MalformedReason = "unusual_key" | "unsupported_value" | "duplicate_key" | "reserved_key";

/** A date as written: its day, its time when it has one, and whether it ended in "Z". */
export interface DateText {
  day: string;
  time: string | null;
  utc: boolean;
}

// Year, month, day; then "T" or a blank, hours and minutes, an optional ":00" with only zeros
// after a point, and an optional "Z".
const DATE_TEXT = /^(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}:\d{2})(?::00(?:\.0+)?)?(Z)?)?$/;

/** The date a text reads as (calendar-checked, hours at most 23, minutes at most 59), or null. */
export function readDateText(text: string): DateText | null {
  const match = DATE_TEXT.exec(text);
  if (match === null) return null;
  const day = match[1] as string;
  if (!isDay(day)) return null;
  const time = match[2] ?? null;
  if (time !== null && timeMinutes(time) === null) return null;
  return { day, time, utc: match[3] !== undefined };
}

const ZONE_NAME = /^[A-Za-z0-9_+\-/]+$/;

/** A zone name as front matter may give it: its letters allowed, and known to the platform. */
export function isZoneText(text: string): boolean {
  return ZONE_NAME.test(text) && isKnownZone(text);
}

function startOf(date: DateText): string {
  return date.time === null ? date.day : date.day + "T" + date.time;
}

/**
 * A date value from its start and its optional sibling texts (the key's "__zone" and "__end"
 * entries, each only when written unquoted). Answers the value and which siblings it used, or
 * null when the start itself makes the value stay text.
 */
export function dateFromTexts(
  startText: string,
  zoneText: string | undefined,
  endText: string | undefined,
): { value: StoredDate; usedZone: boolean; usedEnd: boolean } | null {
  const start = readDateText(startText);
  if (start === null) return null;
  const value: StoredDate = { start: startOf(start) };
  let zone: string | undefined = start.utc && start.time !== null ? "UTC" : undefined;
  let usedZone = false;
  if (zoneText !== undefined && start.time !== null && isZoneText(zoneText)) {
    // A start already in UTC told another zone is no date we can hold: the whole value stays text.
    if (zone !== undefined && zone !== zoneText) return null;
    zone = zoneText;
    usedZone = true;
  }
  let usedEnd = false;
  if (endText !== undefined) {
    const end = readDateText(endText);
    const endZone = end !== null && end.utc && end.time !== null ? "UTC" : undefined;
    if (
      end !== null &&
      (end.time === null) === (start.time === null) &&
      (endZone === undefined || endZone === zone) &&
      startOf(end) >= value.start
    ) {
      value.end = startOf(end);
      usedEnd = true;
    }
  }
  if (zone !== undefined) value.zone = zone;
  return { value, usedZone, usedEnd };
}

/** A boolean only when written exactly "true" or "false". */
export function booleanOfSource(source: string): boolean | null {
  return source === "true" ? true : source === "false" ? false : null;
}

/**
 * An integer counts as a number only when written as its own decimal text and it survives the
 * trip to a number: the number's own text is again the text written, so it is written back the same.
 */
export function integerOfSource(source: string, value: bigint): number | null {
  if (String(value) !== source) return null;
  const number = Number(value);
  return Number.isFinite(number) && String(number) === source ? number : null;
}

/** A float counts as a number only when its shortest decimal text is the text written. */
export function floatOfSource(source: string, value: number): number | null {
  return Number.isFinite(value) && String(value) === source ? value : null;
}

// ---- Writing ----------------------------------------------------------------------------

const YAML_WORDS: ReadonlySet<string> = new Set(["null", "true", "false", "yes", "no", "on", "off", "y", "n", "~"]);
const KEY_FIRST_FORBIDDEN = "-?:,[]{}#&*!|>'\"%@`";
const TEXT_FIRST_FORBIDDEN = KEY_FIRST_FORBIDDEN + ".+0123456789";
// Every form YAML 1.2's core schema reads as a number.
const YAML_NUMBER =
  /^(?:[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$/;

function isLoneSurrogateAt(text: string, i: number): boolean {
  const c = text.charCodeAt(i);
  if (c >= 0xd800 && c <= 0xdbff) {
    const next = text.charCodeAt(i + 1);
    return !(next >= 0xdc00 && next <= 0xdfff);
  }
  if (c >= 0xdc00 && c <= 0xdfff) {
    const prev = text.charCodeAt(i - 1);
    return !(prev >= 0xd800 && prev <= 0xdbff);
  }
  return false;
}

/** Characters a plain scalar must not hold: controls, DEL, C1, line separators, the BOM and lone surrogates. */
function needsEscape(text: string, i: number): boolean {
  const c = text.charCodeAt(i);
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c === 0x2028 || c === 0x2029 || c === 0xfeff || isLoneSurrogateAt(text, i);
}

function holdsEscapable(text: string): boolean {
  for (let i = 0; i < text.length; i++) if (needsEscape(text, i)) return true;
  return false;
}

function plainShapeOk(text: string, firstForbidden: string): boolean {
  return (
    text !== "" &&
    text.trim() === text &&
    !firstForbidden.includes(text.charAt(0)) &&
    !text.includes(": ") &&
    !text.includes(" #") &&
    !text.endsWith(":") &&
    !holdsEscapable(text)
  );
}

/** Whether a key may be written plain; otherwise it is double-quoted. */
export function isPlainKey(key: string): boolean {
  return plainShapeOk(key, KEY_FIRST_FORBIDDEN) && !key.startsWith("...");
}

/** Whether a text value may be written plain: it must read back as the same text. */
export function isPlainText(text: string): boolean {
  return (
    plainShapeOk(text, TEXT_FIRST_FORBIDDEN) &&
    !YAML_WORDS.has(text.toLowerCase()) &&
    !YAML_NUMBER.test(text) &&
    readDateText(text) === null
  );
}

const SHORT_ESCAPES: Readonly<Record<string, string>> = { "\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t" };

/** The text double-quoted, with backslash, quote, LF, CR and tab escaped short and every other control \u-escaped. */
export function doubleQuoted(text: string): string {
  let out = '"';
  for (let i = 0; i < text.length; i++) {
    const ch = text.charAt(i);
    const short = Object.prototype.hasOwnProperty.call(SHORT_ESCAPES, ch) ? SHORT_ESCAPES[ch] : undefined;
    if (short !== undefined) out += short;
    else if (needsEscape(text, i)) out += "\\u" + text.charCodeAt(i).toString(16).toUpperCase().padStart(4, "0");
    else out += ch;
  }
  return out + '"';
}

/** A key as written in front matter. */
export function keyText(key: string): string {
  return isPlainKey(key) ? key : doubleQuoted(key);
}

/** A text value as written in front matter. */
export function textValue(text: string): string {
  return isPlainText(text) ? text : doubleQuoted(text);
}

/** Keys longer than this are written in YAML's explicit form, "? key" with the value on the next line. */
export const EXPLICIT_KEY_AFTER = 1000;

/**
 * The lines of one entry. `value` is what follows the colon on the entry's line ("" for null),
 * `items` the list lines when the value is a non-empty list.
 */
export function entryLines(key: string, value: string, items: readonly string[] | null): string[] {
  const head = key.length > EXPLICIT_KEY_AFTER ? ["? " + keyText(key), ":"] : [keyText(key) + ":"];
  const last = head.length - 1;
  if (items !== null) {
    for (const item of items) head.push("  - " + item);
  } else if (value !== "") head[last] += " " + value;
  return head;
}
