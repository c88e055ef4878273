import { describe, expect, it } from "vitest";
import { hashText } from "../hash";
import { RequestError } from "../engine/model";
import { HELD_FRONTMATTER_MAX_BYTES } from "../codec/held";
import { folderRow, mutation, noteRow, NotesShelf, save } from "./notesShelf.test-support";

async function shelfWith(...notes: Parameters<typeof noteRow>[0][]): Promise<NotesShelf> {
  const shelf = new NotesShelf();
  await shelf.put(...notes.map(noteRow));
  return shelf;
}

describe("$text", () => {
  it("a save on the current rev lands mine as it is, with no merged annotation", async () => {
    const shelf = await shelfWith({ id: "n1", title: "A", body: "one\n" });
    const rev = shelf.rev("note", "n1");
    const { entries } = await shelf.door([save("n1", { rev, words: "one\n" }, { whole: "one\ntwo\n" })]);
    expect(entries[0]?.refused).toBeUndefined();
    expect(entries[0]?.annotations).toBeUndefined();
    expect(shelf.body("n1")).toBe("one\ntwo\n");
    expect(shelf.values("note", "n1")["wordCount"]).toBe(2);
  });

  it("two devices editing different paragraphs of one version both land; the second is annotated merged", async () => {
    const words = "alpha\n\nbeta\n\ngamma\n";
    const shelf = await shelfWith({ id: "n1", body: words });
    const rev = shelf.rev("note", "n1");
    await shelf.door([save("n1", { rev, words }, { whole: "ALPHA\n\nbeta\n\ngamma\n" })]);
    const { entries } = await shelf.door([save("n1", { rev, words }, { edits: [[13, "gamma", "GAMMA"]] })]);
    expect(shelf.body("n1")).toBe("ALPHA\n\nbeta\n\nGAMMA\n");
    expect(entries[0]?.annotations?.["merged"]).toEqual({ base: rev, against: rev + 1 });
    expect(entries[0]?.annotations?.["conflict"]).toBeUndefined();
  });

  it("two saves of one line land the merge's answer with a conflict", async () => {
    const shelf = await shelfWith({ id: "n1", body: "same line\n" });
    const rev = shelf.rev("note", "n1");
    await shelf.door([save("n1", { rev, words: "same line\n" }, { whole: "their line\n" })]);
    const { entries } = await shelf.door([save("n1", { rev, words: "same line\n" }, { whole: "my line\n" })]);
    expect(entries[0]?.annotations?.["conflict"]).toEqual({ against: rev + 1, id: "n1" });
    expect(shelf.body("n1")).toContain("my line");
  });

  it("a stale lost save whose base is gone lands the device's words whole, merged and fought", async () => {
    const shelf = await shelfWith({ id: "n1", body: "v1\n" });
    await shelf.door([save("n1", { rev: shelf.rev("note", "n1"), words: "v1\n" }, { whole: "v2\n" })]);
    const lost = mutation("$text", { kind: "note", field: "body", id: "n1", baseRev: 1, lost: true, change: { base: { rev: 1, hash: hashText("gone") }, whole: "mine\n" } });
    const { entries } = await shelf.door([lost]);
    expect(entries[0]?.refused).toBeUndefined();
    expect(shelf.body("n1")).toBe("mine\n");
    expect(entries[0]?.annotations?.["merged"]).toBeDefined();
    expect(entries[0]?.annotations?.["conflict"]).toMatchObject({ id: "n1" });
  });

  it("a save that moves the note into a trashed folder lands the words and leaves the note where it is", async () => {
    const shelf = new NotesShelf();
    await shelf.put(folderRow("T", { trashed: true }), noteRow({ id: "n1", body: "x" }));
    const rev = shelf.rev("note", "n1");
    await shelf.door([save("n1", { rev, words: "x" }, { whole: "y" }, { folderId: "T" })]);
    expect(shelf.body("n1")).toBe("y");
    expect(shelf.values("note", "n1")["folderId"]).toBeNull();
  });

  it("a save inside a trashed folder stamps that folder with the change's id", async () => {
    const shelf = new NotesShelf();
    await shelf.put(folderRow("T", { trashed: true }), folderRow("S", { parentId: "T" }), noteRow({ id: "n1", body: "x", folderId: "S" }));
    const m = save("n1", { rev: shelf.rev("note", "n1"), words: "x" }, { whole: "y" });
    await shelf.door([m]);
    expect(shelf.values("folder", "T")["trashStamp"]).toBe(m.id);
    expect(shelf.values("folder", "S")["trashStamp"]).toBeUndefined();
  });

  it("held front matter outside a library becomes a fenced block before the words", async () => {
    const shelf = await shelfWith({ id: "n1", body: "words\n" });
    const rev = shelf.rev("note", "n1");
    await shelf.door([save("n1", { rev, words: "words\n" }, { whole: "words!\n" }, { heldFrontmatter: "---\na: 1\n---\n" })]);
    expect(shelf.body("n1")).toBe("```yaml\n---\na: 1\n---\n```\nwords!\n");
    expect(shelf.values("note", "n1")["heldFrontmatter"]).toBeUndefined();
  });

  it("properties ride on the save; a title race is fought on the title", async () => {
    const shelf = await shelfWith({ id: "n1", title: "Start", body: "b" });
    const rev = shelf.rev("note", "n1");
    await shelf.door([save("n1", { rev, words: "b" }, { whole: "b" }, { title: "Theirs" })]);
    const { entries } = await shelf.door([save("n1", { rev, words: "b" }, { whole: "b2" }, { title: "Mine", sets: { status: "done" } })]);
    expect(shelf.values("note", "n1")["title"]).toBe("Mine");
    expect(shelf.values("note", "n1")["properties"]).toEqual({ status: "done" });
    const touch = entries[0]?.touched.find((t) => t.id === "n1");
    expect(touch?.fought).toMatchObject({ title: "Theirs" });
  });

  interface RefusalCase {
    name: string;
    args: (rev: number) => Record<string, unknown>;
    refused?: string;
    error?: string;
  }
  const base = (rev: number, words = "b"): Record<string, unknown> => ({ kind: "note", field: "body", id: "n1", baseRev: rev, change: { base: { rev, hash: hashText(words) }, whole: "c" } });
  const cases: RefusalCase[] = [
    { name: "another field", args: (rev) => ({ ...base(rev), field: "title" }), refused: "bad_args" },
    { name: "another kind", args: (rev) => ({ ...base(rev), kind: "folder" }), refused: "bad_args" },
    { name: "an id never made", args: (rev) => ({ ...base(rev), id: "ghost" }), refused: "bad_args" },
    { name: "properties in place of sets", args: (rev) => ({ ...base(rev), properties: { a: 1 } }), refused: "bad_args" },
    { name: "a base without a hash", args: (rev) => ({ ...base(rev), change: { base: { rev }, whole: "c" } }), refused: "bad_args" },
    { name: "a change without words", args: (rev) => ({ ...base(rev), change: { base: { rev, hash: hashText("b") } } }), refused: "bad_args" },
    { name: "a negative baseRev", args: (rev) => ({ ...base(rev), baseRev: -1 }), refused: "bad_args" },
    { name: "held front matter with a carriage return", args: (rev) => ({ ...base(rev), heldFrontmatter: "---\r\na: 1\r\n---\r\n" }), refused: "bad_args" },
    {
      name: "held front matter of 16,385 bytes",
      args: (rev) => ({ ...base(rev), heldFrontmatter: "---\na: " + "x".repeat(HELD_FRONTMATTER_MAX_BYTES - 12 + 1) + "\n---\n" }),
      refused: "properties_too_large",
    },
    { name: "a sent base that does not hash", args: (rev) => ({ ...base(rev), change: { base: { text: "b", hash: hashText("z") }, whole: "c" } }), error: "400 base_hash" },
    { name: "edits that do not apply", args: (rev) => ({ ...base(rev), change: { base: { rev, hash: hashText("b") }, edits: [[5, "zz", ""]] } }), error: "400 edits" },
    { name: "a base rev the log never had", args: (rev) => base(rev + 5), error: "409 needs_base" },
  ];
  for (const c of cases) {
    it(c.refused !== undefined ? `${c.refused}: ${c.name}` : `${c.error}: ${c.name}`, async () => {
      const shelf = await shelfWith({ id: "n1", body: "b" });
      const run = shelf.door([mutation("$text", c.args(shelf.rev("note", "n1")))]);
      if (c.error !== undefined) {
        await expect(run).rejects.toBeInstanceOf(RequestError);
        await expect(run).rejects.toThrow(c.error);
      } else {
        const { entries } = await run;
        expect(entries[0]?.refused).toBe(c.refused);
      }
    });
  }

  it("deleted: a save of a note deleted for good", async () => {
    const shelf = await shelfWith({ id: "n1", body: "b", extra: { deleted: true } });
    const { entries } = await shelf.door([save("n1", { rev: shelf.rev("note", "n1"), words: "" }, { whole: "c" })]);
    expect(entries[0]?.refused).toBe("deleted");
  });
});

describe("$text reads", () => {
  it("a save eight folders deep, moving one folder up, reads each folder once", async () => {
    const shelf = new NotesShelf();
    const folders = Array.from({ length: 8 }, (_, i) => folderRow("F" + i, { parentId: i === 0 ? null : "F" + (i - 1) }));
    await shelf.put(...folders, noteRow({ id: "n1", body: "x", folderId: "F7" }));
    const reads = new Map<string, number>();
    const row = shelf.source.row.bind(shelf.source);
    shelf.source.row = (kind, id) => {
      if (kind === "folder") reads.set(id, (reads.get(id) ?? 0) + 1);
      return row(kind, id);
    };
    const { entries } = await shelf.door([save("n1", { rev: shelf.rev("note", "n1"), words: "x" }, { whole: "y" }, { folderId: "F6" })]);
    expect(entries[0]?.refused).toBeUndefined();
    expect(reads.size).toBe(8);
    expect(Object.fromEntries(reads)).toEqual(Object.fromEntries(folders.map((f) => [f.id, 1])));
  });
});
