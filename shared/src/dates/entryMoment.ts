// Entry of moments and ranges: "Mar 3 at 5pm Tokyo", "tomorrow noon", "10:00 to 14:00",
// "Mar 3 - 5", "2026-03-05T09:30[Europe/Paris]".
//
// Pure apart from the Intl caches of ./zones; callable from any thread.

import { ENTRY_MAX, normalizeEntry, parseDay, parseTime, type EntryContext } from "./entryDay";
import { dayExists, dayParts, dayText } from "./days";
import { parseDateText, pointText, type DateValue, type Moment } from "./storedForm";
import { isKnownZone, platformZoneNames } from "./zones";

export type { EntryContext } from "./entryDay";

interface ZoneIndex {
  byName: Map<string, string>;
  byPlace: Map<string, string[]>;
}

let zoneIndex: ZoneIndex | null = null;

function zonesIndexed(): ZoneIndex {
  if (zoneIndex) return zoneIndex;
  const byName = new Map<string, string>();
  const byPlace = new Map<string, string[]>();
  for (const zone of platformZoneNames()) {
    byName.set(zone.toLowerCase(), zone);
    if (!zone.includes("/")) continue;
    const place = zone.slice(zone.lastIndexOf("/") + 1).replace(/_/g, " ").toLowerCase();
    const list = byPlace.get(place);
    if (list) list.push(zone);
    else byPlace.set(place, [zone]);
  }
  zoneIndex = { byName, byPlace };
  return zoneIndex;
}

function isUtcWord(word: string): boolean {
  const w = word.toLowerCase();
  return w === "utc" || w === "gmt" || w === "z";
}

/** A zone named as written: one of the platform's names ignoring case, else any zone it knows. */
function zoneNamed(name: string): string | null {
  if (isUtcWord(name)) return "UTC";
  const listed = zonesIndexed().byName.get(name.toLowerCase());
  if (listed !== undefined) return listed;
  if (!isKnownZone(name)) return null;
  // A name typed in lower case that the list lacks under that spelling (an alias such as
  // asia/kolkata): written with capitals as zone names are, and kept as written otherwise.
  if (name === name.toLowerCase()) {
    const capital = name.replace(/(^|[/_])([a-z])/g, (_m, sep: string, c: string) => sep + c.toUpperCase());
    if (isKnownZone(capital)) return capital;
  }
  return name;
}

/** A zone at the end of a text and the text before it, or null. */
export function zoneAtEnd(text: string): { rest: string; zone: string } | null {
  const trimmed = text.trim();
  const bracket = /^(.*?)\s*\[([^\][]+)\]$/.exec(trimmed);
  if (bracket) {
    const zone = zoneNamed((bracket[2] as string).trim());
    return zone === null ? null : { rest: bracket[1] as string, zone };
  }
  const words = trimmed.split(/\s+/);
  const last = words[words.length - 1] ?? "";
  if (words.length > 1 && isUtcWord(last)) return { rest: words.slice(0, -1).join(" "), zone: "UTC" };
  if (words.length > 1 && last.includes("/")) {
    const zone = zoneNamed(last);
    if (zone !== null) return { rest: words.slice(0, -1).join(" "), zone };
  }
  const { byPlace } = zonesIndexed();
  for (let n = Math.min(3, words.length - 1); n >= 1; n--) {
    const place = words.slice(words.length - n).join(" ").toLowerCase();
    const zones = byPlace.get(place);
    if (!zones) continue;
    let best = zones[0] as string;
    for (const z of zones) if (z.length < best.length) best = z;
    return { rest: words.slice(0, words.length - n).join(" "), zone: best };
  }
  return null;
}

const TIME_AT_END =
  /^(.*?)(?:^|\s)(?:at\s+)?(noon|midday|midnight|\d{1,2}:\d{2}(?:\s*[ap]\.?\s*(?:m\.?)?)?|\d{1,2}\s*[ap]\.?\s*(?:m\.?)?)$/;

