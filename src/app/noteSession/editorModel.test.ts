import { describe, expect, test } from "vitest";

import { countsText, forkText, headerModel, measureText, type HeaderInput } from "./editorModel";

describe("measure", () => {
  test.each([
    ["an empty text", "", 0, 0, 0],
    ["one word", "word", 1, 4, 1],
    ["199 words", Array.from({ length: 199 }, () => "w").join(" "), 199, 397, 1],
    ["201 words", Array.from({ length: 201 }, () => "w").join(" "), 201, 401, 2],
    ["wide and no-break blanks", "a\u00a0b\u2003c\u3000d\ufeffe", 5, 9, 1],
    ["a zero-width space (not a separator)", "\u200bzero-width joins", 2, 17, 1],
    ["an emoji (two UTF-16 units)", "😀 emoji", 2, 8, 1],
  ])("%s measures %#", (_name, text, words, chars, minutes) => {
    expect(measureText(text)).toEqual({ words, chars, minutes });
  });

  test("the counts read with thousands separators and their accessible name", () => {
    expect(countsText({ words: 12_345, chars: 1_234_567, minutes: 62 }, "en-US")).toEqual({ text: "12,345 words · 1,234,567 chars · 62 min", label: "12,345 words, 1,234,567 characters, 62 minute read" });
    expect(countsText({ words: 0, chars: 0, minutes: 0 }, "en-US").text).toBe("0 words · 0 chars · 0 min");
    expect(countsText({ words: 1234, chars: 5, minutes: 7 }, "de-DE").text).toBe("1.234 words · 5 chars · 7 min");
  });
});

describe("fork notices", () => {
  const at = Date.UTC(2026, 10, 16, 14, 5);
  test.each([
    [[], null],
    [[{ forkId: "f", at, mine: true }], "Your words from Nov 16, 3:05 PM were set aside when two people changed this note at once. They are kept as a version."],
    [[{ forkId: "f", at, mine: false }], "Another writer's words from Nov 16, 3:05 PM were set aside when two people changed this note at once. They are kept as a version."],
    [
      [
        { forkId: "a", at, mine: true },
        { forkId: "b", at, mine: false },
        { forkId: "c", at, mine: false },
      ],
      "Two people changed this note at once, 3 times. The words set aside are kept in version history.",
    ],
  ])("%j", (forks, text) => {
    expect(forkText(forks, "Europe/Berlin", "en-US")).toBe(text);
  });
});

describe("the header model", () => {
  const note: HeaderInput = { versionAt: null, trashed: false, proto: false, stored: true, editable: true, preview: false, template: false, archived: false, library: null, where: null, zone: "UTC", locale: "en-US" };
  test.each<[string, Partial<HeaderInput>, unknown]>([
    ["a plain note", {}, { face: "note", pill: { bookmark: true, source: true, addProperty: true, librarySettings: false, draft: false }, marks: { template: false, archived: false } }],
    ["a new note", { proto: true, stored: false }, { face: "note", title: { proto: true }, pill: { bookmark: false, addProperty: false, draft: true } }],
    ["reading view", { preview: true }, { pill: { source: false, addProperty: false } }],
    ["a library note", { library: { name: "Books", icon: "BookOpen", readable: true } }, { title: { library: { name: "Books", icon: "BookOpen" } }, pill: { librarySettings: true, addProperty: true } }],
    ["an unreadable library", { library: { name: "Books", icon: null, readable: false } }, { pill: { librarySettings: false, addProperty: false } }],
    ["a version", { versionAt: Date.UTC(2026, 0, 2, 23, 30) }, { face: "version", version: { when: "Jan 3, 2026, 8:30 AM" } }],
    ["the trash", { trashed: true, where: "/Shelf/Week" }, { face: "trash", trash: { where: "/Shelf/Week" } }],
    ["the trash, place unknown", { trashed: true }, { face: "trash", trash: { where: "/Shelf" } }],
    ["an archived template", { template: true, archived: true }, { title: { template: true }, marks: { template: true, archived: true } }],
  ])("%s", (_name, change, expected) => {
    const zone = change.versionAt !== undefined ? "Asia/Tokyo" : "UTC";
    expect(headerModel({ ...note, zone, ...change })).toMatchObject(expected as object);
  });
});
