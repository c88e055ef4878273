// A library note's properties edited in its file: the file names the columns by their YAML names,
// and the pass matches them back to the columns by id, so a value lands in its column (also one
// the app renamed meanwhile), a name no column answers to stays under that name, and no value is
// lost or put in another column. A real folder, a real device engine.

import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { MirrorRig } from "./mirrorRig.test-support";

let rig: MirrorRig;
let lib: string;
let task: string;

const COLUMNS = { "p-done-01": { type: "checkbox", name: "Done" }, "p-due-02": { type: "text", name: "Due" }, "p-owner-03": { type: "text", name: "Owner" } };

beforeEach(async () => {
  rig = await MirrorRig.open();
  lib = rig.newId();
  task = rig.newId();
  expect((await rig.commit([{ name: "folder.create", args: { id: lib, parentId: null, name: "Tasks", library: JSON.stringify({ properties: COLUMNS }) } }])).refused).toEqual([]);
  const created = await rig.commit([{ name: "note.create", args: { id: task, title: "Task", folderId: lib, libraryId: lib, content: "do it\n", properties: { "p-done-01": false, "p-due-02": "Monday", "p-owner-03": "Ann" } } }]);
  expect(created.refused).toEqual([]);
  expect((await rig.settle()).status).toBe("idle");
  expect(rig.read("Tasks/Task.md")).toBe("---\ndone: false\ndue: Monday\nowner: Ann\n---\ndo it\n");
});
afterEach(() => rig.close());

function properties(): Record<string, unknown> {
  return { ...(rig.note("Task")?.properties as Record<string, unknown>) };
}

interface Case {
  name: string;
  /** The app's change before the folder's, both before the next pass. */
  app?: () => Promise<void>;
  file: string;
  want: Record<string, unknown>;
  /** What the file reads once the two are in step again, when it says more than `want`. */
  after?: string;
  /** The front matter block the note keeps whole, when it cannot be read entry by entry. */
  held?: string;
}

const cases: Case[] = [
  {
    name: "a column's value edited: it lands in the column, not under its YAML name",
    file: "---\ndone: true\ndue: Friday\nowner: Ann\n---\ndo it\n",
    want: { "p-done-01": true, "p-due-02": "Friday", "p-owner-03": "Ann" },
  },
  {
    name: "a column's entry removed: the column is cleared, the others keep their values",
    file: "---\ndone: false\ndue: Monday\n---\ndo it\n",
    want: { "p-done-01": false, "p-due-02": "Monday" },
  },
  {
    name: "a column the app renamed meanwhile: the file's older name still fills it",
    app: async () => {
      const renamed = { ...COLUMNS, "p-due-02": { type: "text", name: "Deadline", yamlNameHistory: ["due"] } };
      expect((await rig.commit([{ name: "folder.update", args: { id: lib, library: JSON.stringify({ properties: renamed }) } }])).refused).toEqual([]);
    },
    file: "---\ndone: false\ndue: Friday\nowner: Ann\n---\ndo it\n",
    want: { "p-done-01": false, "p-due-02": "Friday", "p-owner-03": "Ann" },
    after: "---\ndeadline: Friday\ndone: false\nowner: Ann\n---\ndo it\n",
  },
  {
    name: "a name given twice (in another case): the column's own YAML name fills it, the other value stays under its name",
    file: "---\ndone: false\nDue: Sunday\ndue: Friday\nowner: Ann\n---\ndo it\n",
    want: { "p-done-01": false, "p-due-02": "Friday", Due: "Sunday", "p-owner-03": "Ann" },
  },
  {
    name: "a column's earlier name beside its own: the own name fills it, the earlier one stays under its name",
    app: async () => {
      const renamed = { ...COLUMNS, "p-due-02": { type: "text", name: "Deadline", yamlNameHistory: ["due"] } };
      expect((await rig.commit([{ name: "folder.update", args: { id: lib, library: JSON.stringify({ properties: renamed }) } }])).refused).toEqual([]);
      expect((await rig.settle()).status).toBe("idle");
    },
    file: "---\ndeadline: Friday\ndone: false\ndue: Sunday\nowner: Ann\n---\ndo it\n",
    want: { "p-done-01": false, "p-due-02": "Friday", due: "Sunday", "p-owner-03": "Ann" },
  },
  {
    name: "an inherited name is a plain key beside the columns",
    file: "---\nconstructor: built\ndone: true\ndue: Monday\nowner: Ann\n---\ndo it\n",
    want: { constructor: "built", "p-done-01": true, "p-due-02": "Monday", "p-owner-03": "Ann" },
  },
  {
    name: "'__proto__', which front matter may not hold: the block is kept whole as written, the columns as they were",
    file: "---\n__proto__: polluted\ndone: true\ndue: Monday\nowner: Ann\n---\ndo it\n",
    want: { "p-done-01": false, "p-due-02": "Monday", "p-owner-03": "Ann" },
    held: "---\n__proto__: polluted\ndone: true\ndue: Monday\nowner: Ann\n---\n",
  },
  {
    name: "a name holding a control character is kept under that name",
    file: '---\ndone: false\ndue: Monday\n"owner\\u0007": Bell\nowner: Ann\n---\ndo it\n',
    want: { "p-done-01": false, "p-due-02": "Monday", "owner\u0007": "Bell", "p-owner-03": "Ann" },
  },
];

describe("a library note's properties edited on disk are matched to its columns", () => {
  test.each(cases)("$name", async (c) => {
    await c.app?.();
    rig.write("Tasks/Task.md", c.file);
    expect((await rig.settle()).status).toBe("idle");
    const got = properties();
    expect(Object.keys(got).sort()).toEqual(Object.keys(c.want).sort());
    for (const key of Object.keys(c.want)) expect(got[key], key).toEqual(c.want[key]);
    expect(Object.getPrototypeOf(got)).toBe(Object.prototype);
    expect(await rig.body(task)).toBe("do it\n");
    if (c.after !== undefined) expect(rig.read("Tasks/Task.md")).toBe(c.after);
    expect(rig.note("Task")?.heldFrontmatter).toBe(c.held);
    if (c.held !== undefined) expect(rig.read("Tasks/Task.md")).toBe(c.file);
    // Nothing was lost on the way: no words went to the keeper.
    expect(rig.kept).toEqual([]);
    expect((await rig.pass()).status).toBe("idle");
  });
});