function singlePoint(text: string): Moment | null {
  const value = parseDateText(text);
  return value && !value.end ? value.start : null;
}

/** A typed moment: a day, optionally a time, optionally a zone (only with a time); or null. */
export function parseMoment(text: string, ctx: EntryContext): Moment | null {
  if (text.length > ENTRY_MAX) return null;
  const plain = singlePoint(text.trim());
  if (plain) return plain;
  let rest = text;
  let zone: string | undefined;
  const zoned = zoneAtEnd(text);
  if (zoned) {
    zone = zoned.zone;
    rest = zoned.rest;
    const timed = singlePoint(rest.trim());
    if (timed && timed.time !== undefined && timed.zone === undefined) return { ...timed, zone };
  }
  const t = normalizeEntry(rest);
  let time: string | null = null;
  let dayPart = t;
  const m = TIME_AT_END.exec(t);
  if (m) {
    const before = (m[1] as string).trim();
    const written = m[2] as string;
    if (before === "") {
      // A time alone means today only when written H:MM, "noon" or "midnight" (5pm alone is not).
      if (/^\d{1,2}:\d{2}/.test(written) || written === "noon" || written === "midnight") time = parseTime(written);
      if (time === null) return null;
      dayPart = "";
    } else {
      time = parseTime(written);
      if (time !== null) dayPart = before.replace(/\s+at$/, "");
    }
  }
  const day = dayPart === "" ? ctx.today : parseDay(dayPart, ctx);
  if (day === null) return null;
  if (time === null) return zone === undefined ? { day } : null;
  const moment: Moment = { day, time };
  if (zone !== undefined) moment.zone = zone;
  return moment;
}

const SEPARATORS = [" to ", " – ", " — ", " - ", "–", "—", "/"];

function splitRangeText(text: string): [string, string] | null {
  const allNumeric = /^[\d\s/.-]+$/.test(text);
  for (const sep of SEPARATORS) {
    if (sep === "/" && allNumeric) continue;
    const at = text.indexOf(sep);
    if (at > 0) return [text.slice(0, at), text.slice(at + sep.length)];
  }
  return null;
}

function endOf(text: string, start: Moment, ctx: EntryContext): Moment | null {
  const t = normalizeEntry(text);
  const dayOnly = /^(\d{1,2})(?:st|nd|rd|th)?$/.exec(t);
  if (dayOnly && start.time === undefined) {
    const p = dayParts(start.day);
    const d = Number(dayOnly[1]);
    return p && dayExists(p.year, p.month, d) ? { day: dayText(p.year, p.month, d) } : null;
  }
  const time = parseTime(t);
  if (time !== null && start.time !== undefined) {
    const end: Moment = { day: start.day, time };
    if (start.zone !== undefined) end.zone = start.zone;
    return end;
  }
  return parseMoment(text, { today: start.day, dayFirst: ctx.dayFirst });
}

/** A typed range (or a single moment); null when it cannot be read. */
export function parseRange(text: string, ctx: EntryContext): DateValue | null {
  if (text.length > ENTRY_MAX) return null;
  const plain = parseDateText(text.trim());
  if (plain) return plain;
  const whole = (): DateValue | null => {
    const m = parseMoment(text, ctx);
    return m ? { start: m } : null;
  };
  const parts = splitRangeText(text.trim());
  if (!parts) return whole();
  const start = parseMoment(parts[0], ctx);
  if (!start) return whole();
  let end = endOf(parts[1], start, ctx);
  if (!end) return null;
  if (end.zone === undefined && start.zone !== undefined && end.time !== undefined) end = { ...end, zone: start.zone };
  if ((end.time === undefined) !== (start.time === undefined)) return null;
  if ((end.zone ?? "") !== (start.zone ?? "")) return null;
  const a = pointText(start);
  const b = pointText(end);
  if (b < a) return null;
  return b === a ? { start } : { start, end };
}
