// The shelf tree of a 10,000-note shelf (200 folders of 50 notes, every folder open), each
// beside its reference in the same run: (a) the cold build (a new builder) beside sorting the
// 10,000 titles with the same collator; (b) the build after one note was renamed, on a builder
// that built the shelf before, beside the cold build. Goal: the rebuild at most half the cold
// build. Records are frozen as the shelf cache hands them; a rename makes a new record for that
// note only, as the cache does.

import { bench, describe } from "vitest";
import type { CacheRow } from "../../../lib/shelfCache";
import { TreeBuilder } from "./build";
import { TITLE_COLLATOR } from "./order";
import { inputOf, rec, type FixtureParts } from "./tree.fixture.test-support";
import type { TreeInput, TreeRequest } from "./types";

const FOLDERS = 200;
const NOTES = 10_000;

function shelf(): FixtureParts {
  const folders = Array.from({ length: FOLDERS }, (_, f) => rec("F" + String(f).padStart(4, "0"), { name: "Folder " + f, parentId: null }));
  const notes = Array.from({ length: NOTES }, (_, i) =>
    rec("N" + String(i).padStart(6, "0"), { title: "Note " + ((i * 7919) % NOTES) + " about things", folderId: folders[i % FOLDERS]!.id, updatedAt: i, createdAt: i }),
  );
  return { folders, notes, files: [], actions: [], views: [] };
}

// Inputs are made before the turns: the bench times the tree alone, not the shelf cache's
// snapshot. A cold build reads fresh records (their frozen copies not made yet), as a shelf
// opened for the first time does.
const TURNS = 40;
const parts = shelf();
const request: TreeRequest = { openKeys: parts.folders.map((f) => f.id), expandedLibraryIds: [], showArchived: false };
const titles = parts.notes.map((n) => n["title"] as string);
const opts = { iterations: 30, warmupIterations: 5, time: 0, warmupTime: 0 };
const freshInputs = Array.from({ length: TURNS }, () => inputOf(shelf()));
let fresh = 0;

describe("cold build of a 10,000-note tree", () => {
  bench("shelf.tree cold (new builder)", () => {
    new TreeBuilder().build(freshInputs[fresh++ % TURNS]!, request);
  }, opts);
  bench("reference: sort 10,000 titles with the same collator", () => {
    titles.slice().sort((a, b) => TITLE_COLLATOR.compare(a, b));
  }, opts);
});

describe("rebuild after one rename", () => {
  const builder = new TreeBuilder();
  builder.build(inputOf(parts), request);
  // Each turn's input renames one more note of the one before, as the cache would.
  const renamed: TreeInput[] = [];
  for (let turn = 0; turn < TURNS; turn++) {
    const at = (turn * 37) % NOTES;
    const was = parts.notes[at] as CacheRow;
    parts.notes[at] = rec(was.id, { ...was, title: "Renamed " + turn });
    renamed.push(inputOf(parts));
  }
  let turn = 0;
  bench("shelf.tree after one rename", () => {
    builder.build(renamed[turn++ % TURNS]!, request);
  }, opts);
  bench("reference: shelf.tree cold (new builder)", () => {
    new TreeBuilder().build(freshInputs[fresh++ % TURNS]!, request);
  }, opts);
});
