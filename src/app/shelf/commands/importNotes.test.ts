// `notes.import` over a real device engine running the notes app: the file checks and their
// reasons, links between the files and to the shelf's notes coming back as ids, unique titles,
// the placement check, front matter, and the arrival step that takes the notes back.

import { afterEach, describe, expect, test } from "vitest";
import { MemoryDevice } from "../../../../shared/src/engine/disk/memory";
import { histories } from "../../../lib/history";
import { commitLocalMany, configureLocalCommit } from "../../../lib/localCommit";
import { openTestShelf, type TestShelf } from "../../../lib/localCommit/shelf.test-support";
import { shelfCacheBridge, shelfCaches } from "../../../lib/shelfCache";
import { createShelfApplication, type ShelfApplication } from "../index";
import { setNoteMaxBytesForTests } from "../../../../shared/src/noteSize";
import type { LeaderStatus } from "../../../lib/engine/leader/status";
import { addSyncSource } from "../sync/sources";
import { IMPORT_FILE_MAX, noRoomForNotes, readImportFile, uniqueTitle } from "./importNotes";

const F1 = "0000000000000000000000F001";
const F2 = "0000000000000000000000F002";
const N1 = "0000000000000000000000N001";

let n = 0;
let open: TestShelf | undefined;
afterEach(() => {
  open?.detach();
  open = undefined;
  configureLocalCommit({});
});

async function fixture(): Promise<{ app: ShelfApplication; S: string }> {
  const S = "IM" + ++n;
  open = await openTestShelf(S, { device: new MemoryDevice() });
  const r = await commitLocalMany(
    [
      { name: "folder.create", args: { id: F1, parentId: null, name: "Plans" } },
      { name: "folder.create", args: { id: F2, parentId: null, name: "Old" } },
      { name: "note.create", args: { id: N1, folderId: F1, title: "Plan", content: "taken title" } },
    ],
    S,
  );
  expect(r.refused).toEqual([]);
  await shelfCacheBridge.settle(S);
  return { app: createShelfApplication(S), S };
}

const notesIn = (S: string, folderId: string | null) =>
  shelfCaches
    .live("note", S)
    .filter((r) => (r.folderId ?? null) === folderId)
    .map((r) => r.title as string)
    .sort();

describe("the file checks", () => {
  test.each([
    { name: "a.MD", source: "words", ok: true },
    { name: "notes.txt", source: "words", ok: true },
    { name: "", source: "words", ok: true },
    { name: "picture.png", source: "x", reason: "bad_extension" },
    { name: "big.md", source: "x", size: IMPORT_FILE_MAX + 1, reason: "file_too_large" },
    { name: "exact.md", source: "x", size: IMPORT_FILE_MAX, ok: true },
    { name: "bytes.md", source: new Blob([new Uint8Array([0xff, 0xfe, 0x00, 0x41])]), reason: "not_text" },
    { name: "nul.md", source: "a\u0000b", reason: "not_text" },
  ])("$name", async ({ name, source, size, ok, reason }) => {
    const out = await readImportFile({ name, source, ...(size === undefined ? {} : { size }) }, 3);
    if (ok === true) expect(out.ok).toBe(true);
    else expect(out).toMatchObject({ ok: false, refusal: { subjectId: "3", reason } });
  });

  test("a missing name reads untitled.txt, a .txt file keeps its kind", async () => {
    const out = await readImportFile({ source: "hello" }, 0);
    expect(out).toMatchObject({ ok: true, file: { name: "untitled.txt", title: "untitled", txt: true } });
  });

  test("unique titles count case-free and go on past 2", () => {
    const taken = new Set(["plan", "plan 2"]);
    expect(uniqueTitle("Plan", taken)).toBe("Plan 3");
    expect(uniqueTitle("PLAN", taken)).toBe("PLAN 4");
    expect(uniqueTitle("Other", taken)).toBe("Other");
  });
});

