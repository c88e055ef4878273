// The shelf tree over a hand-made shelf: which rows show, in which order and under which keys,
// with archived records shown or not, a filter or not, while listing or not; row identity
// across builds; damaged replicas (a folder loop, a 10,000-deep chain) still build.

import { describe, expect, test } from "vitest";
import { TreeBuilder, clampRecentCount } from "./build";
import { fixtureParts, inputOf, line, rec, type FixtureParts } from "./tree.fixture.test-support";
import { BAND_BOOKMARKS, BAND_RECENT, BAND_TRASH, SHELF_ROOT_COLLAPSED, type TreeAnswer, type TreeRequest } from "./types";

const ALL_OPEN: TreeRequest = {
  openKeys: [BAND_BOOKMARKS, BAND_RECENT, BAND_TRASH, "F-plans", "F-deep", "F-kept"],
  expandedLibraryIds: ["L-tasks"],
  showArchived: false,
};

function lines(parts: FixtureParts, request: TreeRequest): string[] {
  return new TreeBuilder().build(inputOf(parts), request).rows.map(line);
}

describe("rows of the fixture shelf", () => {
  type Case = { name: string; request: TreeRequest; listing?: boolean; expected: string[] };
  const cases: Case[] = [
    {
      name: "everything open, archived hidden",
      request: ALL_OPEN,
      expected: [
        "allNotes #6",
        "bookmarks __bookmarks__ #5 open",
        "  note bookmark:N-apple",
        "  folderShortcut bookmark:folder:F-plans",
        "  file bookmark:file:X-pic",
        "  action bookmark:action:C-run",
        "  libraryView bookmark:view:V-table Table",
        "recent __recent__ #3 open",
        "  note recent:N-leaf @300",
        "  libraryView recent:view:V-board @200 Board",
        "  action recent:action:C-run @50",
        "section section:contents #7 open",
        "  action action:C-run",
        "  note N-apple",
        "  note A-budget as N-budget",
        "  note N-zebra",
        "  file file:X-pic",
        "  folder folder:F-plans #3 open",
        "   note N-budget",
        "   folder folder:F-deep #1 open",
        "    note N-leaf",
        "   note A-tasks →library",
        "  folder folder:L-tasks #3 open",
        "   libraryView view:L-tasks:V-table Table",
        "   libraryView view:L-tasks:V-board Board",
        "   note N-task",
        "trash __trash__ #2 open",
        "  folderShortcut trash:folder:F-old trash",
        "  note trash:N-trashed trash",
      ],
    },
    {
      name: "archived shown: the archived note and folder come back",
      request: { ...ALL_OPEN, showArchived: true },
      expected: [
        "allNotes #8",
        "bookmarks __bookmarks__ #5 open",
        "  note bookmark:N-apple",
        "  folderShortcut bookmark:folder:F-plans",
        "  file bookmark:file:X-pic",
        "  action bookmark:action:C-run",
        "  libraryView bookmark:view:V-table Table",
        "recent __recent__ #3 open",
        "  note recent:N-leaf @300",
        "  libraryView recent:view:V-board @200 Board",
        "  action recent:action:C-run @50",
        "section section:contents #9 open",
        "  action action:C-run",
        "  note N-apple",
        "  note N-archived",
        "  note A-budget as N-budget",
        "  note N-zebra",
        "  file file:X-pic",
        "  folder folder:F-kept #1 open",
        "   note N-dusty",
        "  folder folder:F-plans #3 open",
        "   note N-budget",
        "   folder folder:F-deep #1 open",
        "    note N-leaf",
        "   note A-tasks →library",
        "  folder folder:L-tasks #3 open",
        "   libraryView view:L-tasks:V-table Table",
        "   libraryView view:L-tasks:V-board Board",
        "   note N-task",
        "trash __trash__ #2 open",
        "  folderShortcut trash:folder:F-old trash",
        "  note trash:N-trashed trash",
      ],
    },
    {
      name: "a filter: only matching notes and their folders; recent keeps actions",
      request: { ...ALL_OPEN, filter: { name: "Leaves", rules: [{ kind: "title", text: "LEA" }] } },
      expected: [
        "allNotes #6",
        "bookmarks __bookmarks__ #0 open",
        "recent __recent__ #2 open",
        "  note recent:N-leaf @300",
        "  action recent:action:C-run @50",
        "section section:contents #1 open",
        "  folder folder:F-plans #1 open",
        "   folder folder:F-deep #1 open",
        "    note N-leaf",
        "trash __trash__ #2 open",
        "  folderShortcut trash:folder:F-old trash",
        "  note trash:N-trashed trash",
      ],
    },
    {
      name: "a filter nothing matches",
      request: { ...ALL_OPEN, openKeys: [], filter: { rules: [{ kind: "title", text: "nothing like it" }] } },
      expected: ["allNotes #6", "bookmarks __bookmarks__ #0", "recent __recent__ #1", "section section:contents #0 open", "  filterEmpty this filter", "trash __trash__ #2"],
    },
    {
      name: "listing with the section folded: eight placeholders",
      request: { openKeys: [SHELF_ROOT_COLLAPSED], expandedLibraryIds: [], showArchived: false },
      listing: true,
      expected: ["allNotes #6", "bookmarks __bookmarks__ #5", "recent __recent__ #3", "section section:contents #7", ...Array.from({ length: 8 }, (_, i) => "  listing listing:" + i), "trash __trash__ #2"],
    },
    {
      name: "listing with rows: three placeholders",
      request: { openKeys: [], expandedLibraryIds: [], showArchived: false },
      listing: true,
      expected: [
        "allNotes #6",
        "bookmarks __bookmarks__ #5",
        "recent __recent__ #3",
        "section section:contents #7 open",
        "  action action:C-run",
        "  note N-apple",
        "  note A-budget as N-budget",
        "  note N-zebra",
        "  file file:X-pic",
        "  folder folder:F-plans #3",
        "  folder folder:L-tasks #3",
        "  listing listing:0",
        "  listing listing:1",
        "  listing listing:2",
        "trash __trash__ #2",
      ],
    },
  ];
  test.each(cases)("$name", ({ request, listing, expected }) => {
    expect(lines({ ...fixtureParts(), listing: listing === true }, request)).toEqual(expected);
  });

  test("a note inside a trashed folder is not a trash root, and the last sort orders by time", () => {
    const rows = lines(fixtureParts(), { ...ALL_OPEN, openKeys: [BAND_TRASH], sort: { key: "modified", descending: true } });
    expect(rows.filter((r) => r.includes("trash:"))).toEqual(["  folderShortcut trash:folder:F-old trash", "  note trash:N-trashed trash"]);
    expect(rows.filter((r) => /^ {2}(note|file) /.test(r))).toEqual(["  note A-budget as N-budget", "  note N-zebra", "  note N-apple", "  file file:X-pic", "  note trash:N-trashed trash"]);
  });

  test("an alias of each kind stands among the rows of its kind", () => {
    const parts = fixtureParts();
    parts.notes.push(
      rec("A-file", { title: "f", folderId: "F-plans", aliasOf: "X-pic" }),
      rec("A-action", { title: "a", folderId: "F-plans", aliasOf: "C-run" }),
      rec("A-folder", { title: "d", folderId: "F-plans", aliasOf: "F-plans" }),
      rec("A-view", { title: "v", folderId: "L-tasks", aliasOf: "V-table" }),
      rec("A-gone", { title: "Dangling", folderId: "F-plans", aliasOf: "N-nowhere" }),
    );
    const rows = lines(parts, { ...ALL_OPEN, openKeys: ["F-plans"] });
    const plans = rows.slice(rows.indexOf("  folder folder:F-plans #7 open") + 1, rows.indexOf("  folder folder:L-tasks #4 open"));
    expect(plans).toEqual([
      "   note A-action →action",
      "   note N-budget",
      "   note A-gone",
      "   note A-file →file",
      "   folder folder:F-deep #1",
      "   note A-folder →folder",
      "   note A-tasks →library",
    ]);
    expect(rows.slice(rows.indexOf("  folder folder:L-tasks #4 open") + 1, rows.indexOf("  folder folder:L-tasks #4 open") + 3)).toEqual(["   note A-view →view", "   libraryView view:L-tasks:V-table Table"]);
  });
});

