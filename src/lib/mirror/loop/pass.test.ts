// The mirror pass over a real folder in a temporary directory and a real device engine running
// the notes app: what a program does to the files reaches the shelf, what the app does reaches
// the files, clashing words are kept, and nothing is lost on the way.

import * as fs from "node:fs";
import * as path from "node:path";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { setNoteMaxBytesForTests } from "../../../../shared/src/noteSize";
import { MirrorRig } from "./mirrorRig.test-support";
import { runMirrorPass } from "./pass";

let rig: MirrorRig;
beforeEach(async () => {
  rig = await MirrorRig.open();
});
afterEach(() => {
  rig.close();
  setNoteMaxBytesForTests(undefined);
});

async function note(title: string, content: string, folderId: string | null = null, extra: Record<string, unknown> = {}): Promise<string> {
  const id = rig.newId();
  const out = await rig.commit([{ name: "note.create", args: { id, title, folderId, content, ...extra } }]);
  expect(out.refused).toEqual([]);
  return id;
}

async function folder(name: string, parentId: string | null = null): Promise<string> {
  const id = rig.newId();
  const out = await rig.commit([{ name: "folder.create", args: { id, name, parentId } }]);
  expect(out.refused).toEqual([]);
  return id;
}

async function idle(): Promise<void> {
  const result = await rig.settle();
  expect(result.status).toBe("idle");
}

interface Case {
  name: string;
  /** Both sides set up and brought in step before `act`. */
  given?: () => Promise<void>;
  act: () => Promise<void> | void;
  /** The live notes after, title → words. */
  notes?: Record<string, string>;
  files?: string[];
  check?: () => Promise<void> | void;
}

