// Refused changes keep their words, end to end through the double running the notes app: device
// A is the page's own modules; device B is a second engine on the same shelf. Each case makes the
// door refuse one of A's changes and checks where A's words end: byte for byte in a refused
// version of the note, or a Rescued entry read back as a file.

import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { readNoteFile } from "../../shared/src/codec/noteFile";
import { histories } from "../../src/lib/history";
import { commitLocal, commitLocalMany } from "../../src/lib/localCommit";
import { refusedWritingOf } from "../../src/lib/refusals";
import { shelfCacheBridge, shelfCaches } from "../../src/lib/shelfCache";
import { bDoes, bodyOf, deleteNoteForGood, entryOf, freshKeeper, id, landedOnce, open, refuse, shelfRecord, startWords, stopWords, syncA } from "./refusedWords.test-support";
import type { ServiceDouble } from "./serviceDouble";

let double: ServiceDouble;
beforeAll(async () => {
  double = await startWords("0WRDS");
});
afterAll(stopWords);
beforeEach(() => void freshKeeper());

describe("refused at the door, the words are kept", () => {
  test('"deleted": B deletes the note for good while A\'s edit waits; the words land in Rescued titled from the epitaph', async () => {
    const both = await open();
    const N = id("N", 1);
    expect((await commitLocal("note.create", { id: N, title: "Plan", content: "first\n", folderId: null }, { shelfId: both.shelf })).kind).toBe("applied");
    await syncA(both);
    const typed = "first\nA's words typed offline \u{1F600}\n";
    expect((await commitLocal("note.edit", { id: N, content: typed }, { shelfId: both.shelf })).kind).toBe("applied");
    await deleteNoteForGood(both, N);
    await syncA(both);
    const entry = await entryOf(both.shelf, N);
    expect(entry).toMatchObject({ reason: "deleted", title: "Plan", shelfName: "Work", kind: "note" });
    expect(bodyOf(entry)).toBe(typed);
    expect(both.a.refused()).toEqual([]);
    landedOnce(both.shelf);
    both.detach();
  });

  test('"no_access": A made a reader keeps its edit in Rescued', async () => {
    const both = await open();
    const N = id("N", 2);
    await commitLocal("note.create", { id: N, title: "Shared", content: "x\n", folderId: null }, { shelfId: both.shelf });
    await syncA(both);
    await commitLocal("note.edit", { id: N, content: "x\nmine\n" }, { shelfId: both.shelf });
    double.ctl.setMember({ shelf: both.shelf, uid: "u1", role: "reader" });
    const revisited = vi.spyOn(histories, "refused");
    await syncA(both);
    expect(revisited).toHaveBeenCalledWith(both.shelf, [{ id: expect.any(String), reason: expect.stringMatching(/^(no_grant|read_only)/) }]);
    revisited.mockRestore();
    double.ctl.setMember({ shelf: both.shelf, uid: "u1", role: "owner" });
    const entry = await entryOf(both.shelf, N);
    expect(entry?.reason).toBe("no_access");
    expect(bodyOf(entry)).toBe("x\nmine\n");
    expect(both.a.refused()).toEqual([]);
    both.detach();
  });

  test('"not_made": a note the door will not create is rescued whole', async () => {
    const both = await open();
    const N = id("N", 3);
    refuse("note.create", "nope");
    await commitLocal("note.create", { id: N, title: "Never", content: "born words\n", folderId: null, properties: { topic: "kept text" } }, { shelfId: both.shelf });
    await syncA(both);
    const entry = await entryOf(both.shelf, N);
    expect(entry?.reason).toBe("not_made");
    const read = readNoteFile(entry?.markdown ?? "");
    expect(read).toMatchObject({ kind: "document", body: "born words\n", properties: { topic: "kept text" } });
    expect(both.a.refused()).toEqual([]);
    both.detach();
  });

  test('"not_made" after more words were typed: the rescued note holds the last of them', async () => {
    const both = await open();
    const N = id("N", 40);
    refuse("note.create", "nope");
    await commitLocal("note.create", { id: N, title: "Lost plan", content: "Words that must not be l", folderId: null }, { shelfId: both.shelf });
    await commitLocal("note.edit", { id: N, content: "Words that must not be lost.\n" }, { shelfId: both.shelf });
    await syncA(both);
    const entry = await entryOf(both.shelf, N);
    expect(entry?.reason).toBe("not_made");
    expect(bodyOf(entry)).toBe("Words that must not be lost.\n");
    expect(both.a.refused()).toEqual([]);
    both.detach();
  });

  test('"not_made" twice with the same words: the title typed the second time is kept', async () => {
    const both = await open();
    const N = id("N", 41);
    refuse("note.create", "nope");
    await commitLocal("note.create", { id: N, title: "", content: "plain words\n", folderId: null }, { shelfId: both.shelf });
    await syncA(both);
    expect((await entryOf(both.shelf, N))?.title).toBe("");
    await commitLocal("note.create", { id: N, title: "Groceries", content: "plain words\n", folderId: null }, { shelfId: both.shelf });
    await syncA(both);
    const entry = await entryOf(both.shelf, N);
    expect(entry?.title).toBe("Groceries");
    expect(bodyOf(entry)).toBe("plain words\n");
    expect(both.a.refused()).toEqual([]);
    both.detach();
  });

  test('"not_taken": words the note refused become a refused version, and the editor sees them kept', async () => {
    const both = await open();
    const N = id("N", 4);
    await commitLocal("note.create", { id: N, title: "Taken", content: "v1\n", folderId: null }, { shelfId: both.shelf });
    await syncA(both);
    refuse("$text", "nope");
    await commitLocal("note.edit", { id: N, content: "v1\nrefused words\n" }, { shelfId: both.shelf });
    await both.a.push();
    await both.a.pull();
    await shelfCacheBridge.refresh(both.shelf);
    await shelfCacheBridge.settle(both.shelf);
    await syncA(both);
    const forks = shelfCaches.forksOf(N, both.shelf).filter((f) => f["refused"] === true);
    expect(forks.length).toBe(1);
    const fork = forks[0] as Record<string, unknown> & { id: string };
    expect(await both.a.text("fork", fork.id, "body")).toBe("v1\nrefused words\n");
    expect(fork["refusedFor"]).toBe("nope");
    expect(await entryOf(both.shelf, N)).toBeUndefined();
    expect(both.a.refused()).toEqual([]);
    const writing = refusedWritingOf(both.shelf, N);
    expect(writing.settling).toEqual([]);
    expect(writing.kept).toEqual([fork["refusedChange"]]);
    landedOnce(both.shelf);
    both.detach();
  });

  test('"not_taken" in Rescued: the version refused too, the words go to Rescued', async () => {
    const both = await open();
    const N = id("N", 5);
    await commitLocal("note.create", { id: N, title: "Stubborn", content: "v1\n", folderId: null }, { shelfId: both.shelf });
    await syncA(both);
    refuse("$text", "nope");
    refuse("note.keepWords", "nope");
    await commitLocal("note.edit", { id: N, content: "v1\nstill mine\n" }, { shelfId: both.shelf });
    for (let i = 0; i < 3; i++) await syncA(both);
    const entry = await entryOf(both.shelf, N);
    expect(entry?.reason).toBe("not_taken");
    expect(bodyOf(entry)).toBe("v1\nstill mine\n");
    expect(both.a.refused()).toEqual([]);
    landedOnce(both.shelf);
    both.detach();
  });

  test('"folder_deleted": A makes a note in a folder B deletes for good', async () => {
    const both = await open();
    const F = id("F", 1);
    const N = id("N", 6);
    await bDoes(both, "folder.create", { id: F, name: "Projects", parentId: null });
    await syncA(both);
    await commitLocal("note.create", { id: N, title: "Inside", content: "in the folder\n", folderId: F }, { shelfId: both.shelf });
    await bDoes(both, "bulk.trash", { folders: [F] });
    await both.b.pull();
    await bDoes(both, "bulk.delete", { folders: [F], rootRev: shelfRecord(both.b, "folder", F).rev });
    await syncA(both);
    const entry = await entryOf(both.shelf, N);
    expect(entry).toMatchObject({ reason: "folder_deleted", title: "Inside" });
    expect(bodyOf(entry)).toBe("in the folder\n");
    expect(both.a.refused()).toEqual([]);
    both.detach();
  });

  test('a whole group refused "too_large" is remade once, then rescued', async () => {
    const both = await open();
    const [N1, N2] = [id("G", 1), id("G", 2)];
    refuse("note.create", "too_large");
    const out = await commitLocalMany(
      [
        { name: "note.create", args: { id: N1, title: "One", content: "first of two\n", folderId: null } },
        { name: "note.create", args: { id: N2, title: "Two", content: "second of two\n", folderId: null } },
      ],
      both.shelf,
      { atomic: true },
    );
    expect(out.applied.length).toBe(2);
    for (let i = 0; i < 3; i++) await syncA(both);
    const log = double.ctl.log({ shelf: both.shelf }).entries.filter((e) => e.mutation.name === "note.create");
    // The first sending and the one remake, both refused.
    expect(log.length).toBe(4);
    expect(bodyOf(await entryOf(both.shelf, N1))).toBe("first of two\n");
    expect(bodyOf(await entryOf(both.shelf, N2))).toBe("second of two\n");
    expect(both.a.refused()).toEqual([]);
    landedOnce(both.shelf);
    both.detach();
  });

  test("a folder made inside a folder B deletes for good: the note and action made in it are rescued, the folder let go", async () => {
    const both = await open();
    const [F, S] = [id("F", 2), id("F", 3)];
    const [N, X] = [id("N", 8), id("A", 1)];
    await bDoes(both, "folder.create", { id: F, name: "Outer", parentId: null });
    await syncA(both);
    await commitLocal("folder.create", { id: S, name: "Inner", parentId: F }, { shelfId: both.shelf });
    await commitLocal("note.create", { id: N, title: "Deep", content: "deep words\n", folderId: S }, { shelfId: both.shelf });
    const action = await commitLocal("action.create", { id: X, name: "Tidy ```", folderId: S, rank: 2 }, { shelfId: both.shelf });
    expect(action.kind).toBe("applied");
    await bDoes(both, "bulk.trash", { folders: [F] });
    await both.b.pull();
    await bDoes(both, "bulk.delete", { folders: [F], rootRev: shelfRecord(both.b, "folder", F).rev });
    await syncA(both);
    const note = await entryOf(both.shelf, N);
    expect(note).toMatchObject({ reason: "folder_deleted", title: "Deep", folderPath: "Outer / Inner" });
    expect(bodyOf(note)).toBe("deep words\n");
    const rescuedAction = await entryOf(both.shelf, X);
    expect(rescuedAction).toMatchObject({ reason: "folder_deleted", title: "Tidy ```", kind: "note" });
    expect(rescuedAction?.markdown?.startsWith("````json\n{\n  \"format\": 1,\n  \"name\": \"Tidy ```\",\n  \"rank\": 2,")).toBe(true);
    expect(both.a.refused()).toEqual([]);
    both.detach();
  });

  test("a note an action made, refused, is remade once with the words typed into it since", async () => {
    const both = await open();
    const N = id("N", 10);
    refuse("note.create", "nope");
    const made = await commitLocalMany([{ name: "note.create", args: { id: N, title: "From a run", content: "made by the action\n", folderId: null }, cause: { action: "0000000000000000000000A009", step: 0 } }], both.shelf);
    expect(made.applied.length).toBe(1);
    await commitLocal("note.edit", { id: N, content: "made by the action\nand typed after\n" }, { shelfId: both.shelf });
    await syncA(both);
    double.ctl.clearFaults();
    await syncA(both);
    expect(await both.a.text("note", N, "body")).toBe("made by the action\nand typed after\n");
    const remade = double.ctl.log({ shelf: both.shelf }).entries.filter((e) => e.mutation.name === "note.create" && e.refused === undefined);
    expect(remade.length).toBe(1);
    expect(await entryOf(both.shelf, N)).toBeUndefined();
    expect(both.a.refused()).toEqual([]);
    both.detach();
  });

  test("a property type registration refused is registered again from a live note that carries the name", async () => {
    const both = await open();
    const N = id("N", 9);
    refuse("settings.propertyTypes", "nope");
    await commitLocal("note.create", { id: N, title: "Typed", content: "x\n", folderId: null, properties: { mood: "calm" } }, { shelfId: both.shelf });
    await syncA(both);
    double.ctl.clearFaults();
    await syncA(both);
    await syncA(both);
    expect(Object.keys((shelfCaches.row("settings", "shelf", both.shelf)?.["propertyTypes"] ?? {}) as object)).toContain("mood");
    expect(both.a.refused()).toEqual([]);
    both.detach();
  });

  test("an empty new note refused for a deleted folder leaves nothing", async () => {
    const both = await open();
    const N = id("N", 7);
    refuse("note.create", "deleted");
    await commitLocal("note.create", { id: N, title: "", content: "", folderId: null }, { shelfId: both.shelf });
    await syncA(both);
    expect(await entryOf(both.shelf, N)).toBeUndefined();
    expect(both.a.refused()).toEqual([]);
    both.detach();
  });
});
