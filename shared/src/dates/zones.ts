// Time-zone offsets on Intl alone: a zone's offset at an instant is the wall clock that Intl shows
// there (23-hour clock, to the second) minus the instant.
//
// Reading an offset through Intl costs a formatToParts call, several times dearer than the
// formatting people see, so offsets are cached per zone in 12-hour slots: a slot whose two ends
// show the same offset is taken as constant, and a slot whose ends differ holds one transition,
// found to the second by halving. This assumes no zone changes its offset twice within 12 hours,
// which holds for every zone the platforms ship in the years people use (the tests compare the
// cache with the uncached reading around every transition of 2020-2030).
//
// Caches are per realm; callable from any thread of a page or worker.

import { DAY_MS, dayNumber, dayOfNumber, timeMinutes, timeText, utcMs } from "./days";
import { hasZoneShape } from "./storedForm";

const SLOT_MS = 12 * 3_600_000;
/** Bounds of the caches: a zone list of ~600 names and a few thousand slots per zone. */
const MAX_ZONES_CACHED = 1024;
const MAX_SLOTS_PER_ZONE = 20_000;

interface ZoneEntry {
  format: Intl.DateTimeFormat;
  slots: Map<number, Slot>;
}

/** A slot's offset, or the instant of its one transition with the offsets either side. */
type Slot = number | { at: number; before: number; after: number };

const zones = new Map<string, ZoneEntry | null>();

function entryOf(zone: string): ZoneEntry | null {
  const known = zones.get(zone);
  if (known !== undefined) return known;
  let entry: ZoneEntry | null = null;
  if (hasZoneShape(zone)) {
    try {
      const format = new Intl.DateTimeFormat("en-US", {
        timeZone: zone,
        hourCycle: "h23",
        year: "numeric",
        month: "numeric",
        day: "numeric",
        hour: "numeric",
        minute: "numeric",
        second: "numeric",
        era: "short",
      });
      entry = { format, slots: new Map() };
    } catch {
      entry = null;
    }
  }
  if (zones.size >= MAX_ZONES_CACHED) zones.clear();
  zones.set(zone, entry);
  return entry;
}

/** Whether the platform knows a zone (cached per name; names are kept as written). */
export function isKnownZone(zone: string): boolean {
  return entryOf(zone) !== null;
}

function readOffset(format: Intl.DateTimeFormat, instant: number): number {
  const whole = Math.floor(instant / 1000) * 1000;
  let year = 0;
  let month = 1;
  let day = 1;
  let hour = 0;
  let minute = 0;
  let second = 0;
  let bc = false;
  for (const part of format.formatToParts(whole)) {
    switch (part.type) {
      case "year":
        year = Number(part.value);
        break;
      case "month":
        month = Number(part.value);
        break;
      case "day":
        day = Number(part.value);
        break;
      case "hour":
        hour = Number(part.value) % 24;
        break;
      case "minute":
        minute = Number(part.value);
        break;
      case "second":
        second = Number(part.value);
        break;
      case "era":
        bc = part.value.startsWith("B");
        break;
    }
  }
  if (bc) year = 1 - year;
  const d = new Date(0);
  d.setUTCFullYear(year, month - 1, day);
  d.setUTCHours(hour, minute, second, 0);
  return d.getTime() - whole;
}

/** The offset in milliseconds read straight from Intl, with no cache; null for an unknown zone. */
export function uncachedOffset(zone: string, instant: number): number | null {
  if (zone === "UTC") return 0;
  const entry = entryOf(zone);
  return entry ? readOffset(entry.format, instant) : null;
}

function slotOf(entry: ZoneEntry, index: number): Slot {
  const known = entry.slots.get(index);
  if (known !== undefined) return known;
  const from = index * SLOT_MS;
  const to = from + SLOT_MS;
  const before = readOffset(entry.format, from);
  const after = readOffset(entry.format, to);
  let slot: Slot = before;
  if (before !== after) {
    // Halve to the second: lo always shows `before`, hi the other offset.
    let lo = from;
    let hi = to;
    while (hi - lo > 1000) {
      const mid = lo + Math.floor((hi - lo) / 2000) * 1000;
      if (readOffset(entry.format, mid) === before) lo = mid;
      else hi = mid;
    }
    slot = { at: hi, before, after: readOffset(entry.format, hi) };
  }
  if (entry.slots.size >= MAX_SLOTS_PER_ZONE) entry.slots.clear();
  entry.slots.set(index, slot);
  return slot;
}

/** A zone's offset in milliseconds at an instant; null for an unknown zone. */
export function offsetAt(zone: string, instant: number): number | null {
  if (zone === "UTC") return 0;
  if (!Number.isFinite(instant)) return null;
  const entry = entryOf(zone);
  if (!entry) return null;
  const slot = slotOf(entry, Math.floor(instant / SLOT_MS));
  if (typeof slot === "number") return slot;
  return instant < slot.at ? slot.before : slot.after;
}

