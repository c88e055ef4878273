// Two pages of one account in one process: shared IndexedDB (fake-indexeddb), one lock manager,
// each page with its own session cache over the same stored note.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, test } from "vitest";

import { AppDb } from "../../lib/appDb";
import { IDLE_KEPT, NoteSessions } from "./cache";
import { ExitDrafts } from "./exitDrafts";
import { MemoryLocks, sittingLockName } from "./locks";
import { FakeClock, MemoryStore } from "./session.test-support";

const SCOPE = { accountId: "u1", shelfId: "S1", generation: 1 };

function twoPages(store: MemoryStore) {
  const db = new AppDb(new IDBFactory(), "u1");
  const locks = new MemoryLocks();
  const told: string[] = [];
  let ids = 0;
  const page = (name: string) => {
    const clock = new FakeClock();
    const exitDrafts = new ExitDrafts({ db: () => db, locks, now: () => 1_000, tell: (shelfId) => told.push(name + ":" + shelfId) });
    const sessions = new NoteSessions({ clock, locks, exitDrafts, storeFor: () => store, newId: () => name + ++ids });
    return { clock, exitDrafts, sessions };
  };
  return { db, locks, told, a: page("A"), b: page("B") };
}

async function opened(sessions: NoteSessions, noteId = "N1") {
  const answer = await sessions.open(SCOPE, noteId);
  if (answer.status !== "opened") throw new Error(answer.reason);
  return answer.session;
}

describe("the session cache", () => {
  test("the same note answers the same session; a closed one makes a new one", async () => {
    const clock = new FakeClock();
    const store = new MemoryStore(clock, { draft: { content: "x" } });
    const { a } = twoPages(store);
    const one = await opened(a.sessions);
    expect(await opened(a.sessions)).toBe(one);
    await one.close("save");
    expect(await opened(a.sessions)).not.toBe(one);
  });

  test("an unreadable note is refused with its reason", async () => {
    const store = new MemoryStore(new FakeClock());
    const { a } = twoPages(store);
    expect(await a.sessions.open(SCOPE, "N1")).toEqual({ status: "rejected", reason: "missing" });
    store.current = false;
    expect(await a.sessions.open(SCOPE, "N1")).toEqual({ status: "rejected", reason: "stale_session" });
  });

  test("a ninth idle clean session closes the least recently used with save; one with viewers stays", async () => {
    const store = new MemoryStore(new FakeClock(), { draft: { content: "x" } });
    const ended: string[] = [];
    store.endSitting = (id) => void ended.push(id);
    const { a } = twoPages(store);
    const viewed = await opened(a.sessions, "V");
    a.sessions.attach(viewed);
    const idle = [];
    for (let i = 0; i < IDLE_KEPT + 1; i++) {
      const s = await opened(a.sessions, "N" + i);
      a.sessions.attach(s)();
      idle.push(s);
    }
    expect(idle[0]?.getSnapshot().phase).toBe("closed");
    expect(idle.slice(1).every((s) => s.getSnapshot().phase === "open")).toBe(true);
    expect(viewed.getSnapshot().phase).toBe("open");
    expect(ended).toContain(idle[0]?.sessionId);
  });

  test("an open session holds its sitting lock until it closes", async () => {
    const store = new MemoryStore(new FakeClock(), { draft: { content: "x" } });
    const { a, locks } = twoPages(store);
    const s = await opened(a.sessions);
    expect(locks.isHeld(sittingLockName(s.sessionId))).toBe(true);
    await s.close("save");
    expect(locks.isHeld(sittingLockName(s.sessionId))).toBe(false);
  });
});

