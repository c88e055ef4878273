// Row keys to subjects, every key form; information sheets and the words of sizes and counts.

import { describe, expect, test } from "vitest";
import { formatBytes, formatCount, informationOf } from "./information";
import { subjectOfRowKey } from "./subject";
import { fixtureParts, inputOf, rec } from "./tree.fixture.test-support";
import type { ShelfRead } from "../read";

const input = inputOf(fixtureParts());

describe("shelf.subject", () => {
  type Case = { key: string | null; caret: unknown; selectable?: unknown; carried?: unknown; live?: string | null; opens?: string | null };
  const note = (id: string) => ({ kind: "note", id });
  const cases: Case[] = [
    { key: null, caret: null },
    { key: "chrome:header", caret: null },
    { key: "section:contents", caret: { kind: "shelfRoot" }, selectable: null, carried: null },
    { key: "__trash__", caret: { kind: "trash" } },
    { key: "trash", caret: { kind: "trash" } },
    { key: "__bookmarks__", caret: null },
    { key: "__recent__", caret: null },
    { key: "listing:3", caret: null },
    { key: "folder:F-plans", caret: { kind: "folder", id: "F-plans" }, selectable: { kind: "folder", id: "F-plans" }, carried: { kind: "folder", id: "F-plans" } },
    { key: "folder:L-tasks", caret: { kind: "library", id: "L-tasks" } },
    { key: "folder:F-nowhere", caret: null },
    { key: "file:X-pic", caret: { kind: "file", id: "X-pic" }, opens: null },
    { key: "recent:file:X-pic", caret: { kind: "file", id: "X-pic" }, opens: null },
    { key: "pin:action:C-run", caret: { kind: "action", id: "C-run" } },
    { key: "bookmark:folder:L-tasks", caret: { kind: "library", id: "L-tasks" }, opens: null },
    { key: "trash:folder:F-old", caret: { kind: "folder", id: "F-old" }, selectable: { kind: "folder", id: "F-old" } },
    { key: "view:L-tasks:V-board", caret: { kind: "view", id: "V-board" }, carried: null },
    { key: "bookmark:view:V-table", caret: { kind: "view", id: "V-table" }, opens: null },
    { key: "recent:view:V-table", caret: { kind: "view", id: "V-table" } },
    { key: "viewpin:V-board", caret: { kind: "view", id: "V-board" } },
    { key: "N-apple", caret: note("N-apple"), selectable: note("N-apple"), carried: note("N-apple"), live: "N-apple", opens: "N-apple" },
    { key: "bookmark:N-apple", caret: note("N-apple"), opens: "N-apple" },
    // An alias opens the note it stands for.
    { key: "A-budget", caret: note("A-budget"), live: "A-budget", opens: "N-budget" },
    // The trash shows roots: a trashed note is one; a note trashed through its folder is not.
    { key: "trash:N-trashed", caret: note("N-trashed"), selectable: note("N-trashed") },
    { key: "trash:N-gone", caret: note("N-gone"), selectable: null },
    { key: "N-deleted", caret: null },
    { key: "constructor", caret: null },
    { key: "__proto__", caret: null },
  ];
  test.each(cases)("$key", ({ key, caret, selectable, carried, live, opens }) => {
    const s = subjectOfRowKey(input, key);
    expect(s.caret).toEqual(caret);
    if (selectable !== undefined) expect(s.selectable).toEqual(selectable);
    if (carried !== undefined) expect(s.carried).toEqual(carried);
    if (live !== undefined) expect(s.liveNoteId).toBe(live);
    if (opens !== undefined) expect(s.navigationNoteId).toBe(opens);
  });
});

describe("words of sizes and counts", () => {
  test.each([
    [0, "0 B"],
    [1023, "1,023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1024 * 1023, "1,023 KB"],
    [1024 * 1024 * 1.5, "1.5 MB"],
    [1024 * 1024 * 12.4, "12 MB"],
    [1024 * 1024 * 1024 * 1.25, "1.3 GB"],
  ])("formatBytes(%s) is %s", (bytes, words) => {
    expect(formatBytes(bytes)).toBe(words);
  });
  test("counts use thousands separators", () => {
    expect(formatCount(1234567)).toBe("1,234,567");
  });
});

describe("records.information", () => {
  const read = { shelfId: "S1" } as ShelfRead;
  const parts = fixtureParts();
  parts.notes.push(rec("N-words", { title: "", folderId: "F-deep", wordCount: 401, size: 2100, createdAt: 5, contentUpdatedBy: "u1" }));
  const info = inputOf(parts);
  const labels = (answer: { [field: string]: unknown }) => (answer.groups as { label: string; value?: string }[][]).map((g) => g.map((r) => (r.value === undefined ? r.label : r.label + "=" + r.value)));

  test.each([
    {
      subject: { kind: "note", id: "N-words" },
      groups: [
        ["Words=401", "Characters=2,100", "Size=2 KB", "Reading time=3 min"],
        ["Location=/My shelf/Plans/Deep", "Created", "Creator", "Last edited", "Last editor", "Last viewed"],
      ],
    },
    { subject: { kind: "folder", id: "F-plans" }, groups: [["Location=/My shelf"], ["Notes=2", "Folders=1", "Notes below=2"], ["Last changed", "Last viewed"]] },
    { subject: { kind: "library", id: "L-tasks" }, groups: [["Location=/My shelf"], ["Notes=1", "Views=2"], ["Last changed", "Last viewed"]] },
    { subject: { kind: "file", id: "X-pic" }, groups: [["Kind=PNG", "Media type=—", "Extension=.png", "Size=—"], ["Location=/My shelf", "Added", "Last changed", "Last viewed"]] },
    { subject: { kind: "view", id: "V-board" }, groups: [["Library=Tasks", "Location=/My shelf/Tasks"], ["Type=Board", "Rows=1"], ["Created", "Last changed", "Last viewed"]] },
    { subject: { kind: "alias", id: "A-tasks" }, groups: [["Points to=Tasks", "Target=Library", "Target location=/My shelf"], ["Location=/My shelf/Plans", "Created", "Last viewed"]] },
  ])("$subject.kind", ({ subject, groups }) => {
    const answer = informationOf(read, info, { subject }, "My shelf");
    expect(answer.status).toBe("available");
    expect(labels(answer)).toEqual(groups);
  });

  test("a note being edited is measured from its draft; unknown subjects are missing", () => {
    const answer = informationOf(read, info, { subject: { kind: "note", id: "N-words" }, draft: { text: "one two three", title: "Draft" } }, "My shelf");
    expect(answer.title).toBe("Draft");
    expect(labels(answer)[0]).toEqual(["Words=3", "Characters=13", "Size=13 B", "Reading time=1 min"]);
    expect(informationOf(read, info, { subject: { kind: "note", id: "N-deleted" } })).toEqual({ status: "unavailable", reason: "missing" });
    expect(informationOf(read, info, { subject: { kind: "spaceship", id: "x" } })).toEqual({ status: "unavailable", reason: "bad_args" });
  });
});