const cases: Case[] = [
  {
    name: "edit in place",
    given: async () => void (await note("Alpha", "one\n")),
    act: () => rig.write("Alpha.md", "one\ntwo\n"),
    notes: { Alpha: "one\ntwo\n" },
    files: ["Alpha.md"],
  },
  {
    name: "save by rename: a new file renamed over the old one is the same note",
    given: async () => void (await note("Alpha", "one\n")),
    act: () => {
      rig.write(".Alpha.md.swp", "one\nsaved\n");
      fs.renameSync(rig.p(".Alpha.md.swp"), rig.p("Alpha.md"));
    },
    notes: { Alpha: "one\nsaved\n" },
    files: ["Alpha.md"],
    check: () => expect(rig.live("note")).toHaveLength(1),
  },
  {
    name: "a backup 'a.md~' made by renaming the old file aside is not a note, and the new file is the same note",
    given: async () => void (await note("a", "old\n")),
    act: () => {
      fs.renameSync(rig.p("a.md"), rig.p("a.md~"));
      rig.write("a.md", "new\n");
    },
    notes: { a: "new\n" },
    files: ["a.md", "a.md~"],
  },
  {
    name: "mv renames the note",
    given: async () => void (await note("Alpha", "words\n")),
    act: () => fs.renameSync(rig.p("Alpha.md"), rig.p("Omega.md")),
    notes: { Omega: "words\n" },
    files: ["Omega.md"],
  },
  {
    name: "mv over another note: the moved note takes the title, the one written over goes to the trash",
    given: async () => {
      await note("a", "A words\n");
      await note("b", "B words\n");
    },
    act: () => fs.renameSync(rig.p("a.md"), rig.p("b.md")),
    notes: { b: "A words\n", "b (trashed)": "B words\n" },
    // The trashed note keeps its claim on the name, so the moved one is written as "b 2".
    files: [".trash/", ".trash/b.md", "b 2.md"],
    check: () => {
      expect(rig.read("b 2.md")).toBe("A words\n");
      expect(rig.read(".trash/b.md")).toBe("B words\n");
    },
  },
  {
    name: "rm trashes the note, which shows in .trash",
    given: async () => void (await note("Alpha", "words\n")),
    act: () => fs.rmSync(rig.p("Alpha.md")),
    notes: { "Alpha (trashed)": "words\n" },
    files: [".trash/", ".trash/Alpha.md"],
  },
  {
    name: "rm -r trashes the folder alone, its notes with it",
    given: async () => {
      const f = await folder("Work");
      await note("Plan", "steps\n", f);
    },
    act: () => fs.rmSync(rig.p("Work"), { recursive: true }),
    files: [".trash/", ".trash/Work/", ".trash/Work/Plan.md"],
    check: () => {
      expect(rig.live("folder").map((f) => [f.name, f.trashed])).toEqual([["Work", true]]);
      expect(rig.live("note").map((n) => n.trashed)).toEqual([undefined]);
    },
  },
  {
    name: "mkdir makes a folder, and a note written in it lands there",
    act: () => rig.write("Ideas/First.md", "idea\n"),
    notes: { First: "idea\n" },
    files: ["Ideas/", "Ideas/First.md"],
    check: () => {
      const f = rig.live("folder").find((r) => r.name === "Ideas");
      expect(rig.note("First")?.folderId).toBe(f?.id);
    },
  },
  {
    name: "into .trash and out again",
    given: async () => void (await note("Alpha", "words\n")),
    act: async () => {
      fs.mkdirSync(rig.p(".trash"));
      fs.renameSync(rig.p("Alpha.md"), rig.p(".trash/Alpha.md"));
      await idle();
      expect(rig.note("Alpha")?.trashed).toBe(true);
      fs.renameSync(rig.p(".trash/Alpha.md"), rig.p("Alpha.md"));
    },
    notes: { Alpha: "words\n" },
    files: [".trash/", "Alpha.md"],
    // Read-only while in the trash, writable again once out.
    check: () => expect(fs.statSync(rig.p("Alpha.md")).mode & 0o222).not.toBe(0),
  },
  {
    name: "what lies in .trash is read-only",
    given: async () => void (await note("Alpha", "words\n")),
    act: async () => {
      const id = String(rig.note("Alpha")?.id);
      await rig.commit([{ name: "bulk.trash", args: { items: { notes: [id] } } }]);
    },
    files: [".trash/", ".trash/Alpha.md"],
    check: () => expect(fs.statSync(rig.p(".trash/Alpha.md")).mode & 0o222).toBe(0),
  },
  {
    name: "a change of letter case only renames the note",
    given: async () => void (await note("Alpha", "words\n")),
    act: () => fs.renameSync(rig.p("Alpha.md"), rig.p("alpha.md")),
    notes: { alpha: "words\n" },
    files: ["alpha.md"],
  },
  {
    name: "the app renames a note while a program edits its file: both stand",
    given: async () => void (await note("Alpha", "one\n")),
    act: async () => {
      rig.write("Alpha.md", "one\nfrom disk\n");
      const id = String(rig.note("Alpha")?.id);
      await rig.commit([{ name: "note.rename", args: { id, title: "Gamma" } }]);
    },
    notes: { Gamma: "one\nfrom disk\n" },
    files: ["Gamma.md"],
  },
  {
    name: "edits of different lines on both sides merge",
    given: async () => void (await note("Alpha", "a\nb\nc\n")),
    act: async () => {
      rig.write("Alpha.md", "A\nb\nc\n");
      const id = String(rig.note("Alpha")?.id);
      await rig.commit([{ name: "note.edit", args: { id, content: "a\nb\nC\n" } }]);
    },
    notes: { Alpha: "A\nb\nC\n" },
    check: () => {
      expect(rig.read("Alpha.md")).toBe("A\nb\nC\n");
      expect(rig.kept).toEqual([]);
    },
  },
  {
    name: "an overlap: the folder's words win and the app's are kept as a version",
    given: async () => void (await note("Alpha", "a\nb\n")),
    act: async () => {
      rig.write("Alpha.md", "disk\nb\n");
      const id = String(rig.note("Alpha")?.id);
      await rig.commit([{ name: "note.edit", args: { id, content: "app\nb\n" } }]);
    },
    notes: { Alpha: "disk\nb\n" },
    check: () => {
      expect(rig.kept.map((k) => [k.reason, k.versionsOnly, k.words.content])).toEqual([["conflict", true, "app\nb\n"]]);
      expect(rig.read("Alpha.md")).toBe("disk\nb\n");
    },
  },
  {
    name: "front matter the app cannot read is taken whole; outside a library the shelf keeps it as prose",
    act: () => rig.write("Held.md", "---\nkey: [unclosed\n---\nbody\n"),
    check: async () => {
      const n = rig.note("Held");
      const words = "```yaml\n---\nkey: [unclosed\n---\n```\nbody\n";
      expect(await rig.body(String(n?.id))).toBe(words);
      expect(rig.read("Held.md")).toBe(words);
    },
  },
  {
    name: "properties in front matter become the note's",
    act: () => rig.write("Props.md", "---\nstatus: draft\n---\nbody\n"),
    check: async () => {
      const n = rig.note("Props");
      expect(n?.properties).toEqual({ status: "draft" });
      expect(rig.read("Props.md")).toBe("---\nstatus: draft\n---\nbody\n");
    },
  },
  {
    name: "names hidden by a leading dot (a note file, a folder with a note in it) are not the shelf's: nothing is taken in or held",
    act: () => {
      rig.write(".kept.md", "a hidden note\n");
      rig.write(".git/HEAD.md", "ref\n");
    },
    files: [".git/", ".git/HEAD.md", ".kept.md"],
    check: () => {
      expect(rig.live("note")).toEqual([]);
      expect(rig.live("folder")).toEqual([]);
      expect(rig.results[rig.results.length - 1]).toEqual({ status: "idle", held: [], tooLarge: [], leftOut: [] });
    },
  },
  {
    name: "properties edited in a note's front matter: changed, added and removed over what the app shows",
    given: async () => void (await note("Props", "body\n", null, { properties: { status: "draft", owner: "Ann" } })),
    act: () => rig.write("Props.md", "---\npriority: 2\nstatus: done\n---\nbody\n"),
    check: async () => {
      expect(rig.note("Props")?.properties).toEqual({ status: "done", priority: 2 });
      expect(rig.kept).toEqual([]);
    },
  },
  {
    name: "a note in a library is written with the library's column names",
    act: async () => {
      const lib = rig.newId();
      await rig.commit([{ name: "folder.create", args: { id: lib, parentId: null, name: "Tasks", library: JSON.stringify({ properties: { "p-done-01": { type: "checkbox", name: "Done" } } }) } }]);
      await rig.commit([{ name: "note.create", args: { id: rig.newId(), title: "Task", folderId: lib, libraryId: lib, content: "do it\n", properties: { "p-done-01": true } } }]);
    },
    files: ["Tasks/", "Tasks/Task.md"],
    check: () => expect(rig.read("Tasks/Task.md")).toBe("---\ndone: true\n---\ndo it\n"),
  },
  {
    name: "a note file that is not UTF-8 is held, untouched both ways",
    act: () => rig.write("Binary.md", new Uint8Array([0xff, 0xfe, 0x00, 0x41])),
    check: () => {
      expect(rig.note("Binary")).toBeUndefined();
      const last = rig.results[rig.results.length - 1];
      expect(last).toEqual({ status: "idle", held: [{ path: "Binary.md", why: "unreadable" }], tooLarge: [], leftOut: [] });
      expect(fs.readFileSync(rig.p("Binary.md"))).toEqual(Buffer.from([0xff, 0xfe, 0x00, 0x41]));
    },
  },
  {
    name: "a note past the cap is too large, and stays in the folder only",
    act: () => {
      setNoteMaxBytesForTests(10);
      rig.write("Big.md", "x".repeat(50));
    },
    check: () => {
      expect(rig.note("Big")).toBeUndefined();
      expect(rig.results[rig.results.length - 1]).toEqual({ status: "idle", held: [], tooLarge: ["Big.md"], leftOut: [] });
    },
  },
  {
    name: "a folder a program made (node_modules) is left out",
    act: () => rig.write("node_modules/x/index.md", "code\n"),
    check: () => {
      expect(rig.live("note")).toEqual([]);
      expect(rig.results[rig.results.length - 1]).toEqual({ status: "idle", held: [], tooLarge: [], leftOut: ["node_modules"] });
    },
  },
  {
    name: "a read-only shelf: the folder's words are kept and the file goes back to the app's",
    given: async () => void (await note("Alpha", "mine\n")),
    act: () => {
      rig.readOnly = true;
      rig.write("Alpha.md", "theirs\n");
    },
    notes: { Alpha: "mine\n" },
    check: () => {
      expect(rig.read("Alpha.md")).toBe("mine\n");
      expect(rig.kept.map((k) => [k.reason, k.words.content])).toEqual([["read_only", "theirs\n"]]);
    },
  },
  {
    name: "a read-only shelf: a new file's words are kept and the file leaves the folder",
    act: () => {
      rig.readOnly = true;
      rig.write("New.md", "new words\n");
    },
    files: [],
    check: () => expect(rig.kept.map((k) => [k.reason, k.words.content])).toEqual([["read_only", "new words\n"]]),
  },
  {
    name: "an edit of a note deleted for good: the words are kept and the file goes",
    given: async () => void (await note("Alpha", "old\n")),
    act: async () => {
      rig.write("Alpha.md", "written meanwhile\n");
      const id = String(rig.note("Alpha")?.id);
      await rig.commit([{ name: "bulk.trash", args: { items: { notes: [id] } } }]);
      const rev = Number(rig.note("Alpha")?.rev);
      const out = await rig.commit([{ name: "bulk.delete", args: { items: { notes: [id] }, revs: { notes: [rev] } } }]);
      expect(out.refused).toEqual([]);
    },
    files: [],
    check: () => {
      expect(rig.kept.map((k) => [k.reason, k.words.content])).toEqual([["deleted", "written meanwhile\n"]]);
      expect(rig.live("note").filter((n) => n.deleted !== true && n.burying === undefined)).toEqual([]);
    },
  },
  {
    name: "a binary file comes in as a file record and goes back out when the app renames it",
    act: async () => {
      rig.write("photo.jpg", new Uint8Array([1, 2, 3, 4]));
      await idle();
      const f = rig.live("file")[0];
      expect(f?.title).toBe("photo.jpg");
      expect(f?.size).toBe(4);
      await rig.commit([{ name: "file.rename", args: { id: String(f?.id), title: "picture" } }]);
    },
    files: ["picture.jpg"],
    check: () => expect(fs.readFileSync(rig.p("picture.jpg"))).toEqual(Buffer.from([1, 2, 3, 4])),
  },
  {
    name: "a folder renamed and another moved into it on disk",
    given: async () => {
      const work = await folder("Work");
      await note("Plan", "steps\n", work);
      await folder("Old");
    },
    act: () => {
      fs.renameSync(rig.p("Work"), rig.p("Projects"));
      fs.renameSync(rig.p("Old"), rig.p("Projects/Old"));
    },
    files: ["Projects/", "Projects/Old/", "Projects/Plan.md"],
    check: () => {
      const projects = rig.live("folder").find((f) => f.name === "Projects");
      expect(rig.live("folder").find((f) => f.name === "Old")?.parentId).toBe(projects?.id);
      expect(rig.note("Plan")?.folderId).toBe(projects?.id);
    },
  },
  {
    name: "the app renames a folder and moves it: the directory follows, its notes with it",
    given: async () => {
      const work = await folder("Work");
      await note("Plan", "steps\n", work);
      await folder("Box");
    },
    act: async () => {
      const work = String(rig.live("folder").find((f) => f.name === "Work")?.id);
      const box = String(rig.live("folder").find((f) => f.name === "Box")?.id);
      await rig.commit([{ name: "folder.update", args: { id: work, name: "Done", parentId: box } }]);
    },
    files: ["Box/", "Box/Done/", "Box/Done/Plan.md"],
  },
  {
    name: "new bytes written over a file replace the file's bytes",
    act: async () => {
      rig.write("data.bin", new Uint8Array([1, 2, 3]));
      await idle();
      rig.write("data.bin", new Uint8Array([9, 9]));
    },
    files: ["data.bin"],
    check: () => {
      const files = rig.live("file");
      expect(files.map((f) => [f.title, f.size])).toEqual([["data.bin", 2]]);
    },
  },
  {
    name: "app changes reach the folder: rename, move into a folder, trash, edit",
    given: async () => {
      await folder("Box");
      await note("One", "1\n");
      await note("Two", "2\n");
    },
    act: async () => {
      const box = String(rig.live("folder")[0]?.id);
      const one = String(rig.note("One")?.id);
      const two = String(rig.note("Two")?.id);
      await rig.commit([
        { name: "note.rename", args: { id: one, title: "Uno" } },
        { name: "note.move", args: { id: one, folderId: box } },
        { name: "bulk.trash", args: { items: { notes: [two] } } },
      ]);
      await rig.commit([{ name: "note.edit", args: { id: one, content: "uno\n" } }]);
    },
    files: [".trash/", ".trash/Two.md", "Box/", "Box/Uno.md"],
    check: () => expect(rig.read("Box/Uno.md")).toBe("uno\n"),
  },
  {
    name: "two notes whose names clash by letter case: the second gets ' 2'",
    given: async () => {
      await note("Same", "first\n");
    },
    act: async () => {
      rig.write("x.md", "x\n");
      await idle();
      const id = String(rig.note("x")?.id);
      await rig.commit([{ name: "note.rename", args: { id, title: "same" } }]);
    },
    check: () => {
      expect(rig.ls().filter((p) => !p.startsWith(".")).length).toBe(2);
      expect(rig.read("Same.md")).toBe("first\n");
    },
  },
];

