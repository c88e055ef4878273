import fc from "fast-check";
import { afterEach, describe, expect, it, vi } from "vitest";
import { addDays, daysBetween, dayNumber, dayOfNumber, weekdayOf } from "./days";
import { fixDateEnvironment, resetDateEnvironment, currentUserZone } from "./environment";
import { compareDates, instantOf } from "./moments";
import { dateText, parseDateText, readDateValue, writeDateValue, ONE_ZONE_ERROR, type DateValue, type Moment } from "./storedForm";
import { dayStart, offsetAt, wallClock, zoneList } from "./zones";

afterEach(() => resetDateEnvironment());

const utc = (s: string): number => Date.parse(`${s}Z`);

describe("days", () => {
  it.each([
    { day: "2026-02-29", exists: false },
    { day: "2028-02-29", exists: true },
    { day: "2100-02-29", exists: false },
    { day: "2000-02-29", exists: true },
    { day: "2026-13-01", exists: false },
    { day: "2026-04-31", exists: false },
    { day: "0000-01-01", exists: false },
    { day: "0001-01-01", exists: true },
    { day: "2026-1-01", exists: false },
  ])("$day exists: $exists", ({ day, exists }) => {
    expect(dayNumber(day) !== null).toBe(exists);
  });

  it("counts days like the platform from year 1 to 9999", () => {
    fc.assert(
      fc.property(fc.integer({ min: -719162, max: 2932896 }), (n) => {
        const day = dayOfNumber(n) as string;
        const d = new Date(n * 86_400_000);
        expect(day).toBe(d.toISOString().slice(0, 10).padStart(10, "0").replace(/^\+0*/, ""));
        expect(dayNumber(day)).toBe(n);
        expect(weekdayOf(day)).toBe(d.getUTCDay());
      }),
    );
  });

  it("adds and measures; invalid days come back unchanged and give 0", () => {
    expect(addDays("2026-02-28", 1)).toBe("2026-03-01");
    expect(addDays("2026-02-30", 5)).toBe("2026-02-30");
    expect(addDays("9999-12-31", 1)).toBeNull();
    expect(daysBetween("2026-03-10", "2026-03-15")).toBe(5);
    expect(daysBetween("2026-02-30", "2026-03-15")).toBe(0);
    expect(weekdayOf("2026-03-15")).toBe(0);
  });
});

