// The calls that keep words a page could not save, and the keeper's faults, through the double
// with the notes app: saveRefusedWords and keepRefusedWords for each state of the note,
// refusedWritingOf through the settling map's life, a Rescued store that runs out of room, and a
// page that went away between writing an entry and dismissing its refusal.

import { forceCloseDatabase, IDBFactory } from "fake-indexeddb";
import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { commitLocal, configureLocalCommit, releaseHeld } from "../../src/lib/localCommit";
import { markDeviceRoom, isDeviceFull } from "../../src/lib/deviceFull";
import { faultyIdb } from "../../src/lib/engine/idb/idbTestbed.test-support";
import { configureKeeper, installRefusalKeeper, keepRefusedWords, NotHereYet, refusedWritingOf, saveRefusedWords, settlingOf, whenRowsHere, type RefusedWords } from "../../src/lib/refusals";
import { keepNothing, shelfCacheBridge, shelfCaches } from "../../src/lib/shelfCache";
import { bodyOf, deleteNoteForGood, entryOf, freshKeeper, id, open, refuse, startWords, stopWords, store, syncA, type Both } from "./refusedWords.test-support";

beforeAll(async () => {
  await startWords("0CA88");
});
afterAll(stopWords);
beforeEach(() => void freshKeeper());

async function noteOn(both: Both, n: number, content: string, extra: Record<string, unknown> = {}): Promise<string> {
  const N = id("N", n);
  expect((await commitLocal("note.create", { id: N, title: "Note " + n, content, folderId: null, ...extra }, { shelfId: both.shelf })).kind).toBe("applied");
  await syncA(both);
  return N;
}

const words = (noteId: string, content: string, over: Partial<RefusedWords> = {}): RefusedWords => ({ noteId, title: "Typed", content, folderId: null, ...over });

function refusedForks(both: Both, noteId: string): Record<string, unknown>[] {
  return shelfCaches.forksOf(noteId, both.shelf).filter((f) => f["refused"] === true) as Record<string, unknown>[];
}

describe("saveRefusedWords", () => {
  test("a live note takes the words as a version; blank words keep nothing; the exit drafts close either way", async () => {
    const both = await open();
    const N = await noteOn(both, 1, "stored\n");
    const drafts = vi.fn(() => []);
    configureLocalCommit({ exitDraftWrites: drafts });
    expect(await saveRefusedWords(both.shelf, N, words(N, "left by the editor\n"), "nope", [{ sessionId: "E1", throughVersion: 3 }], false)).toBe("version");
    await syncA(both);
    const [fork] = refusedForks(both, N);
    expect(await both.a.text("fork", String(fork?.["id"]), "body")).toBe("left by the editor\n");
    expect(await saveRefusedWords(both.shelf, N, words(N, " \n", { title: "" }), "nope", [{ sessionId: "E1", throughVersion: 4 }], false)).toBe("none");
    expect(drafts).toHaveBeenCalledTimes(2);
    both.detach();
  });

  test("a note deleted for good, or never made in a folder deleted for good, puts the words into Rescued", async () => {
    const both = await open();
    const N = await noteOn(both, 2, "x\n");
    await deleteNoteForGood(both, N);
    await syncA(both);
    expect(await saveRefusedWords(both.shelf, N, words(N, "after deletion\n"), "stale", [], false)).toBe("rescued");
    expect(await entryOf(both.shelf, N)).toMatchObject({ reason: "deleted", title: "Typed" });
    const M = id("N", 3);
    expect(await saveRefusedWords(both.shelf, M, words(M, "", { title: "Shopping" }), "deleted", [], true)).toBe("rescued");
    expect(await entryOf(both.shelf, M)).toMatchObject({ reason: "folder_deleted", title: "Shopping" });
    const U = id("N", 4);
    expect(await saveRefusedWords(both.shelf, U, words(U, "", { title: "Untitled" }), "nope", [], true)).toBe("none");
    both.detach();
  });

  test("before the device has listed its rows it throws NotHereYet, and a callback runs once they are here", async () => {
    const both = await open({ pullA: false });
    const N = id("N", 5);
    const here = vi.fn();
    const error = await saveRefusedWords(both.shelf, N, words(N, "early\n"), "nope", [], false, here).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(NotHereYet);
    expect(error).toMatchObject({ message: "not_here_yet", shelfId: both.shelf });
    const rows = whenRowsHere(both.shelf);
    expect(whenRowsHere(both.shelf)).toBe(rows);
    await both.a.pull();
    await shelfCacheBridge.refresh(both.shelf);
    await rows;
    await vi.waitFor(() => expect(here).toHaveBeenCalledTimes(1));
    both.detach();
  });

  test("whenRowsHere rejects when the shelf's device goes away first", async () => {
    const both = await open({ pullA: false });
    const rows = whenRowsHere(both.shelf);
    both.detach();
    shelfCaches.publish({ shelfId: both.shelf, meta: {} });
    await expect(rows).rejects.toThrow("shelf " + both.shelf + " is not on this device");
  });
});

