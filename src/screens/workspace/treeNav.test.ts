// The caret over the tree's rows: it skips placeholders, holds at the ends, climbs to a row's
// folder; the folder new things go into; where opening a row goes.

import { describe, expect, test } from "vitest";
import { TreeBuilder } from "../../app/shelf/tree/build";
import { fixtureParts, inputOf } from "../../app/shelf/tree/tree.fixture.test-support";
import type { TreeRow } from "../../app/shelf/tree/types";
import { caretKeyOf, folderAtCaret, moveCaret, parentRow, pathOfRow, labelOf, edgeCaret } from "./treeNav";

const rows: readonly TreeRow[] = new TreeBuilder().build(inputOf({ ...fixtureParts(), listing: true }), {
  openKeys: ["F-plans", "F-deep", "__bookmarks__"],
  expandedLibraryIds: [],
  showArchived: false,
}).rows;
const at = (key: string) => rows.findIndex((r) => caretKeyOf(r) === key);

describe("caret", () => {
  test("moves over caret rows, skipping listing placeholders, held at the ends", () => {
    expect(moveCaret(rows, null, 1)).toBe("__bookmarks__");
    expect(moveCaret(rows, "folder:L-tasks", 1)).toBe("__trash__");
    expect(moveCaret(rows, "__trash__", 1)).toBe("__trash__");
    expect(moveCaret(rows, "chrome:allNotes", -1)).toBe("chrome:allNotes");
    expect(moveCaret(rows, "chrome:allNotes", 3)).toBe("bookmark:folder:F-plans");
    expect(edgeCaret(rows, "last")).toBe("__trash__");
    expect(moveCaret(rows, "gone", 1)).toBe("__bookmarks__");
  });

  test("left climbs to the row's folder", () => {
    expect(parentRow(rows, at("N-leaf"))?.key).toBe("folder:F-deep");
    expect(parentRow(rows, at("folder:F-deep"))?.key).toBe("folder:F-plans");
    expect(parentRow(rows, at("bookmark:N-apple"))?.key).toBe("__bookmarks__");
  });

  test.each([
    ["folder:F-deep", "F-deep"],
    ["N-leaf", "F-deep"],
    ["N-apple", null],
    ["bookmark:N-apple", null],
    ["__trash__", null],
    [null, null],
  ])("new things at %s go into %s", (caret, folder) => {
    expect(folderAtCaret(rows, caret)).toBe(folder);
  });
});

describe("opening rows", () => {
  test.each([
    ["chrome:allNotes", "/s/S1/folder/all-notes", "All notes"],
    ["N-apple", "/s/S1/note/N-apple", "Apple"],
    ["A-budget", "/s/S1/note/N-budget", "Budget"],
    ["A-tasks", "/s/S1/lib/L-tasks", "Tasks alias"],
    ["folder:F-plans", undefined, "Plans"],
    ["folder:L-tasks", "/s/S1/lib/L-tasks", "Tasks"],
    ["file:X-pic", "/s/S1/file/X-pic", "pic.png"],
    ["action:C-run", "/s/S1/action/C-run", "Run"],
    ["__bookmarks__", undefined, "Bookmarks"],
  ])("%s opens %s", (key, path, label) => {
    const row = rows[at(key)] as TreeRow;
    expect(pathOfRow(row, "S1")).toBe(path);
    expect(labelOf(row)).toBe(label);
  });
});

describe("a file's label", () => {
  test.each([
    ["pic", "png", "pic.png"],
    ["Pic.png", "png", "Pic.png"],
    ["Pic.PNG", "png", "Pic.PNG"],
    [".png", "png", ".png.png"],
    ["notes.png.txt", "png", "notes.png.txt.png"],
    ["archive", "", "archive"],
    ["  ", "pdf", "Untitled.pdf"],
  ])("%j with extension %j reads %j", (title, ext, label) => {
    const row = { ...(rows[at("file:X-pic")] as TreeRow) } as Extract<TreeRow, { kind: "file" }>;
    expect(labelOf({ ...row, record: { ...row.record, title, ext } })).toBe(label);
  });
});