describe("bands", () => {
  test.each([
    { recentCount: 0, shown: 1 },
    { recentCount: 35, shown: 3 },
    { recentCount: undefined, shown: 3 },
    { recentCount: 2, shown: 2 },
  ])("recent count $recentCount shows $shown of three", ({ recentCount, shown }) => {
    const rows = new TreeBuilder().build(inputOf(fixtureParts()), { ...ALL_OPEN, ...(recentCount === undefined ? {} : { recentCount }) }).rows;
    expect(rows.find((r) => r.kind === "recent")).toMatchObject({ count: shown });
  });

  test.each([
    [0, 1],
    [35, 20],
    [undefined, 5],
    [7.9, 7],
    [Number.NaN, 5],
  ])("clampRecentCount(%s) is %s", (value, expected) => {
    expect(clampRecentCount(value)).toBe(expected);
  });

  test("with a filter on, bookmarked folders, files, actions and non-matching notes leave the band", () => {
    const rows = lines(fixtureParts(), { ...ALL_OPEN, filter: { rules: [{ kind: "title", text: "app" }] } });
    expect(rows.slice(1, 3)).toEqual(["bookmarks __bookmarks__ #1 open", "  note bookmark:N-apple"]);
  });
});

describe("identity and damaged replicas", () => {
  function bigShelf(): FixtureParts {
    const folders = Array.from({ length: 200 }, (_, f) => rec("F" + f, { name: "Folder " + f, parentId: null }));
    const notes = Array.from({ length: 10_000 }, (_, n) => rec("N" + n, { title: "Note " + ((n * 7919) % 10_000), folderId: "F" + (n % 200), updatedAt: n }));
    return { folders, notes, files: [], actions: [], views: [] };
  }

  test("renaming one note of a 10,000-note tree makes a new object for that row only", () => {
    const parts = bigShelf();
    const request: TreeRequest = { openKeys: parts.folders.map((f) => f.id), expandedLibraryIds: [], showArchived: false };
    const builder = new TreeBuilder();
    const before = builder.build(inputOf(parts), request);
    expect(before.rows.length).toBe(4 + 200 + 10_000 + 1);
    expect(builder.build(inputOf(parts), request)).toBe(before);
    // Rename a note to a title that sorts to the same place, and one that moves it.
    for (const [index, title] of [
      [42, "Note " + ((42 * 7919) % 10_000)],
      [43, "Aardvark"],
    ] as const) {
      const prev = builder.build(inputOf(parts), request);
      parts.notes[index] = rec("N" + index, { ...parts.notes[index], title });
      const after = builder.build(inputOf(parts), request);
      const prevByKey = new Map(prev.rows.map((r) => [r.key || r.kind, r]));
      const changed = after.rows.filter((r) => prevByKey.get(r.key || r.kind) !== r).map((r) => r.key);
      expect(changed).toEqual(["N" + index]);
      expect(Object.isFrozen(after.rows.find((r) => r.key === "N" + index))).toBe(true);
    }
  });

  test("a folder loop and a 10,000-deep chain build, bounded", () => {
    const deep = Array.from({ length: 10_000 }, (_, i) => rec("D" + i, { name: "d" + i, parentId: i === 0 ? null : "D" + (i - 1), trashed: i === 9_999 }));
    const loop = [rec("LA", { name: "a", parentId: "LB" }), rec("LB", { name: "b", parentId: "LA" })];
    const parts: FixtureParts = {
      folders: [...deep, ...loop],
      notes: [rec("N-bottom", { title: "Bottom", folderId: "D9998" }), rec("N-loop", { title: "Lost", folderId: "LA" }), rec("N-under", { title: "Under", folderId: "D9999" })],
      files: [],
      actions: [],
      views: [],
    };
    const request: TreeRequest = { openKeys: [...deep.map((f) => f.id), "LA", "LB", BAND_TRASH], expandedLibraryIds: [], showArchived: false };
    const answer: TreeAnswer = new TreeBuilder().build(inputOf(parts), request);
    const keys = answer.rows.map((r) => r.key);
    // The chain draws all the way down; the loop is never reached from the root.
    expect(keys).toContain("folder:D9998");
    expect(keys).toContain("N-bottom");
    expect(keys).not.toContain("N-loop");
    expect(keys).not.toContain("N-under");
    expect(answer.rows.find((r) => r.key === "N-bottom")?.indent).toBe(2 + 9_999);
    expect(keys.filter((k) => k.startsWith("trash:"))).toEqual(["trash:folder:D9999"]);
  });
});