describe("notes.import", () => {
  test("files become notes with unique titles; links by path come back as ids; one arrival step takes them back", async () => {
    const { app, S } = await fixture();
    const files = [
      { name: "Plan.md", size: 30, source: "---\ntopic: trips\n---\nsee [[Plans/Plan]] and [[Notes]]\n" },
      { name: "Notes.txt", size: 5, source: "plain" },
      { name: "photo.png", size: 1, source: "x" },
    ];
    const out = await app.execute("notes.import", { folderId: F1, files });
    await shelfCacheBridge.settle(S);
    expect(out.status).toBe("partially-accepted");
    expect((out as { refusals: unknown[] }).refusals).toEqual([{ subjectId: "2", reason: "bad_extension", detail: { name: "photo.png" } }]);
    expect(notesIn(S, F1)).toEqual(["Notes", "Plan", "Plan 2"]);
    const made = shelfCaches.live("note", S).find((r) => r.title === "Plan 2");
    const notes = shelfCaches.live("note", S).find((r) => r.title === "Notes");
    expect(made?.properties).toEqual({ topic: "trips" });
    expect(notes?.fileExt).toBe("txt");
    // "Plans/Plan" names the shelf's note, "Notes" the file of the same import.
    expect(await open?.engine.text("note", made?.id as string, "body")).toBe("see [[" + N1 + "]] and [[" + (notes?.id as string) + "]]\n");
    // The arrival is one step of the shelf's history.
    expect(histories.top(S, histories.placeOf(S), "undo")?.label).toBe("Import 2 notes");
  });

  test("a file its links grow past the size limit is refused too_large, and the rest read again until the set no longer shrinks", async () => {
    const { app, S } = await fixture();
    setNoteMaxBytesForTests(200);
    try {
      const near = (tail: string) => "w".repeat(200 - tail.length - 1) + tail;
      const files = [
        // Two files named "Twin": a link to "Twin" names neither.
        { name: "Twin.md", source: "first twin" },
        { name: "Twin.md", source: near("[[Big]]") },
        { name: "Big.md", source: near("[[Twin]]") },
        { name: "Small.md", source: "to [[Big]] and [[Twin]]" },
      ];
      const out = await app.execute("notes.import", { folderId: F2, files });
      await shelfCacheBridge.settle(S);
      // The second twin grows once "Big" is its id; with it gone "Twin" names one file, so Big
      // grows past the limit too; Small fits, its link to Big left as a path.
      expect(out).toMatchObject({
        status: "partially-accepted",
        refusals: [
          { subjectId: "1", reason: "too_large", detail: { name: "Twin.md" } },
          { subjectId: "2", reason: "too_large", detail: { name: "Big.md" } },
        ],
      });
      expect(notesIn(S, F2)).toEqual(["Small", "Twin"]);
      const twin = shelfCaches.live("note", S).find((r) => r.title === "Twin");
      const small = shelfCaches.live("note", S).find((r) => r.title === "Small");
      expect(await open?.engine.text("note", small?.id as string, "body")).toBe("to [[Big]] and [[" + (twin?.id as string) + "]]");
      // Nothing fits: no mutation, every refusal.
      const none = await app.execute("notes.import", { folderId: F2, files: [files[1], files[2]] });
      expect(none).toMatchObject({ status: "partially-accepted", mutationIds: [] });
    } finally {
      setNoteMaxBytesForTests(undefined);
    }
  });

  test.each([
    { name: "not full", full: null, room: true },
    { name: "full, what it said leaves room", full: { used: 90, limit: 100 }, room: true },
    { name: "full, no room for these words", full: { used: 95, limit: 100 }, room: false },
    { name: "full, nothing said of the numbers", full: { used: null, limit: null }, room: false },
  ])("the room check: $name", ({ full, room }) => {
    const files = [{ index: 0, name: "a.md", title: "a", txt: false, body: "héllo", held: "x: 1" }];
    const out = noRoomForNotes(full, files);
    if (room) expect(out).toBeUndefined();
    else expect(out).toEqual({ status: "rejected", reason: "storage_full", refusals: [{ subjectId: "notes", reason: "storage_full", detail: { need: 10, ...(full?.limit == null ? {} : { limit: 100, used: 95 }) } }] });
  });

  test("a shelf whose account storage the service said is full takes no import", async () => {
    const { app, S } = await fixture();
    const full: LeaderStatus = { owed: 1, refused: 0, offline: false, retrying: false, held: false, storageFull: { used: 100, limit: 100 } };
    const stop = addSyncSource({ statuses: () => new Map([[S, full]]), subscribe: () => () => undefined, holds: (id) => id === S, syncNow: async () => undefined });
    try {
      expect(await app.execute("notes.import", { folderId: F2, files: [{ name: "a.md", source: "words" }] })).toMatchObject({ status: "rejected", reason: "storage_full", refusals: [{ subjectId: "notes" }] });
      expect(notesIn(S, F2)).toEqual([]);
    } finally {
      stop();
    }
  });

  test("a folder the person may not add to refuses the whole import; no readable file answers with the refusals", async () => {
    const { app, S } = await fixture();
    const missing = await app.execute("notes.import", { folderId: "0000000000000000000000F999", files: [{ name: "a.md", size: 1, source: "a" }] });
    expect(missing).toMatchObject({ status: "rejected", reason: "missing_destination" });
    const none = await app.execute("notes.import", { folderId: F2, files: [{ name: "a.doc", size: 1, source: "a" }] });
    expect(none).toMatchObject({ status: "partially-accepted", mutationIds: [], refusals: [{ subjectId: "0", reason: "bad_extension" }] });
    expect(notesIn(S, F2)).toEqual([]);
    expect(await app.execute("notes.import", { folderId: F2, files: [] })).toMatchObject({ status: "rejected", reason: "bad_args" });
  });

  test("a reader with no grant in the folder is refused no_grant; a grant there lets the notes in", async () => {
    const { app, S } = await fixture();
    configureLocalCommit({ roleOf: () => ({ role: "reader", grants: { [F1]: "content" } }) });
    const files = [{ name: "a.md", size: 1, source: "a" }];
    expect(await app.execute("notes.import", { folderId: F2, files })).toMatchObject({ status: "rejected", reason: "no_grant" });
    expect(await app.execute("notes.import", { folderId: F1, files })).toMatchObject({ status: "locally-accepted" });
    await shelfCacheBridge.settle(S);
    expect(notesIn(S, F1)).toEqual(["Plan", "a"]);
    expect(app.query("folders.destinations")).toMatchObject({ status: "available", folders: [{ id: null, canAdd: false }, { id: F2, path: "Old", canAdd: false }, { id: F1, path: "Plans", canAdd: true }] });
  });
});

