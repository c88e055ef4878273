// Words a program wrote into a note's file while the pass replaced or removed it: the step moves
// them aside, and the pass merges them into the note three ways over the text the file was
// written from (the base the staged entry's digest names), rather than keeping them apart. Only
// what cannot be merged (no base named, the note gone) is kept beside the note. A real folder, a
// real device engine.

import * as fs from "node:fs";
import * as path from "node:path";
import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { MirrorRig } from "./mirrorRig.test-support";

let rig: MirrorRig;
beforeEach(async () => {
  rig = await MirrorRig.open();
});
afterEach(() => rig.close());

async function note(title: string, content: string): Promise<string> {
  const id = rig.newId();
  expect((await rig.commit([{ name: "note.create", args: { id, title, folderId: null, content } }])).refused).toEqual([]);
  expect((await rig.settle()).status).toBe("idle");
  return id;
}

/** The app's edit, and the program's write that lands just as the pass moves the file aside. */
async function race(id: string, app: string, disk: string): Promise<void> {
  expect((await rig.commit([{ name: "note.edit", args: { id, content: app } }])).refused).toEqual([]);
  rig.shell.beforeAside = (file) => {
    rig.shell.beforeAside = undefined;
    fs.writeFileSync(file, disk);
  };
  expect((await rig.settle()).status).toBe("idle");
  expect(rig.shell.beforeAside).toBeUndefined();
}

interface Case {
  name: string;
  start: string;
  app: string;
  disk: string;
  /** The note's words once in step (the file holds them too). */
  want: string;
  /** The words kept beside the note, as versions: the app's side of an overlap. */
  kept: string[];
}

const cases: Case[] = [
  { name: "different lines: both edits stand", start: "one\ntwo\nthree\n", app: "ONE\ntwo\nthree\n", disk: "one\ntwo\nTHREE\n", want: "ONE\ntwo\nTHREE\n", kept: [] },
  { name: "a line added on each side", start: "a\nb\n", app: "app first\na\nb\n", disk: "a\nb\ndisk last\n", want: "app first\na\nb\ndisk last\n", kept: [] },
  { name: "the same edit on both sides", start: "x\n", app: "y\n", disk: "y\n", want: "y\n", kept: [] },
  { name: "one line both changed: the folder's words win, the app's are kept as a version", start: "line\n", app: "app's line\n", disk: "disk's line\n", want: "disk's line\n", kept: ["app's line\n"] },
  { name: "the file emptied on disk: the app's other lines stay", start: "a\nb\n", app: "a\nb\nc\n", disk: "", want: "c\n", kept: [] },
];

describe("words written while the pass replaced a note's file are merged into the note", () => {
  test.each(cases)("$name", async (c) => {
    const id = await note("Alpha", c.start);
    await race(id, c.app, c.disk);
    expect(await rig.body(id)).toBe(c.want);
    expect(rig.read("Alpha.md")).toBe(c.want);
    expect(rig.kept.map((k) => [k.reason, k.versionsOnly, k.words.content])).toEqual(c.kept.map((k) => ["conflict", true, k]));
    expect(rig.staged()).toEqual([]);
  });
});

describe("words found staged when a pass starts", () => {
  const staged = (id: string, digest: string, text: string): void => fs.writeFileSync(path.join(rig.root, ".staging", `${rig.shelfId}~${id}~${digest}~90~Alpha.md`), text);
  const digestOf = (text: string, short: boolean): string => {
    const full = createHash("sha256").update(text, "utf8").digest("hex");
    return short ? full.slice(0, 32) : full;
  };

  test.each([true, false])("named by the base's digest (short: %s) they are merged, not kept apart", async (short) => {
    const id = await note("Alpha", "a\nb\n");
    // The step that moved them aside crashed before its base item was written.
    expect((await rig.commit([{ name: "note.edit", args: { id, content: "a\nb\napp\n" } }])).refused).toEqual([]);
    staged(id, digestOf("a\nb\n", short), "disk\na\nb\n");
    expect((await rig.settle()).status).toBe("idle");
    expect(await rig.body(id)).toBe("disk\na\nb\napp\n");
    expect(rig.read("Alpha.md")).toBe("disk\na\nb\napp\n");
    expect(rig.kept).toEqual([]);
    expect(rig.staged()).toEqual([]);
  });

  test("of a note gone to the trash they are kept beside it, never merged into it", async () => {
    const id = await note("Alpha", "a\n");
    expect((await rig.commit([{ name: "bulk.trash", args: { items: { notes: [id] } } }])).refused).toEqual([]);
    staged(id, digestOf("a\n", true), "a\nlate\n");
    await rig.settle();
    expect(rig.kept.map((k) => [k.noteId, k.words.content])).toEqual([[id, "a\nlate\n"]]);
    expect(rig.staged()).toEqual([]);
  });
});
