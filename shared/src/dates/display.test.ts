import { describe, expect, it } from "vitest";
import { bucketLabel, bucketStart, bucketsBetween, nextBucket, MAX_BUCKETS } from "./buckets";
import { formatDateValue } from "./display";
import { dayFirstOf, weekStartOf, weekdayNames } from "./locale";
import type { DateValue, Moment } from "./storedForm";
import { zoneList } from "./zones";

const en = { locale: "en-US", readerZone: "Europe/Paris", now: Date.parse("2026-03-05T12:00:00Z") };

describe("display", () => {
  const kolkata: Moment = { day: "2026-03-05", time: "09:00", zone: "Asia/Kolkata" };
  it.each([
    { name: "a day in iso", v: { day: "2026-03-05" }, o: { format: "iso" }, want: "2026-03-05" },
    { name: "a day in medium", v: { day: "2026-03-05" }, o: { format: "medium" }, want: "Mar 5, 2026" },
    { name: "an unknown format is medium", v: { day: "2026-03-05" }, o: { format: "fancy" }, want: "Mar 5, 2026" },
    { name: "a day in long", v: { day: "2026-03-05" }, o: { format: "long" }, want: "March 5, 2026" },
    { name: "a time in iso on the 12-hour clock", v: { day: "2026-03-05", time: "00:05" }, o: { format: "iso" }, want: "2026-03-05 12:05 AM" },
    { name: "a time in iso on the 24-hour clock", v: { day: "2026-03-05", time: "00:05" }, o: { format: "iso", clock: "24" }, want: "2026-03-05 00:05" },
    { name: "a time in short, 24-hour (never 24:05)", v: { day: "2026-03-05", time: "00:05" }, o: { format: "short", clock: "24" }, want: "3/5/26, 00:05" },
    { name: "an offset mark of five and a half hours", v: kolkata, o: { format: "medium" }, want: "Mar 5, 2026, 9:00 AM GMT+5:30" },
    { name: "UTC marks GMT", v: { day: "2026-03-05", time: "09:00", zone: "UTC" }, o: { format: "iso", clock: "24" }, want: "2026-03-05 09:00 GMT" },
    { name: "in my zone: converted and marked", v: kolkata, o: { format: "iso", clock: "24", inMyZone: true }, want: "2026-03-05 04:30 your time" },
    { name: "an unknown zone marks its name", v: { day: "2026-03-05", time: "09:00", zone: "Mars/Olympus" }, o: { format: "iso", clock: "24" }, want: "2026-03-05 09:00 Mars/Olympus" },
    { name: "relative: yesterday", v: { day: "2026-03-04", time: "13:00" }, o: { format: "relative" }, want: "yesterday" },
    { name: "relative: minutes", v: { day: "2026-03-05", time: "13:10" }, o: { format: "relative" }, want: "in 10 minutes" },
    { name: "relative: months of 30 days", v: { day: "2026-06-05", time: "13:00" }, o: { format: "relative" }, want: "in 3 months" },
  ])("$name", ({ v, o, want }) => {
    expect(formatDateValue(v as Moment, { ...en, ...o })).toBe(want);
  });

  const range = (a: Moment, b: Moment): DateValue => ({ start: a, end: b });
  it.each([
    {
      name: "the same day shows one date and the end's time",
      v: range({ day: "2026-03-05", time: "09:00" }, { day: "2026-03-05", time: "17:00" }),
      o: { format: "medium" },
      want: "Mar 5, 2026, 9:00 AM – 5:00 PM",
    },
    {
      name: "the same mark shown once",
      v: range({ day: "2026-03-05", time: "09:00", zone: "Asia/Kolkata" }, { day: "2026-03-06", time: "17:00", zone: "Asia/Kolkata" }),
      o: { format: "iso", clock: "24" },
      want: "2026-03-05 09:00 – 2026-03-06 17:00 GMT+5:30",
    },
    {
      name: "different marks each with its point",
      v: range({ day: "2026-03-28", time: "09:00", zone: "Europe/Berlin" }, { day: "2026-03-30", time: "09:00", zone: "Europe/Berlin" }),
      o: { format: "iso", clock: "24" },
      want: "2026-03-28 09:00 GMT+1 – 2026-03-30 09:00 GMT+2",
    },
    {
      name: "relative start, medium end",
      v: range({ day: "2026-03-06", time: "14:00" }, { day: "2026-03-07", time: "12:00" }),
      o: { format: "relative" },
      want: "tomorrow – Mar 7, 2026, 12:00 PM",
    },
    { name: "whole days", v: range({ day: "2026-03-05" }, { day: "2026-03-07" }), o: { format: "short" }, want: "3/5/26 – 3/7/26" },
  ])("range: $name", ({ v, o, want }) => {
    expect(formatDateValue(v, { ...en, ...o })).toBe(want);
  });
});

