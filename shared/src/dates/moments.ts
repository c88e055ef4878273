// Moments as instants: a timed moment in its own zone (else the reader's), a whole day from the
// start of that day in the reader's zone; moments shown in another zone; the order of values.
//
// Pure apart from the Intl caches of ./zones; callable from any thread.

import { pointText, type DateValue, type Moment } from "./storedForm";
import { dayStart, instantOfWall, wallClock, wallMs } from "./zones";

/** The instant of a moment in milliseconds; null when its day, time or zone cannot be read. */
export function instantOf(moment: Moment, readerZone: string): number | null {
  if (moment.time === undefined) return dayStart(moment.day, readerZone);
  const wall = wallMs(moment.day, moment.time);
  if (wall === null) return null;
  return instantOfWall(wall, moment.zone ?? readerZone);
}

/**
 * A zoned moment as a clock in another zone shows it: unchanged when it has no time, no zone or
 * that zone, or when its instant cannot be worked out.
 */
export function momentInZone(moment: Moment, zone: string): Moment {
  if (moment.time === undefined || moment.zone === undefined || moment.zone === zone) return moment;
  const at = instantOf(moment, zone);
  if (at === null) return moment;
  const clock = wallClock(at, zone);
  return clock ? { day: clock.day, time: clock.time, zone } : moment;
}

function comparePoints(a: Moment, b: Moment, readerZone: string): number {
  const x = instantOf(a, readerZone);
  const y = instantOf(b, readerZone);
  if (x === null || y === null) {
    if (x !== y) return x === null ? -1 : 1;
  } else if (x !== y) {
    return x < y ? -1 : 1;
  }
  const ta = a.time === undefined ? 0 : 1;
  const tb = b.time === undefined ? 0 : 1;
  if (ta !== tb) return ta - tb;
  const sa = pointText(a);
  const sb = pointText(b);
  return sa < sb ? -1 : sa > sb ? 1 : 0;
}

/** Orders date values by start, then end (a value without end ends at its start). */
export function compareDates(a: DateValue, b: DateValue, readerZone: string): number {
  return (
    comparePoints(a.start, b.start, readerZone) ||
    comparePoints(a.end ?? a.start, b.end ?? b.start, readerZone)
  );
}