/** The instant of a wall-clock time (ms of the wall time read as UTC) in a zone. */
export function instantOfWall(wall: number, zone: string): number | null {
  if (zone === "UTC") return wall;
  const o1 = offsetAt(zone, wall - DAY_MS);
  const o2 = offsetAt(zone, wall + DAY_MS);
  if (o1 === null || o2 === null) return null;
  if (o1 === o2) return wall - o1;
  const candidates: number[] = [];
  for (const o of [o1, o2]) {
    const c = wall - o;
    if (offsetAt(zone, c) === o) candidates.push(c);
  }
  // In a gap no candidate holds: read the wall time with the offset from before the gap.
  if (candidates.length === 0) return wall - Math.min(o1, o2);
  return Math.min(...candidates);
}

export interface WallClock {
  day: string;
  time: string;
}

/** The day and time (to the minute) a clock in the zone shows at an instant; null when unknown. */
export function wallClock(instant: number, zone: string): WallClock | null {
  const offset = offsetAt(zone, instant);
  if (offset === null) return null;
  const local = instant + offset;
  const dayNum = Math.floor(local / DAY_MS);
  const day = dayOfNumber(dayNum);
  if (day === null) return null;
  const minutes = Math.floor((local - dayNum * DAY_MS) / 60_000);
  return { day, time: timeText(minutes) };
}

/** The first instant of a day in a zone (00:00, or when midnight is skipped, the first second after). */
export function dayStart(day: string, zone: string): number | null {
  const n = dayNumber(day);
  if (n === null) return null;
  if (zone === "UTC") return utcMs(n, 0);
  const at = instantOfWall(utcMs(n, 0), zone);
  if (at === null) return null;
  const clock = wallClock(at, zone);
  if (clock === null || clock.day !== day || clock.time === "00:00") return at;
  // Midnight was skipped: halve back to where the day begins, to the second.
  let lo = at - DAY_MS / 2;
  let hi = at;
  while (hi - lo > 1000) {
    const mid = lo + Math.floor((hi - lo) / 2000) * 1000;
    if (wallClock(mid, zone)?.day === day) hi = mid;
    else lo = mid;
  }
  return hi;
}

/** Milliseconds of a day and HH:MM time read as UTC; null when either is invalid. */
export function wallMs(day: string, time: string | undefined): number | null {
  const n = dayNumber(day);
  const minutes = time === undefined ? 0 : timeMinutes(time);
  return n === null || minutes === null ? null : utcMs(n, minutes);
}

/** The offset mark: "GMT", or "GMT+5:30", "GMT-3". */
export function offsetMark(offsetMs: number): string {
  const minutes = Math.round(offsetMs / 60_000);
  if (minutes === 0) return "GMT";
  const sign = minutes < 0 ? "-" : "+";
  const abs = Math.abs(minutes);
  const h = Math.floor(abs / 60);
  const m = abs % 60;
  return m === 0 ? `GMT${sign}${h}` : `GMT${sign}${h}:${m < 10 ? `0${m}` : m}`;
}

export interface ZoneListing {
  zone: string;
  place: string;
  mark: string;
  offsetMinutes: number;
}

let zoneListCache: { day: string; list: readonly ZoneListing[] } | null = null;

/** Every zone name the platform offers. */
export function platformZoneNames(): string[] {
  const intl = Intl as { supportedValuesOf?: (key: string) => string[] };
  try {
    return intl.supportedValuesOf ? intl.supportedValuesOf("timeZone") : [];
  } catch {
    return [];
  }
}

export function placeOfZone(zone: string): string {
  if (zone === "UTC") return "UTC";
  return zone.slice(zone.lastIndexOf("/") + 1).replace(/_/g, " ");
}

/** The zone list: names with "/" and "UTC", with place and offset at noon UTC of a day. */
export function zoneList(day: string): readonly ZoneListing[] {
  if (zoneListCache && zoneListCache.day === day) return zoneListCache.list;
  const n = dayNumber(day) ?? 0;
  const noon = utcMs(n, 12 * 60);
  const names = platformZoneNames().filter((z) => z.includes("/"));
  if (!names.includes("UTC")) names.push("UTC");
  const list: ZoneListing[] = [];
  for (const zone of names) {
    const offset = offsetAt(zone, noon);
    if (offset === null) continue;
    list.push({ zone, place: placeOfZone(zone), mark: offsetMark(offset), offsetMinutes: Math.round(offset / 60_000) });
  }
  list.sort((a, b) => a.offsetMinutes - b.offsetMinutes || (a.place < b.place ? -1 : a.place > b.place ? 1 : 0));
  zoneListCache = { day, list };
  return list;
}