describe("locale facts", () => {
  it.each([
    { locale: "en-US", weekStart: 0, dayFirst: false },
    { locale: "en-GB", weekStart: 1, dayFirst: true },
    { locale: "de-DE", weekStart: 1, dayFirst: true },
    { locale: "ar-EG", weekStart: 0, dayFirst: true },
  ])("$locale", ({ locale, weekStart, dayFirst }) => {
    expect(weekStartOf(locale)).toBe(weekStart);
    expect(dayFirstOf(locale)).toBe(dayFirst);
  });

  it("names weekdays from Sunday", () => {
    expect(weekdayNames("en-US")).toEqual(["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"]);
  });

  it("lists zones with UTC, sorted by offset then place", () => {
    const list = zoneList("2026-01-15");
    expect(list.some((z) => z.zone === "UTC" && z.mark === "GMT" && z.place === "UTC")).toBe(true);
    for (let i = 1; i < list.length; i++) {
      const a = list[i - 1]!;
      const b = list[i]!;
      expect(a.offsetMinutes < b.offsetMinutes || (a.offsetMinutes === b.offsetMinutes && a.place <= b.place)).toBe(true);
    }
    expect(list.find((z) => z.zone === "America/New_York")).toMatchObject({ place: "New York", mark: "GMT-5", offsetMinutes: -300 });
  });
});

describe("buckets", () => {
  it.each([
    { unit: "day", day: "2026-03-11", start: "2026-03-11", next: "2026-03-12" },
    { unit: "week", day: "2026-03-11", start: "2026-03-09", next: "2026-03-16" },
    { unit: "month", day: "2026-12-11", start: "2026-12-01", next: "2027-01-01" },
    { unit: "quarter", day: "2026-11-30", start: "2026-10-01", next: "2027-01-01" },
    { unit: "year", day: "2026-03-11", start: "2026-01-01", next: "2027-01-01" },
  ] as const)("$unit", ({ unit, day, start, next }) => {
    expect(bucketStart(day, unit, 1)).toBe(start);
    expect(nextBucket(day, unit, 1)).toBe(next);
  });

  it("starts Sunday weeks on Sunday and stops at 5,000 buckets", () => {
    expect(bucketStart("2026-03-11", "week", 0)).toBe("2026-03-08");
    expect(bucketsBetween("2026-01-01", "2026-03-31", "month", 1)).toEqual(["2026-01-01", "2026-02-01", "2026-03-01"]);
    expect(bucketsBetween("0001-01-01", "9999-12-31", "day", 1)).toHaveLength(MAX_BUCKETS);
  });

  it("labels", () => {
    expect(bucketLabel("2026-03-09", "week", { locale: "en-US" })).toBe("Mar 9");
    expect(bucketLabel("2026-03-01", "month", { locale: "en-US" })).toBe("Mar 2026");
    expect(bucketLabel("2026-10-01", "quarter")).toBe("Q4 2026");
    expect(bucketLabel("2026-01-01", "year")).toBe("2026");
  });
});