describe("keepRefusedWords", () => {
  test("a live note: a version; with a held block: would_drop_block and nothing kept", async () => {
    const both = await open();
    const N = await noteOn(both, 6, "v1\n");
    expect(await keepRefusedWords(both.shelf, N, words(N, "mirror words\n"), "nope")).toBe("version");
    await syncA(both);
    expect(refusedForks(both, N).length).toBe(1);
    expect(await keepRefusedWords(both.shelf, N, words(N, "with a block\n", { heldFrontmatter: "---\nodd: [x\n---\n" }), "nope")).toBe("would_drop_block");
    await syncA(both);
    expect(refusedForks(both, N).length).toBe(1);
    expect(await entryOf(both.shelf, N)).toBeUndefined();
    both.detach();
  });

  test("words the live note already holds are not rescued again; other words are", async () => {
    const both = await open();
    const N = await noteOn(both, 7, "same words\n");
    expect(await keepRefusedWords(both.shelf, N, words(N, "same words\n"), "no_grant")).toBe("no_access");
    expect(await entryOf(both.shelf, N)).toBeUndefined();
    expect(await keepRefusedWords(both.shelf, N, words(N, "other words\n"), "no_grant")).toBe("no_access");
    expect(bodyOf(await entryOf(both.shelf, N))).toBe("other words\n");
    expect(await keepRefusedWords(both.shelf, N, words(N, "only versions\n"), "nope", true)).toBe("version");
    both.detach();
  });

  test("a note deleted for good: its rescue reason, the words in Rescued", async () => {
    const both = await open();
    const N = await noteOn(both, 8, "x\n");
    await deleteNoteForGood(both, N);
    await syncA(both);
    expect(await keepRefusedWords(both.shelf, N, words(N, "gone words\n"), "stale")).toBe("deleted");
    expect(bodyOf(await entryOf(both.shelf, N))).toBe("gone words\n");
    both.detach();
  });
});

test("a version kept only without its properties, whose properties held text, also puts the whole words into Rescued", async () => {
  const both = await open();
  const N = await noteOn(both, 12, "v1\n");
  const properties: Record<string, unknown> = {};
  for (let i = 0; i < 9; i++) properties["p" + i] = String(i).repeat(7_900);
  expect(await keepRefusedWords(both.shelf, N, words(N, "with big properties\n", { properties }), "nope")).toBe("not_taken");
  await syncA(both);
  const [fork] = refusedForks(both, N);
  expect(fork?.["properties"]).toBeUndefined();
  expect(await both.a.text("fork", String(fork?.["id"]), "body")).toBe("with big properties\n");
  const entry = await entryOf(both.shelf, N);
  expect(entry?.reason).toBe("not_taken");
  expect(entry?.markdown).toContain(`p8: "${"8".repeat(7_900)}"`);
  both.detach();
});

test("bytes refused no_bytes are sent again at most 3 times; then the refusal stays kept as a refused file", async () => {
  let sent = 0;
  const dropped: string[] = [];
  freshKeeper({ ports: { sendBytesAgain: async () => (sent++, true), dropUpload: async (_shelf, fileId) => void dropped.push(fileId) } });
  const both = await open();
  const F = id("D", 1);
  // This device holds the bytes; the service never heard of them.
  await both.a.setFacts({ blobLanded: () => true });
  const out = await commitLocal("file.create", { id: F, folderId: null, title: "pic.png", sha256: "a".repeat(64), size: 10, ext: "png", mime: "image/png" }, { shelfId: both.shelf });
  expect(out.kind).toBe("applied");
  for (let round = 0; round < 6; round++) {
    await syncA(both);
    // The stored-files client releases the file once its bytes went up again.
    await releaseHeld(F, {}, both.shelf);
  }
  expect(sent).toBe(3);
  expect(dropped).toEqual([F]);
  const kept = both.a.refused();
  expect(kept.map((p) => [p.name, p.reason, p.local?.["bytesSent"]])).toEqual([["file.create", "no_bytes", 3]]);
  both.detach();
});

