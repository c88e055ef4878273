// Date values in the page: one implementation shared by formulas, filters, rollups, cells and
// calendars, in the page, its workers and the engine.

export { DAY_MS, addDays, dayNumber, dayOfNumber, dayParts, daysBetween, isDay, weekdayOf } from "./days";
export {
  ONE_ZONE_ERROR,
  dateText,
  hasZoneShape,
  parseDateText,
  pointText,
  readDateValue,
  writeDateValue,
  type DateValue,
  type Moment,
  type StoredDate,
  type WriteResult,
} from "./storedForm";
export { currentLocale, currentNow, currentUserZone, fixDateEnvironment, resetDateEnvironment } from "./environment";
export { dayStart, isKnownZone, offsetAt, offsetMark, wallClock, zoneList, type WallClock, type ZoneListing } from "./zones";
export { compareDates, instantOf, momentInZone } from "./moments";
export { clockText, formatDateValue, relativeText, YOUR_TIME, type Clock, type DateFormat, type DisplayOptions } from "./display";
export { dayFirstOf, dayInWords, monthTitle, weekStartOf, weekdayNames } from "./locale";
export { parseDay, parseTime, type EntryContext } from "./entryDay";
export { parseMoment, parseRange, zoneAtEnd } from "./entryMoment";
export { MAX_BUCKETS, bucketLabel, bucketStart, bucketsBetween, nextBucket, type BucketUnit } from "./buckets";
