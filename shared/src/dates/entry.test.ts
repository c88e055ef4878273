import { describe, expect, it } from "vitest";
import { parseDay, parseTime } from "./entryDay";
import { parseMoment, parseRange } from "./entryMoment";

// 2026-03-11 is a Wednesday.
const wed = { today: "2026-03-11", dayFirst: false };
const fri = { today: "2026-03-13", dayFirst: false };
const dayFirst = { today: "2026-03-11", dayFirst: true };

describe("entry of a day", () => {
  it.each([
    { text: "tom", ctx: wed, want: "2026-03-12" },
    { text: "t", ctx: wed, want: "2026-03-11" },
    { text: "  Today ", ctx: wed, want: "2026-03-11" },
    { text: "td", ctx: wed, want: "2026-03-11" },
    { text: "yd", ctx: wed, want: "2026-03-10" },
    { text: "y", ctx: wed, want: "2026-03-10" },
    { text: "next", ctx: wed, want: "2026-03-18" },
    { text: "la", ctx: wed, want: "2026-03-04" },
    { text: "fri", ctx: wed, want: "2026-03-13" },
    { text: "fri", ctx: fri, want: "2026-03-20" },
    { text: "next fri", ctx: wed, want: "2026-03-20" },
    { text: "fri next", ctx: wed, want: "2026-03-20" },
    { text: "last fri", ctx: wed, want: "2026-03-06" },
    { text: "monday", ctx: wed, want: "2026-03-09" },
    { text: "s", ctx: wed, want: "2026-03-14" },
    { text: "3/4", ctx: wed, want: "2026-03-04" },
    { text: "3/4", ctx: dayFirst, want: "2026-04-03" },
    { text: "13/4", ctx: wed, want: "2026-04-13" },
    { text: "3/4/2026", ctx: dayFirst, want: "2026-04-03" },
    { text: "3.4.26", ctx: wed, want: "2026-03-04" },
    { text: "3-4-70", ctx: wed, want: "1970-03-04" },
    { text: "2026/3", ctx: wed, want: "2026-03-01" },
    { text: "3/2026", ctx: wed, want: "2026-03-01" },
    { text: "2026-3-5", ctx: wed, want: "2026-03-05" },
    { text: "2026-02-29", ctx: wed, want: null },
    { text: "2/29", ctx: wed, want: null },
    { text: "5 jan", ctx: { today: "2026-12-20", dayFirst: false }, want: "2027-01-05" },
    { text: "5 jan", ctx: { today: "2026-01-10", dayFirst: false }, want: "2026-01-05" },
    { text: "Jan 5th, 2027", ctx: wed, want: "2027-01-05" },
    { text: "5th Sept. 2026", ctx: wed, want: "2026-09-05" },
    { text: "march", ctx: wed, want: "2026-03-01" },
    { text: "feb 2027", ctx: wed, want: "2027-02-01" },
    { text: "ju 4", ctx: wed, want: "2026-06-04" },
    { text: "31 feb", ctx: wed, want: null },
    { text: "soon", ctx: wed, want: null },
    { text: "", ctx: wed, want: null },
  ])("$text on $ctx.today gives $want", ({ text, ctx, want }) => {
    expect(parseDay(text, ctx)).toBe(want);
  });
});

describe("entry of a time", () => {
  it.each([
    ["noon", "12:00"],
    ["midday", "12:00"],
    ["midnight", "00:00"],
    ["am", "09:00"],
    ["pm", "18:00"],
    ["5pm", "17:00"],
    ["5 p.m.", "17:00"],
    ["12am", "00:00"],
    ["12 pm", "12:00"],
    ["9:30a", "09:30"],
    ["17h30", "17:30"],
    ["17 30", "17:30"],
    ["930", "09:30"],
    ["1730", "17:30"],
    ["7", "07:00"],
    ["13pm", null],
    ["24:00", null],
    ["9:60", null],
    ["0am", null],
  ])("%s gives %s", (text, want) => {
    expect(parseTime(text)).toBe(want);
  });
});

describe("entry of a moment", () => {
  it.each([
    { text: "Mar 3 at 5pm Tokyo", want: { day: "2026-03-03", time: "17:00", zone: "Asia/Tokyo" } },
    { text: "2026-03-05T09:30", want: { day: "2026-03-05", time: "09:30" } },
    { text: "2026-03-05T09:30 Europe/Paris", want: { day: "2026-03-05", time: "09:30", zone: "Europe/Paris" } },
    { text: "2026-03-05 09:30 [asia/kolkata]", want: { day: "2026-03-05", time: "09:30", zone: "Asia/Kolkata" } },
    { text: "tomorrow noon UTC", want: { day: "2026-03-12", time: "12:00", zone: "UTC" } },
    { text: "fri 9:15am new york", want: { day: "2026-03-13", time: "09:15", zone: "America/New_York" } },
    { text: "10:00", want: { day: "2026-03-11", time: "10:00" } },
    { text: "noon", want: { day: "2026-03-11", time: "12:00" } },
    { text: "5pm", want: null },
    { text: "Mar 3 Tokyo", want: null },
    { text: "3/4 at 7", want: null },
    { text: "3/4 7pm", want: { day: "2026-03-04", time: "19:00" } },
  ])("$text", ({ text, want }) => {
    expect(parseMoment(text, wed)).toEqual(want);
  });
});

describe("entry of a range", () => {
  it.each([
    { text: "10:00 to 14:00", want: { start: { day: "2026-03-11", time: "10:00" }, end: { day: "2026-03-11", time: "14:00" } } },
    { text: "10am to 2pm", want: null },
    { text: "Mar 3 - 5", want: { start: { day: "2026-03-03" }, end: { day: "2026-03-05" } } },
    { text: "Mar 3 – Mar 5", want: { start: { day: "2026-03-03" }, end: { day: "2026-03-05" } } },
    { text: "3/4/2026", want: { start: { day: "2026-03-04" } } },
    { text: "3/4 - 3/9", want: { start: { day: "2026-03-04" }, end: { day: "2026-03-09" } } },
    { text: "fri 9:00 to 17:00 Tokyo", want: null },
    { text: "fri 9:00 Tokyo to 17:00", want: {
      start: { day: "2026-03-13", time: "09:00", zone: "Asia/Tokyo" },
      end: { day: "2026-03-13", time: "17:00", zone: "Asia/Tokyo" },
    } },
    { text: "Mar 5 9:00 to 5pm", want: { start: { day: "2026-03-05", time: "09:00" }, end: { day: "2026-03-05", time: "17:00" } } },
    { text: "Mar 5 to Mar 3", want: null },
    { text: "Mar 5 to Mar 5", want: { start: { day: "2026-03-05" } } },
    { text: "Mar 5 10:00 to Mar 6", want: null },
    { text: "2026-03-05/2026-03-07", want: { start: { day: "2026-03-05" }, end: { day: "2026-03-07" } } },
  ])("$text", ({ text, want }) => {
    expect(parseRange(text, wed)).toEqual(want);
  });

  it("reads huge and adversarial texts as nothing, quickly", () => {
    for (const text of ["1/".repeat(100_000), " to ".repeat(50_000), "[".repeat(100_000), "9".repeat(199) + "/"]) {
      expect(parseRange(text, wed)).toBeNull();
      expect(parseMoment(text, wed)).toBeNull();
    }
  });
});