describe("stored form", () => {
  it.each([
    { name: "a day", stored: { start: "2026-03-05" }, ok: true },
    { name: "a zoned time", stored: { start: "2026-03-05T09:30", zone: "Asia/Kolkata" }, ok: true },
    { name: "a zone on a day", stored: { start: "2026-03-05", zone: "UTC" }, ok: false },
    { name: "a zone of the wrong shape", stored: { start: "2026-03-05T09:30", zone: "9zone" }, ok: false },
    { name: "another key", stored: { start: "2026-03-05", note: 1 }, ok: false },
    { name: "hours past 23", stored: { start: "2026-03-05T24:00" }, ok: false },
    { name: "minutes past 59", stored: { start: "2026-03-05T23:60" }, ok: false },
    { name: "mixed granularity", stored: { start: "2026-03-05", end: "2026-03-06T10:00" }, ok: false },
    { name: "an end before the start", stored: { start: "2026-03-05", end: "2026-03-04" }, ok: false },
    { name: "no day", stored: { start: "2026-02-29" }, ok: false },
    { name: "a list", stored: ["2026-03-05"], ok: false },
  ])("reads $name: $ok", ({ stored, ok }) => {
    expect(readDateValue(stored) !== null).toBe(ok);
  });

  it("drops an end equal to the start, carries the zone to the end and refuses two zones", () => {
    expect(readDateValue({ start: "2026-03-05", end: "2026-03-05" })).toEqual({ start: { day: "2026-03-05" } });
    expect(readDateValue({ start: "2026-03-05T09:00", end: "2026-03-05T10:00", zone: "UTC" })).toEqual({
      start: { day: "2026-03-05", time: "09:00", zone: "UTC" },
      end: { day: "2026-03-05", time: "10:00", zone: "UTC" },
    });
    const two: DateValue = {
      start: { day: "2026-03-05", time: "09:00", zone: "UTC" },
      end: { day: "2026-03-05", time: "10:00", zone: "Asia/Tokyo" },
    };
    expect(writeDateValue(two)).toEqual({ ok: false, error: ONE_ZONE_ERROR });
    // Zone names are kept as written: the platform may call Kolkata Calcutta, we never do.
    const kolkata = readDateValue({ start: "2026-03-05T09:00", zone: "Asia/Kolkata" }) as DateValue;
    expect(writeDateValue(kolkata)).toEqual({ ok: true, stored: { start: "2026-03-05T09:00", zone: "Asia/Kolkata" } });
  });

  it.each([
    { text: "2026-03-05 09:30:00Z", want: { start: { day: "2026-03-05", time: "09:30", zone: "UTC" } } },
    { text: "2026-03-05T09:30:00.000Z", want: { start: { day: "2026-03-05", time: "09:30", zone: "UTC" } } },
    { text: "2026-03-05T09:30:15Z", want: null },
    { text: "2026-03-05T09:30[America/Argentina/Buenos_Aires]/2026-03-06T09:30[America/Argentina/Buenos_Aires]", want: {
      start: { day: "2026-03-05", time: "09:30", zone: "America/Argentina/Buenos_Aires" },
      end: { day: "2026-03-06", time: "09:30", zone: "America/Argentina/Buenos_Aires" },
    } },
    { text: "2026-03-05T09:30[UTC]/2026-03-05T10:30", want: null },
    { text: "2026-03-05/2026-03-05", want: { start: { day: "2026-03-05" } } },
    { text: "2026-03-06/2026-03-05", want: null },
  ])("text form $text", ({ text, want }) => {
    expect(parseDateText(text)).toEqual(want);
  });

  const day = fc
    .integer({ min: dayNumber("1900-01-01") as number, max: dayNumber("2100-12-31") as number })
    .map((n) => dayOfNumber(n) as string);
  const time = fc.integer({ min: 0, max: 1439 }).map((m) => `${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`);
  const zone = fc.constantFrom(undefined, "UTC", "Asia/Kolkata", "America/New_York", "Etc/GMT+5");
  const value: fc.Arbitrary<DateValue> = fc
    .tuple(day, fc.option(time, { nil: undefined }), zone, fc.option(fc.integer({ min: 1, max: 4000 }), { nil: undefined }))
    .map(([d, t, z, span]) => {
      const start: Moment = t === undefined ? { day: d } : z === undefined ? { day: d, time: t } : { day: d, time: t, zone: z };
      if (span === undefined) return { start };
      const endDay = addDays(d, Math.floor(span / 1440)) as string;
      const end: Moment = { ...start, day: endDay };
      if (t !== undefined && endDay === d) end.time = `${String(Math.min(23, Number(t.slice(0, 2)) + 1)).padStart(2, "0")}:${t.slice(3)}`;
      return dateText({ start: end }) === dateText({ start }) ? { start } : { start, end };
    });

  it("reads back what it writes, in both forms", () => {
    fc.assert(
      fc.property(value, (v) => {
        expect(parseDateText(dateText(v))).toEqual(v);
        const w = writeDateValue(v);
        expect(w.ok).toBe(true);
        if (w.ok) expect(readDateValue(w.stored)).toEqual(v);
      }),
    );
  });
});