describe("relations between the notes of one import", () => {
  const L = "0000000000000000000000L001";
  const COLUMNS = {
    "p-blocks-01": { type: "relation", name: "Blocks", relation: { libraryId: L, mirrorKey: "p-blockedby-02", multi: true } },
    "p-blockedby-02": { type: "relation", name: "Blocked by", relation: { libraryId: L, mirrorKey: "p-blocks-01", multi: true } },
    "p-owner-03": { type: "text", name: "Owner" },
  };

  async function library(): Promise<{ app: ShelfApplication; S: string }> {
    const S = "IMR" + ++n;
    open = await openTestShelf(S, { device: new MemoryDevice() });
    const r = await commitLocalMany([{ name: "folder.create", args: { id: L, parentId: null, name: "Work", library: JSON.stringify({ properties: COLUMNS }) } }], S);
    expect(r.refused).toEqual([]);
    await shelfCacheBridge.settle(S);
    return { app: createShelfApplication(S), S };
  }

  const byTitle = (S: string, title: string) => shelfCaches.live("note", S).find((r) => r.title === title) as ({ id: string; properties?: Record<string, unknown> } & Record<string, unknown>) | undefined;

  test("a file naming a later file in a relation column fills that note's mirror column, and the other way round", async () => {
    const { app, S } = await library();
    const files = [
      // "a" blocks "b" and "c", which come after it; "c" blocks "a", which came before.
      { name: "a.md", source: '---\nBlocks:\n  - "[[b]]"\n  - "[[c]]"\nOwner: Ann\nconstructor: kept\n---\nfirst\n' },
      { name: "b.md", source: "second\n" },
      { name: "c.md", source: '---\nBlocks: "[[a]]"\n---\nthird\n' },
    ];
    expect(await app.execute("notes.import", { folderId: L, files })).toMatchObject({ status: "locally-accepted" });
    await shelfCacheBridge.settle(S);
    const [a, b, c] = ["a", "b", "c"].map((t) => byTitle(S, t));
    const link = (...notes: (typeof a)[]) => notes.map((x) => "[[" + (x?.id as string) + "]]");
    expect(a?.libraryId).toBe(L);
    expect(a?.properties).toEqual({ "p-blocks-01": link(b, c), "p-blockedby-02": link(c), "p-owner-03": "Ann", constructor: "kept" });
    expect(b?.properties).toEqual({ "p-blockedby-02": link(a) });
    // A single link stays as the file wrote it.
    expect(c?.properties).toEqual({ "p-blocks-01": link(a)[0], "p-blockedby-02": link(a) });
    // Still one step of the shelf's history, which takes every note back.
    expect(histories.top(S, histories.placeOf(S), "undo")?.label).toBe("Import 3 notes");
  });
});
