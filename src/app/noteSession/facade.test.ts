// The editor members of the shelf facade over a real device engine running the notes app, bound
// to the shelf cache: opening a note, typing, saves through the local commit, a change that
// arrives from elsewhere merged in, a new note made by its first save, and the queries.

import "fake-indexeddb/auto";
import { afterEach, describe, expect, test } from "vitest";

import { commitLocalMany, configureLocalCommit } from "../../lib/localCommit";
import { openTestShelf, type TestShelf } from "../../lib/localCommit/shelf.test-support";
import { shelfCacheBridge, shelfCaches } from "../../lib/shelfCache";
import { createShelfApplication, type ShelfApplication } from "../shelf";
import type { NoteSession } from "./session";

const F1 = "0000000000000000000000F001";
const N1 = "0000000000000000000000N001";

let n = 0;
let open: TestShelf | undefined;
afterEach(async () => {
  open?.detach();
  open = undefined;
  configureLocalCommit({});
});

async function fixture(): Promise<{ app: ShelfApplication; shelf: TestShelf; S: string }> {
  const S = "ED" + ++n;
  const shelf = await openTestShelf(S);
  open = shelf;
  const r = await commitLocalMany(
    [
      { name: "folder.create", args: { id: F1, parentId: null, name: "Week" } },
      { name: "note.create", args: { id: N1, folderId: F1, title: "Monday", content: "one\ntwo\n" } },
    ],
    S,
  );
  expect(r.refused).toEqual([]);
  await shelfCacheBridge.settle(S);
  return { app: createShelfApplication(S), shelf, S };
}

async function opened(app: ShelfApplication, noteId: string): Promise<NoteSession> {
  const answer = await app.openEditor({ noteId });
  if (answer.status !== "opened") throw new Error(answer.reason);
  return answer.session;
}

describe("the editor members", () => {
  test("opening a note, typing and flushing saves the words through the local commit", async () => {
    const { app, shelf } = await fixture();
    const session = await opened(app, N1);
    expect(session.getSnapshot()).toMatchObject({ recordStatus: "stored", draft: { title: "Monday", content: "one\ntwo\n" } });
    expect(await opened(app, N1)).toBe(session);
    session.markBodyEdited(() => "one\ntwo\nthree\n");
    session.replaceDraft({ title: "Tuesday", content: "one\ntwo\nthree\n", properties: { mood: "good" } });
    expect(await session.flush()).toEqual({ status: "updated" });
    expect(await shelf.engine.text("note", N1, "body")).toBe("one\ntwo\nthree\n");
    expect(shelfCaches.row("note", N1, shelf.shelfId)).toMatchObject({ title: "Tuesday", properties: { mood: "good" } });
    // A second save of the same sitting joins its change.
    session.markBodyEdited(() => "one\ntwo\nthree\nfour\n");
    await session.flush();
    expect(shelf.engine.pending().filter((p) => p.text !== undefined)).toHaveLength(1);
    await session.close("save");
  });

  test("a change written elsewhere while the note is open merges with unsaved words", async () => {
    const { app, shelf, S } = await fixture();
    const session = await opened(app, N1);
    session.markBodyEdited(() => "one\ntwo\nmine\n");
    // Another writer (here a direct commit) changes the first line and the title.
    const other = await commitLocalMany([{ name: "note.edit", args: { id: N1, content: "ONE\ntwo\n", title: "Theirs" } }], S);
    expect(other.refused).toEqual([]);
    await shelfCacheBridge.settle(S);
    await session.refresh();
    expect(session.getSnapshot().draft).toMatchObject({ title: "Theirs", content: "ONE\ntwo\nmine\n" });
    await session.flush();
    expect(await shelf.engine.text("note", N1, "body")).toBe("ONE\ntwo\nmine\n");
    await session.close("save");
  });

  test("a save over words that moved without the session hearing merges and saves again", async () => {
    const { app, shelf, S } = await fixture();
    const session = await opened(app, N1);
    session.markBodyEdited(() => "one\ntwo\nmine\n");
    await commitLocalMany([{ name: "note.edit", args: { id: N1, content: "zero\none\ntwo\n" } }], S);
    expect(await session.flush()).toEqual({ status: "updated" });
    expect(await shelf.engine.text("note", N1, "body")).toBe("zero\none\ntwo\nmine\n");
    await session.close("save");
  });

  test("a new note is made by its first save, in its folder", async () => {
    const { app, shelf, S } = await fixture();
    const begun = await app.beginEditor({ folderId: F1 });
    if (begun.status !== "opened") throw new Error(begun.reason);
    const session = begun.session;
    expect(shelfCaches.row("note", session.noteId, S)).toBeNull();
    session.replaceDraft({ title: "Fresh", content: "# Heading\n", properties: {} });
    await session.flush();
    expect(shelfCaches.row("note", session.noteId, S)).toMatchObject({ title: "Fresh", folderId: F1 });
    expect(await shelf.engine.text("note", session.noteId, "body")).toBe("# Heading\n");
    expect(session.getSnapshot().recordStatus).toBe("stored");
    await session.close("save");
  });

  test.each([
    [{ folderId: "0000000000000000000000F404" }, "missing"],
    [{ folderId: 3 }, "bad_args"],
    [{ folderId: null, templateId: "x" }, "template_unavailable"],
  ])("beginEditor %j is rejected %s", async (args, reason) => {
    const { app } = await fixture();
    expect(await app.beginEditor(args)).toEqual({ status: "rejected", reason });
  });

  test.each([
    [{}, "bad_args"],
    [{ noteId: "0000000000000000000000N404" }, "missing"],
  ])("openEditor %j is rejected %s", async (args, reason) => {
    const { app } = await fixture();
    expect(await app.openEditor(args)).toEqual({ status: "rejected", reason });
  });

  test("workspace.saveOpenNote saves every open session of the shelf", async () => {
    const { app, shelf } = await fixture();
    const session = await opened(app, N1);
    session.markBodyEdited(() => "saved by the close handshake\n");
    expect(await app.execute("workspace.saveOpenNote", {})).toMatchObject({ status: "no-op", reason: "saved" });
    expect(await shelf.engine.text("note", N1, "body")).toBe("saved by the close handshake\n");
    await session.close("save");
  });

  test("notes.editor answers the header model, known names and what may be edited", async () => {
    const { app } = await fixture();
    const note = app.query("notes.editor", { noteId: N1, proto: false, protoLibraryId: null, versionAt: null, mode: {}, zone: "UTC" });
    expect(note).toMatchObject({
      status: "available",
      context: { noteId: N1, title: "Monday", folderId: F1, path: "/Shelf/Week" },
      library: null,
      knownNames: [],
      notices: { forks: [], forkText: null },
      can: { editBody: true, editTitle: true, editFields: true },
      header: { face: "note", pill: { bookmark: true, draft: false } },
    });
    expect(app.query("notes.editor", { noteId: N1, mode: { preview: true }, zone: "UTC" })).toMatchObject({ can: { editBody: false } });
    expect(app.query("notes.editor", { noteId: N1, mode: {}, zone: "Not/AZone" })).toMatchObject({ status: "rejected", reason: "bad_args" });
    expect(app.query("notes.editorMeasure", { text: "two words" })).toMatchObject({ status: "available", words: 2, chars: 9, minutes: 1 });
  });
});