describe("refusedWritingOf", () => {
  test("kept refusal, then being kept as a version, then a refused version", async () => {
    const both = await open();
    const N = await noteOn(both, 9, "v1\n");
    refuse("$text", "nope");
    shelfCacheBridge.setKeeper(keepNothing);
    await commitLocal("note.edit", { id: N, content: "v1\nrefused\n" }, { shelfId: both.shelf });
    await syncA(both);
    const [kept] = both.a.refused();
    expect(refusedWritingOf(both.shelf, N)).toEqual({ settling: [kept?.mid], kept: [] });
    let during: unknown;
    configureKeeper({ store, afterKept: async () => void (during = { writing: refusedWritingOf(both.shelf, N), map: [...settlingOf(both.shelf)] }) });
    installRefusalKeeper();
    await syncA(both);
    expect(during).toEqual({ writing: { settling: [kept?.mid], kept: [kept?.mid] }, map: [[kept?.mid, N]] });
    await syncA(both);
    expect(refusedWritingOf(both.shelf, N)).toEqual({ settling: [], kept: [kept?.mid] });
    expect(settlingOf(both.shelf).size).toBe(0);
    both.detach();
  });
});

describe("faults", () => {
  test("a Rescued store out of room: the refusal stays kept, the device is marked full, and the words go in once room returns", async () => {
    const faulty = faultyIdb(new IDBFactory(), (db) => forceCloseDatabase(db as never));
    freshKeeper({ factory: faulty.factory });
    const both = await open();
    const N = await noteOn(both, 10, "x\n");
    await commitLocal("note.edit", { id: N, content: "x\nkept through a full disk\n" }, { shelfId: both.shelf });
    await deleteNoteForGood(both, N);
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    faulty.arm("full");
    await syncA(both);
    expect(error.mock.calls.some((c) => c[0] === "[engine] a refusal could not be kept")).toBe(true);
    error.mockRestore();
    expect(both.a.refused().length).toBe(1);
    expect(isDeviceFull()).toBe(true);
    expect(await entryOf(both.shelf, N)).toBeUndefined();
    markDeviceRoom("replica");
    await vi.waitFor(async () => expect(bodyOf(await entryOf(both.shelf, N))).toBe("x\nkept through a full disk\n"));
    await syncA(both);
    expect(both.a.refused()).toEqual([]);
    both.detach();
  });

  test("a keeping that failed with room on the device is offered again by itself, with nothing else changing", async () => {
    const both = await open();
    const N = await noteOn(both, 13, "x\n");
    await commitLocal("note.edit", { id: N, content: "x\nretried alone\n" }, { shelfId: both.shelf });
    await deleteNoteForGood(both, N);
    let failing = true;
    const put = store.put.bind(store);
    vi.spyOn(store, "put").mockImplementation((entry) => (failing ? Promise.reject(new Error("a passing fault")) : put(entry)));
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await syncA(both);
    expect(both.a.refused().length).toBe(1);
    failing = false;
    // No sync, no refresh from here: the keeper's own retry (2 s, doubling) brings the words in.
    await vi.waitFor(async () => expect(bodyOf(await entryOf(both.shelf, N))).toBe("x\nretried alone\n"), { timeout: 30_000, interval: 100 });
    await vi.waitFor(() => expect(both.a.refused()).toEqual([]), { timeout: 30_000, interval: 100 });
    error.mockRestore();
    both.detach();
  });

  test("a page gone between the entry's write and the refusal's dismissal: after a restart, one set of words", async () => {
    const both = await open();
    const N = await noteOn(both, 11, "x\n");
    await commitLocal("note.edit", { id: N, content: "x\nwritten once\n" }, { shelfId: both.shelf });
    await deleteNoteForGood(both, N);
    const put = store.put.bind(store);
    const spy = vi.spyOn(store, "put").mockImplementationOnce(async (entry) => {
      const out = await put(entry);
      both.aDevice.failNextWrite(new Error("the page went away"));
      return out;
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await syncA(both);
    error.mockRestore();
    expect(both.a.refused().length).toBe(1);
    await syncA(both);
    expect(spy).toHaveBeenCalledTimes(2);
    const entry = await entryOf(both.shelf, N);
    expect(bodyOf(entry)).toBe("x\nwritten once\n");
    expect(entry?.earlier).toBeUndefined();
    expect(both.a.refused()).toEqual([]);
    both.detach();
  });
});
