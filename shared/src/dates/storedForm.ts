// Date values: the strict stored form ({start, end?, zone?}) and the text form
// (2026-03-05T09:30[Europe/Paris]/2026-03-05T17:00[Europe/Paris]).
//
// Pure; callable from any thread.

import { isStoredDate } from "../propertyValue";
import { isDay, timeMinutes } from "./days";

/** A day (YYYY-MM-DD), an optional wall-clock time (HH:MM) and an optional zone name. */
export interface Moment {
  day: string;
  time?: string;
  zone?: string;
}

/** A start moment and an optional end moment. */
export interface DateValue {
  start: Moment;
  end?: Moment;
}

/** The stored form of a date value in a property map. */
export type { StoredDate } from "../propertyValue";
import type { StoredDate } from "../propertyValue";

export type WriteResult = { ok: true; stored: StoredDate } | { ok: false; error: string };

export const ONE_ZONE_ERROR = "A date value carries one time zone";

const POINT = /^(\d{4}-\d{2}-\d{2})(?:T(\d{2}:\d{2}))?$/;
const ZONE_SHAPE = /^[A-Za-z_][A-Za-z0-9_+\-/]*$/;

/** Whether a text has the shape of a zone name (it may still be unknown to the platform). */
export function hasZoneShape(zone: string): boolean {
  return zone.length <= 64 && ZONE_SHAPE.test(zone);
}

function readPoint(text: string): Moment | null {
  const m = POINT.exec(text);
  if (!m || !isDay(m[1] as string)) return null;
  if (m[2] === undefined) return { day: m[1] as string };
  return timeMinutes(m[2]) === null ? null : { day: m[1] as string, time: m[2] };
}

/** The text of a point without its zone: YYYY-MM-DD or YYYY-MM-DDTHH:MM. */
export function pointText(m: Moment): string {
  return m.time === undefined ? m.day : `${m.day}T${m.time}`;
}

/** Compares two points of the same granularity as texts (which sort chronologically). */
function pointKey(m: Moment): string {
  return pointText(m);
}


/** The strict reading of a stored date value; null for anything that is not one. */
export function readDateValue(stored: unknown): DateValue | null {
  if (!isStoredDate(stored)) return null;
  const { start, end, zone } = stored;
  const s = readPoint(start);
  if (!s) return null;
  if (zone !== undefined) {
    if (s.time === undefined || !hasZoneShape(zone)) return null;
    s.zone = zone;
  }
  if (end === undefined) return { start: s };
  const e = readPoint(end);
  if (!e || (e.time === undefined) !== (s.time === undefined)) return null;
  if (pointKey(e) < pointKey(s)) return null;
  if (pointKey(e) === pointKey(s)) return { start: s };
  if (s.zone !== undefined) e.zone = s.zone;
  return { start: s, end: e };
}

/** The stored form of a date value; an end in another zone than its start is refused. */
export function writeDateValue(value: DateValue): WriteResult {
  const { start, end } = value;
  if (end && (end.zone ?? "") !== (start.zone ?? "")) return { ok: false, error: ONE_ZONE_ERROR };
  const stored: StoredDate = { start: pointText(start) };
  if (end && pointText(end) !== stored.start) stored.end = pointText(end);
  if (start.zone !== undefined && start.time !== undefined) stored.zone = start.zone;
  return { ok: true, stored };
}

function zonedText(m: Moment): string {
  return m.zone !== undefined && m.time !== undefined ? `${pointText(m)}[${m.zone}]` : pointText(m);
}

/** The text form: each point, zoned points with [Zone], joined by "/". */
export function dateText(value: DateValue): string {
  return value.end ? `${zonedText(value.start)}/${zonedText(value.end)}` : zonedText(value.start);
}

const TEXT_POINT = /^(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}:\d{2})(?::00(?:\.0+)?)?(Z)?)?(?:\[([^\]]*)\])?$/;

function readTextPoint(text: string): Moment | null {
  const m = TEXT_POINT.exec(text);
  if (!m || !isDay(m[1] as string)) return null;
  const [, day, time, utc, zone] = m;
  if (time === undefined) return utc === undefined && zone === undefined ? { day: day as string } : null;
  if (timeMinutes(time) === null) return null;
  if (utc !== undefined && zone !== undefined) return null;
  if (zone !== undefined && !hasZoneShape(zone)) return null;
  const point: Moment = { day: day as string, time };
  const z = utc !== undefined ? "UTC" : zone;
  if (z !== undefined) point.zone = z;
  return point;
}

/** Splits at the first "/" outside square brackets. */
function splitRange(text: string): [string, string | undefined] {
  let depth = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "[") depth++;
    else if (c === "]") depth = Math.max(0, depth - 1);
    else if (c === "/" && depth === 0) return [text.slice(0, i), text.slice(i + 1)];
  }
  return [text, undefined];
}

/** Reads the text form back; null for anything else. */
export function parseDateText(text: string): DateValue | null {
  if (text.length > 256) return null;
  const [a, b] = splitRange(text.trim());
  const start = readTextPoint(a);
  if (!start) return null;
  if (b === undefined) return { start };
  const end = readTextPoint(b);
  if (!end) return null;
  if ((end.time === undefined) !== (start.time === undefined)) return null;
  if ((end.zone ?? "") !== (start.zone ?? "")) return null;
  if (pointKey(end) < pointKey(start)) return null;
  if (pointKey(end) === pointKey(start)) return { start };
  return { start, end };
}