describe("instants", () => {
  it.each([
    { name: "a spring gap reads 02:30 as 03:30 local", m: { day: "2026-03-08", time: "02:30", zone: "America/New_York" }, want: "2026-03-08T07:30:00" },
    { name: "Europe's gap too", m: { day: "2026-03-29", time: "02:30", zone: "Europe/Berlin" }, want: "2026-03-29T01:30:00" },
    { name: "an autumn hour at its first occurrence", m: { day: "2026-11-01", time: "01:30", zone: "America/New_York" }, want: "2026-11-01T05:30:00" },
    { name: "Berlin's repeated hour", m: { day: "2026-10-25", time: "02:30", zone: "Europe/Berlin" }, want: "2026-10-25T00:30:00" },
    { name: "half-hour zones", m: { day: "2026-03-05", time: "09:00", zone: "Asia/Kolkata" }, want: "2026-03-05T03:30:00" },
    { name: "a timed moment without zone in the reader's", m: { day: "2026-03-05", time: "09:00" }, want: "2026-03-05T08:00:00" },
    { name: "a day from its start in the reader's zone", m: { day: "2026-03-05" }, want: "2026-03-04T23:00:00" },
  ])("$name", ({ m, want }) => {
    expect(instantOf(m, "Europe/Paris")).toBe(utc(want));
  });

  it("finds no instant in an unknown zone", () => {
    expect(instantOf({ day: "2026-03-05", time: "09:00", zone: "Mars/Olympus" }, "UTC")).toBeNull();
  });

  it("starts America/Santiago's 2026-09-06 at 01:00, where midnight is skipped", () => {
    const at = dayStart("2026-09-06", "America/Santiago") as number;
    expect(wallClock(at, "America/Santiago")).toEqual({ day: "2026-09-06", time: "01:00" });
    expect(wallClock(at - 1000, "America/Santiago")?.day).toBe("2026-09-05");
  });

  it("reads wall clocks on a 23-hour clock (00:05 is never 24:05)", () => {
    expect(wallClock(utc("2026-03-04T23:05:00"), "Europe/Paris")).toEqual({ day: "2026-03-05", time: "00:05" });
  });

  it("agrees with the uncached reading around every transition of 2020-2030", async () => {
    const { uncachedOffset } = await import("./zones");
    const zones = zoneList("2026-01-01").map((z) => z.zone);
    const from = utc("2020-01-01T00:00:00");
    const to = utc("2031-01-01T00:00:00");
    let transitions = 0;
    for (const zone of zones) {
      // Weekly samples find each change of offset; halving finds its second; compare around it.
      let prev = uncachedOffset(zone, from);
      for (let t = from + 7 * 86_400_000; t <= to; t += 7 * 86_400_000) {
        const now = uncachedOffset(zone, t);
        if (now === prev) continue;
        let lo = t - 7 * 86_400_000;
        let hi = t;
        while (hi - lo > 1000) {
          const mid = lo + Math.floor((hi - lo) / 2000) * 1000;
          if (uncachedOffset(zone, mid) === prev) lo = mid;
          else hi = mid;
        }
        for (const probe of [hi - 3_600_000, hi - 1000, hi - 1, hi, hi + 1, hi + 3_600_000]) {
          expect(offsetAt(zone, probe), `${zone} at ${new Date(probe).toISOString()}`).toBe(uncachedOffset(zone, probe));
        }
        transitions++;
        prev = now;
      }
    }
    expect(transitions).toBeGreaterThan(0);
  }, 60_000);

  it("orders by start, then end; a whole day before a timed point at the same instant", () => {
    const day: DateValue = { start: { day: "2026-03-05" } };
    const midnight: DateValue = { start: { day: "2026-03-05", time: "00:00" } };
    const later: DateValue = { start: { day: "2026-03-05", time: "00:00" }, end: { day: "2026-03-05", time: "01:00" } };
    const unknown: DateValue = { start: { day: "2026-03-05", time: "00:00", zone: "Mars/Olympus" } };
    const list = [later, midnight, day, unknown];
    list.sort((a, b) => compareDates(a, b, "UTC"));
    expect(list).toEqual([unknown, day, midnight, later]);
  });

  it("re-reads the system's zone at most every 60 seconds and refuses names of the wrong shape", () => {
    // Only Date: the fake timers would otherwise stand in for Intl as well.
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      vi.setSystemTime(Date.parse("2026-03-11T12:00:00Z"));
      let zone = "Asia/Tokyo";
      const real = Intl.DateTimeFormat.prototype.resolvedOptions;
      const spy = vi.spyOn(Intl.DateTimeFormat.prototype, "resolvedOptions").mockImplementation(function (this: Intl.DateTimeFormat) {
        return { ...real.call(this), timeZone: zone };
      });
      expect(currentUserZone()).toBe("Asia/Tokyo");
      zone = "Europe/Paris";
      vi.advanceTimersByTime(59_000);
      expect(currentUserZone()).toBe("Asia/Tokyo");
      vi.advanceTimersByTime(1_000);
      expect(currentUserZone()).toBe("Europe/Paris");
      zone = "not a zone!";
      vi.advanceTimersByTime(60_000);
      expect(currentUserZone()).toBe("UTC");
      spy.mockRestore();
    } finally {
      vi.useRealTimers();
    }
  });

  it("takes the user's zone from the environment, fixed for tests", () => {
    fixDateEnvironment({ zone: "Asia/Tokyo" });
    expect(currentUserZone()).toBe("Asia/Tokyo");
  });
});