describe("words a page leaves", () => {
  test("A, with unsaved words, is hidden and dropped; B opening the shelf saves them", async () => {
    const store = new MemoryStore(new FakeClock(), { draft: { title: "T", content: "one\n" } });
    const { a, b, told, db } = twoPages(store);
    const sa = await opened(a.sessions);
    sa.markBodyEdited(() => "one\nunsaved in A\n");
    expect(await a.sessions.writeExitDrafts()).toBe(true);
    expect(told).toEqual(["A:S1"]);
    // Meanwhile someone else changed the note: the left words merge over it.
    store.remote({ title: "Renamed" });
    // Page A is dropped: its lock goes with it, its session never saves.
    const lockOfA = sittingLockName(sa.sessionId);
    for (const s of a.sessions.sessions()) void s.close("discard-draft");
    expect((await db.listShelf("exitDrafts", "S1")).length).toBe(1);
    const handled = await b.exitDrafts.handle("S1", (id) => b.sessions.holds(id), store);
    expect(handled).toEqual([{ sessionId: sa.sessionId, outcome: "saved" }]);
    expect(store.note?.draft).toMatchObject({ title: "Renamed", content: "one\nunsaved in A\n" });
    expect(await db.listShelf("exitDrafts", "S1")).toEqual([]);
    expect(lockOfA).toContain("tesselgrove:editor-session:");
  });

  test("a page still holding the lock keeps its words", async () => {
    const store = new MemoryStore(new FakeClock(), { draft: { content: "one\n" } });
    const { a, b, db } = twoPages(store);
    const sa = await opened(a.sessions);
    sa.markBodyEdited(() => "still typing\n");
    await a.sessions.writeExitDrafts();
    const handled = await b.exitDrafts.handle("S1", (id) => b.sessions.holds(id), store);
    expect(handled).toEqual([{ sessionId: sa.sessionId, outcome: "busy" }]);
    expect(store.note?.draft.content).toBe("one\n");
    expect(await db.listShelf("exitDrafts", "S1")).toHaveLength(1);
    // The page that holds the session skips its own.
    expect(await a.exitDrafts.handle("S1", (id) => a.sessions.holds(id), store)).toEqual([{ sessionId: sa.sessionId, outcome: "held_here" }]);
  });

  test.each(["stale_session", "loading", "body_unavailable"])("%s leaves the draft for the next open", async (reason) => {
    const store = new MemoryStore(new FakeClock(), { draft: { content: "one\n" } });
    const { a, b, db } = twoPages(store);
    const sa = await opened(a.sessions);
    sa.markBodyEdited(() => "left\n");
    await a.sessions.writeExitDrafts();
    for (const s of a.sessions.sessions()) await s.close("discard-draft");
    store.unavailable = reason;
    expect(await b.exitDrafts.handle("S1", () => false, store)).toEqual([{ sessionId: sa.sessionId, outcome: "left", reason }]);
    expect(await db.listShelf("exitDrafts", "S1")).toHaveLength(1);
    expect(store.kept).toEqual([]);
  });

  test("any other refusal hands the words to the keeper with their place; a source text is incomplete_source", async () => {
    const store = new MemoryStore(new FakeClock(), { draft: { content: "one\n" }, location: { folderId: "F1", libraryId: null } });
    const { a, b, db } = twoPages(store);
    const s1 = await opened(a.sessions, "N1");
    s1.replaceSource("---\nbroken: [\n---\nwords\n");
    await a.sessions.writeExitDrafts();
    for (const s of a.sessions.sessions()) await s.close("discard-draft");
    const handled = await b.exitDrafts.handle("S1", () => false, store);
    expect(handled).toEqual([{ sessionId: s1.sessionId, outcome: "kept", reason: "incomplete_source" }]);
    expect(store.kept).toEqual([{ noteId: "N1", reason: "incomplete_source", place: { folderId: "F1", libraryId: null }, exitDraft: { sessionId: s1.sessionId, throughVersion: 0 }, draft: expect.objectContaining({ content: "---\nbroken: [\n---\nwords\n" }) }]);
    expect(await db.listShelf("exitDrafts", "S1")).toEqual([]);
  });

  test("a save that lands removes the page's own exit draft", async () => {
    const clock = new FakeClock();
    const store = new MemoryStore(clock, { draft: { content: "one\n" } });
    const { a, db } = twoPages(store);
    const s = await opened(a.sessions);
    s.markBodyEdited(() => "two\n");
    await a.sessions.writeExitDrafts();
    expect(await db.listShelf("exitDrafts", "S1")).toHaveLength(1);
    await s.flush();
    await new Promise((r) => setTimeout(r, 10));
    expect(await db.listShelf("exitDrafts", "S1")).toEqual([]);
  });

  test("the close handshake saves every dirty session and writes what still cannot be saved", async () => {
    const store = new MemoryStore(new FakeClock(), { draft: { content: "one\n" } });
    const { a, db } = twoPages(store);
    const s = await opened(a.sessions, "N1");
    s.markBodyEdited(() => "saved on leave\n");
    await a.sessions.leave();
    expect(store.note?.draft.content).toBe("saved on leave\n");
    expect(await db.listShelf("exitDrafts", "S1")).toEqual([]);
    s.markBodyEdited(() => "cannot save\n");
    store.refusals.push("device_full");
    await a.sessions.leave();
    expect((await db.listShelf<{ draft: { content: string } }>("exitDrafts", "S1")).map((d) => d.draft.content)).toEqual(["cannot save\n"]);
  });
});