describe("a change on one side reaches the other", () => {
  test.each(cases)("$name", async (c) => {
    if (c.given !== undefined) {
      await c.given();
      await idle();
    }
    await c.act();
    const result = await rig.settle();
    expect(result.status).toBe("idle");
    if (c.notes !== undefined) expect(await rig.notes()).toEqual(c.notes);
    if (c.files !== undefined) expect(rig.ls()).toEqual(c.files);
    await c.check?.();
    // Quiet afterwards: a further pass has nothing to do.
    expect((await rig.pass()).status).toBe("idle");
  });
});

describe("the folder itself", () => {
  test("adopting a full folder: files already where the layout puts them are the records' own, never imported twice", async () => {
    await note("Alpha", "same\n");
    await note("Beta", "app words\n");
    rig.write("Alpha.md", "same\n");
    rig.write("Beta.md", "folder words\n");
    await idle();
    expect(rig.live("note")).toHaveLength(2);
    expect(rig.read("Beta.md")).toBe("app words\n");
    expect(rig.kept.map((k) => [k.reason, k.words.content])).toEqual([["conflict", "folder words\n"]]);
  });

  test("a replaced root trashes nothing: the pass is unavailable", async () => {
    await note("Alpha", "words\n");
    await idle();
    fs.rmSync(path.join(rig.root, "Shelf"), { recursive: true });
    fs.mkdirSync(path.join(rig.root, "Shelf"));
    expect(await rig.pass()).toEqual({ status: "unavailable", reason: "replaced" });
    expect(rig.note("Alpha")?.trashed).toBeUndefined();
  });

  test("a missing folder trashes nothing", async () => {
    await note("Alpha", "words\n");
    await idle();
    fs.rmSync(path.join(rig.root, "Shelf"), { recursive: true });
    expect(await rig.pass()).toEqual({ status: "unavailable", reason: "missing" });
    expect(rig.note("Alpha")?.trashed).toBeUndefined();
  });

  test("a shelf whose rows are not listed whole yet: the pass ends busy and touches nothing", async () => {
    const unlisted = await MirrorRig.open({ listed: false });
    try {
      unlisted.write("Early.md", "words\n");
      expect(await unlisted.pass()).toEqual({ status: "busy" });
      expect(unlisted.shell.calls).toEqual([]);
      expect(unlisted.live("note")).toEqual([]);
    } finally {
      unlisted.close();
    }
  });

  test("with the refusal keeper: the app's words an overlap lost stand as a version of the note", async () => {
    const real = await MirrorRig.open({ realKeeper: true });
    try {
      const id = real.newId();
      await real.commit([{ name: "note.create", args: { id, title: "Alpha", folderId: null, content: "a\nb\n" } }]);
      expect((await real.settle()).status).toBe("idle");
      real.write("Alpha.md", "disk\nb\n");
      await real.commit([{ name: "note.edit", args: { id, content: "app\nb\n" } }]);
      expect((await real.settle()).status).toBe("idle");
      expect(await real.body(id)).toBe("disk\nb\n");
      const forks = real.live("fork").filter((f) => f.noteId === id);
      expect(forks.map((f) => f.refusedFor)).toEqual(["conflict"]);
      expect(await real.shelf.engine.text("fork", String(forks[0]?.id), "body")).toBe("app\nb\n");
    } finally {
      real.close();
    }
  });

  test("an aborted pass stops between steps, busy, and the next pass finishes the work", async () => {
    await note("Alpha", "words\n");
    await note("Beta", "more\n");
    const stop = new AbortController();
    const execute = rig.shell.execute.bind(rig.shell);
    rig.shell.execute = async (folder, op) => {
      const answer = await execute(folder, op);
      stop.abort();
      return answer;
    };
    expect(await runMirrorPass(rig.app, "Shelf", rig.shell, stop.signal)).toEqual({ status: "busy" });
    expect(rig.ls()).toHaveLength(1);
    rig.shell.execute = execute;
    await idle();
    expect(rig.ls()).toEqual(["Alpha.md", "Beta.md"]);
  });

  test("words with a held block that a version would drop are kept again with the block fenced into them", async () => {
    const id = await note("Alpha", "a\nb\n");
    await idle();
    rig.readOnly = true;
    rig.keepAnswer = (words) => (words.heldFrontmatter !== undefined ? "would_drop_block" : "version");
    rig.write("Alpha.md", "---\nkey: [unclosed\n---\nnew words\n");
    await rig.settle();
    expect(rig.kept.map((k) => [k.noteId, k.words.heldFrontmatter, k.words.content])).toEqual([
      [id, "---\nkey: [unclosed\n---\n", "new words\n"],
      [id, undefined, "```yaml\n---\nkey: [unclosed\n---\n```\nnew words\n"],
    ]);
    expect(rig.read("Alpha.md")).toBe("a\nb\n");
  });

  test("a busy scan ends the pass busy, and the next one goes on", async () => {
    await note("Alpha", "words\n");
    rig.shell.busyScans = 1;
    expect(await rig.pass()).toEqual({ status: "busy" });
    expect(await rig.settle()).toMatchObject({ status: "idle" });
    expect(rig.read("Alpha.md")).toBe("words\n");
  });

  test("the staging folder at the start of a pass: words moved aside and changed since are kept, bytes go back, temporaries go", async () => {
    const id = await note("Alpha", "words\n");
    await idle();
    const staging = path.join(rig.root, ".staging");
    const digest = "0".repeat(64);
    fs.writeFileSync(path.join(staging, `${rig.shelfId}~${id}~${digest}~90~Alpha.md`), "late words\n");
    fs.writeFileSync(path.join(staging, `${rig.shelfId}~${id}~${digest}~91~Picture.md`), new Uint8Array([0xff, 0x00, 0xfe]));
    fs.writeFileSync(path.join(staging, `tmp~${rig.shelfId}~92`), "half written");
    fs.writeFileSync(path.join(staging, "someone else's"), "theirs");
    await rig.settle();
    expect(rig.kept.map((k) => [k.noteId, k.reason, k.words.content])).toEqual([[id, "conflict", "late words\n"]]);
    expect(rig.staged()).toEqual(["someone else's"]);
    // The bytes are back in the folder, held there as a note file the app cannot read.
    expect(fs.readFileSync(rig.p("Picture.md"))).toEqual(Buffer.from([0xff, 0x00, 0xfe]));
    expect(rig.results[rig.results.length - 1]).toEqual({ status: "idle", held: [{ path: "Picture.md", why: "unreadable" }], tooLarge: [], leftOut: [] });
  });
});
