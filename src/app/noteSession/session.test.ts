import { afterEach, describe, expect, test } from "vitest";

import { setNoteMaxBytesForTests } from "../../../shared/src/noteSize";
import { NoteSession, retryDelay } from "./session";
import { FakeClock, MemoryStore, settle } from "./session.test-support";
import type { Draft } from "./types";

const SCOPE = { accountId: "u1", shelfId: "S1", generation: 1 };

async function opened(note: { draft?: Partial<Draft>; trashed?: boolean } = {}) {
  const clock = new FakeClock();
  const store = new MemoryStore(clock, { draft: { title: "Plan", content: "one\ntwo\nthree\n", ...note.draft }, trashed: note.trashed ?? false });
  const read = await store.read();
  if (read.status !== "available") throw new Error("unreadable");
  const session = new NoteSession({ sessionId: "E1", noteId: "N1", scope: SCOPE, store, clock, start: { kind: "stored", note: read.note } });
  return { clock, store, session };
}

/** Types one character at the end of the body. */
function type(session: NoteSession, text: { body: string }, ch = "x"): void {
  text.body += ch;
  const body = text.body;
  expect(session.markBodyEdited(() => body).status).toBe("updated");
}

afterEach(() => setNoteMaxBytesForTests(undefined));

describe("the save policy", () => {
  test("ten seconds of typing, a key every 100 ms, saves at about 3, 6 and 9 s and once 500 ms after the last key", async () => {
    const { clock, store, session } = await opened();
    const text = { body: "one\ntwo\nthree\n" };
    for (let i = 0; i < 100; i++) {
      type(session, text);
      await clock.advance(100);
    }
    await clock.advance(1_000);
    const at = store.saves.map((s) => s.at);
    expect(at).toHaveLength(4);
    expect(at[0]).toBe(3_000);
    expect(at[1]).toBeGreaterThanOrEqual(6_000);
    expect(at[1]).toBeLessThanOrEqual(6_200);
    expect(at[2]).toBeGreaterThanOrEqual(9_000);
    expect(at[2]).toBeLessThanOrEqual(9_400);
    expect(at[3]).toBe(9_900 + 500);
    expect(store.note?.draft.content).toBe(text.body);
    expect(session.getSnapshot()).toMatchObject({ dirty: false, saving: false, saveScheduled: false });
  });

  test("a 500 ms pause saves once; nothing typed saves nothing", async () => {
    const { clock, store, session } = await opened();
    const text = { body: "one\ntwo\nthree\n" };
    type(session, text);
    await clock.advance(499);
    expect(store.saves).toHaveLength(0);
    await clock.advance(1);
    expect(store.saves.map((s) => s.at)).toEqual([500]);
    await clock.advance(10_000);
    expect(store.saves).toHaveLength(1);
  });

  test("an input in progress defers the save until it ends", async () => {
    const { clock, store, session } = await opened();
    const text = { body: "x" };
    const end = session.beginInput();
    type(session, text);
    await clock.advance(5_000);
    expect(store.saves).toHaveLength(0);
    end();
    end();
    await clock.advance(0);
    // Past three seconds since the first unsaved edit: it goes at once.
    expect(store.saves.map((s) => s.at)).toEqual([5_000]);
  });

  test("typing back the stored words leaves nothing to save", async () => {
    const { clock, store, session } = await opened();
    session.markBodyEdited(() => "one\ntwo\nthree\n");
    await clock.advance(1_000);
    expect(store.saves).toHaveLength(0);
    expect(session.getSnapshot().dirty).toBe(false);
  });

  test.each([
    { name: "device_full waits 1, 2, 4 s, then lands and resets", refusals: ["device_full", "device_full", "device_full"], at: [500, 1_500, 3_500, 7_500], after: 7_500 + 1_000 + 500 },
    { name: "a throw retries like a later refusal", refusals: ["throw"], at: [500, 1_500], after: 1_500 + 1_000 + 500 },
    { name: "text_moved reads and tries again at once", refusals: ["text_moved"], at: [500, 500], after: 500 + 1_000 + 500 },
    { name: "a refusal for good is not retried", refusals: ["no_grant"], at: [500], after: undefined },
    { name: "stale_session is not retried", refusals: ["stale_session"], at: [500], after: undefined },
  ])("retries: $name", async ({ refusals, at, after }) => {
    const { clock, store, session } = await opened();
    store.refusals.push(...refusals);
    const text = { body: "x" };
    type(session, text);
    await clock.advance(60_000);
    expect(store.saves.map((s) => s.at)).toEqual(at);
    if (after === undefined) {
      expect(session.getSnapshot()).toMatchObject({ dirty: true, error: refusals[0] });
      return;
    }
    expect(session.getSnapshot()).toMatchObject({ dirty: false });
    expect(session.getSnapshot().error).toBeUndefined();
    // After a success, the failure count starts again: the next edit saves 500 ms later.
    const before = store.saves.length;
    type(session, text);
    await clock.advance(500);
    expect(store.saves.length).toBe(before + 1);
  });

  test.each([
    [1, 1_000],
    [2, 2_000],
    [5, 16_000],
    [6, 30_000],
    [40, 30_000],
  ])("the wait before retry %i is %i ms", (n, ms) => {
    expect(retryDelay(n)).toBe(ms);
  });

  test("edits during a save wait for it and go in the next save", async () => {
    const { clock, store, session } = await opened();
    let release: () => void = () => undefined;
    const save = store.save.bind(store);
    const asked: string[] = [];
    store.save = (r) => {
      asked.push(r.draft.content);
      return new Promise((resolve) => (release = () => resolve(save(r))));
    };
    const text = { body: "" };
    type(session, text, "a");
    await clock.advance(500);
    expect(session.getSnapshot().saving).toBe(true);
    type(session, text, "b");
    await clock.advance(2_000);
    expect(asked).toEqual(["a"]);
    release();
    await clock.advance(0);
    await clock.advance(500);
    release();
    await settle();
    expect(store.saves.map((s) => s.request.draft.content)).toEqual(["a", "ab"]);
  });
});

describe("incoming changes", () => {
  const base = { title: "Plan", content: "one\ntwo\nthree\n", properties: { status: "open", owner: "me" } };
  type Case = { name: string; mine: Partial<Draft>; theirs: Partial<Draft>; expected: Partial<Draft>; error?: string; saves?: boolean };
  const cases: Case[] = [
    { name: "a remote title change while I edit the body keeps theirs", mine: { content: "one\ntwo\nthree\nfour\n" }, theirs: { title: "Plan B" }, expected: { title: "Plan B", content: "one\ntwo\nthree\nfour\n" } },
    { name: "my title change stands over theirs", mine: { title: "Mine" }, theirs: { title: "Theirs" }, expected: { title: "Mine" } },
    { name: "a blank title of mine against Untitled counts as unchanged", mine: { title: "  ", content: "x\n" }, theirs: { title: "New" }, expected: { title: "  " } },
    { name: "a remote property change on a key I left is taken", mine: { properties: { status: "done", owner: "me" } }, theirs: { properties: { status: "open", owner: "you" } }, expected: { properties: { status: "done", owner: "you" } } },
    { name: "a remote property change on a key I changed is not", mine: { properties: { status: "done", owner: "me" } }, theirs: { properties: { status: "later", owner: "me" } }, expected: { properties: { status: "done", owner: "me" } } },
    { name: "my removal of a key stands", mine: { properties: { owner: "me" } }, theirs: { properties: { status: "open", owner: "you", extra: 1 } }, expected: { properties: { owner: "you", extra: 1 } } },
    { name: "bodies edited on different lines merge", mine: { content: "ONE\ntwo\nthree\n" }, theirs: { content: "one\ntwo\nTHREE\n" }, expected: { content: "ONE\ntwo\nTHREE\n" } },
    { name: "bodies edited on the same line keep mine", mine: { content: "one\nmine\nthree\n" }, theirs: { content: "one\ntheirs\nthree\n" }, expected: { content: "one\nmine\nthree\n" } },
  ];
  test.each(cases)("$name", async ({ mine, theirs, expected }) => {
    const { clock, store, session } = await opened({ draft: base });
    const was = session.getSnapshot().bodyRevision;
    expect(session.replaceDraft({ ...base, ...mine }).status).toBe("updated");
    store.remote(theirs);
    await clock.advance(0);
    const snap = session.getSnapshot();
    expect(snap.draft).toMatchObject(expected);
    expect(snap.bodyRevision).toBe(snap.draft.content === (mine.content ?? base.content) ? was : was + 1);
    await clock.advance(3_000);
    expect(store.note?.draft).toMatchObject(expected);
  });

  test("a merged body past the size limit keeps my draft and says too_large", async () => {
    const { clock, store, session } = await opened({ draft: base });
    setNoteMaxBytesForTests(40);
    session.replaceDraft({ ...base, content: "0123456789012345678901\ntwo\nthree\n" });
    store.remote({ content: "one\ntwo\n0123456789012345678901\n" });
    await clock.advance(0);
    expect(session.getSnapshot()).toMatchObject({ error: "too_large", draft: { content: "0123456789012345678901\ntwo\nthree\n" } });
  });

  test("with nothing unsaved a remote change is taken whole, the editor told by bodyRevision", async () => {
    const { clock, store, session } = await opened({ draft: base });
    store.remote({ content: "new\n", title: "T" });
    await clock.advance(0);
    expect(session.getSnapshot()).toMatchObject({ dirty: false, bodyRevision: 1, draft: { content: "new\n", title: "T" } });
    await clock.advance(5_000);
    expect(store.saves).toHaveLength(0);
  });

  test("a save refused text_moved merges with what landed and saves again", async () => {
    const { clock, store, session } = await opened({ draft: base });
    session.markBodyEdited(() => "one\ntwo\nthree\nmine\n");
    // The remote change lands without the session hearing of it.
    store.note = { ...(store.note as NonNullable<typeof store.note>), revision: 9, draft: { ...base, content: "theirs\none\ntwo\nthree\n" } };
    await clock.advance(500);
    expect(store.note?.draft.content).toBe("theirs\none\ntwo\nthree\nmine\n");
    expect(session.getSnapshot().draft.content).toBe("theirs\none\ntwo\nthree\nmine\n");
  });

  test("a read that a save overtook does not put back the words before that save", async () => {
    // The watch reads the note; before its answer comes back, a key is typed and saved. Taken
    // as it came, the answer would be older than the saved words, and with nothing unsaved the
    // editor would be given it: the key just typed gone, the next ones joined to the word before.
    const { clock, store, session } = await opened({ draft: base });
    const read = store.read.bind(store);
    const held: (() => void)[] = [];
    store.read = () => {
      const then = read();
      return new Promise((resolve) => held.push(() => resolve(then)));
    };
    store.tell();
    await clock.advance(0);
    expect(held).toHaveLength(1);
    const text = { body: base.content };
    type(session, text, " ");
    await clock.advance(500);
    expect(store.note?.draft.content).toBe(base.content + " ");
    const was = session.getSnapshot().bodyRevision;
    held.shift()?.();
    await clock.advance(0);
    while (held.length > 0) {
      held.shift()?.();
      await clock.advance(0);
    }
    expect(session.getSnapshot()).toMatchObject({ dirty: false, bodyRevision: was, draft: { content: base.content + " " } });
    type(session, text, "last");
    await clock.advance(500);
    expect(store.note?.draft.content).toBe(base.content + " last");
  });

  test("reads wait for an input to end", async () => {
    const { clock, store, session } = await opened({ draft: base });
    const end = session.beginInput();
    store.remote({ title: "Later" });
    await clock.advance(0);
    expect(session.getSnapshot().draft.title).toBe("Plan");
    end();
    await clock.advance(0);
    expect(session.getSnapshot().draft.title).toBe("Later");
  });

  test("a note moved to the trash with unsaved words still saves them", async () => {
    const { clock, store, session } = await opened({ draft: base });
    session.markBodyEdited(() => "kept\n");
    store.remote({ trashed: true });
    await clock.advance(500);
    expect(session.getSnapshot().availability).toEqual({ status: "unavailable", reason: "trashed" });
    expect(store.note?.draft.content).toBe("kept\n");
  });

  test.each(["missing", "no_grant"])("a note that became %s keeps the unsaved words on the device", async (reason) => {
    const { clock, store, session } = await opened({ draft: base });
    store.refusals.push(reason);
    session.markBodyEdited(() => "rescue me\n");
    await clock.advance(500);
    store.unavailable = reason;
    store.tell();
    await clock.advance(0);
    expect(store.kept.map((k) => [k.reason, k.draft.content])).toEqual([[reason, "rescue me\n"]]);
    expect(session.getSnapshot().availability).toEqual({ status: "unavailable", reason, rescued: true });
  });

  test("keys that reach a note already gone are taken and kept too: after a quiet, on flush and on close", async () => {
    const { clock, store, session } = await opened({ draft: base });
    store.unavailable = "missing";
    store.tell();
    await clock.advance(0);
    // Nothing was unsaved when it went: nothing kept yet.
    expect(store.kept).toEqual([]);
    // Keys already on their way when the editor turns read-only.
    expect(session.markBodyEdited(() => "Body\nlate keys")).toEqual({ status: "updated" });
    await clock.advance(499);
    expect(store.kept).toEqual([]);
    await clock.advance(1);
    expect(store.kept.map((k) => [k.reason, k.draft.content])).toEqual([["missing", "Body\nlate keys"]]);
    expect(session.replaceDraft({ ...base, title: "Plan 2", content: "Body\nlate keys and more" })).toEqual({ status: "updated" });
    expect(await session.flush()).toEqual({ status: "updated" });
    expect(store.kept.at(-1)?.draft).toMatchObject({ title: "Plan 2", content: "Body\nlate keys and more" });
    session.markBodyEdited(() => "the last of them");
    await session.close("save");
    expect(store.kept.map((k) => k.draft.content)).toEqual(["Body\nlate keys", "Body\nlate keys and more", "the last of them"]);
    expect(store.saves).toHaveLength(0);
    // Another reason to be unavailable still refuses edits.
    const other = await opened({ draft: base });
    other.store.unavailable = "body_unavailable";
    other.store.tell();
    await other.clock.advance(0);
    expect(other.session.markBodyEdited(() => "x")).toEqual({ status: "rejected", reason: "body_unavailable" });
  });

  test("a failing read makes the session unavailable until a read succeeds", async () => {
    const { clock, store, session } = await opened({ draft: base });
    const read = store.read.bind(store);
    store.read = () => Promise.reject(new Error("disk gone"));
    store.tell();
    await clock.advance(0);
    expect(session.getSnapshot().availability).toEqual({ status: "unavailable", reason: "disk gone" });
    expect(session.markBodyEdited(() => "x")).toEqual({ status: "rejected", reason: "disk gone" });
    store.read = read;
    store.tell();
    await clock.advance(0);
    expect(session.getSnapshot().availability).toEqual({ status: "writable" });
  });
});

describe("source mode", () => {
  const base = { title: "Plan", content: "Body\n", properties: { status: "open", due: { start: "2026-01-02" }, tags: ["a", "b"] } };

  test("the source text is the note file", async () => {
    const { session } = await opened({ draft: base });
    expect(session.readSource()).toBe("---\ndue: 2026-01-02\nstatus: open\ntags:\n  - a\n  - b\n---\nBody\n");
  });

  test.each([
    { name: "an unclosed block", text: "---\nstatus: open\nBody\n", reason: "incomplete_source" },
    { name: "a malformed entry", text: "---\nstatus: [open\n---\nBody\n", reason: "incomplete_source" },
    { name: "a dashes start that is no front matter", text: "--- not a block\nBody\n", reason: "incomplete_source" },
  ])("$name is $reason: the draft stays and nothing is saved", async ({ text, reason }) => {
    const { clock, store, session } = await opened({ draft: base });
    expect(session.replaceSource(text)).toEqual({ status: "rejected", reason });
    expect(session.getSnapshot()).toMatchObject({ sourceError: reason, sourceDraft: text, draft: base });
    expect(session.leaveSource()).toEqual({ status: "rejected", reason });
    expect(session.markBodyEdited(() => "x")).toEqual({ status: "rejected", reason: "source_open" });
    await clock.advance(5_000);
    expect(store.saves).toHaveLength(0);
  });

  test("while a source error stands the page keeps the whole text, its front matter fenced so it survives as body text", async () => {
    const { session } = await opened({ draft: base });
    session.replaceSource("---\nstatus: [open\n---\nBody\n");
    expect(session.heldSource()).toBe("```yaml\n---\nstatus: [open\n---\n```\nBody\n");
    expect(session.leftWords()?.source).toBe("---\nstatus: [open\n---\nBody\n");
  });

  test("re-formatted front matter keeps the stored values exactly; a changed value and the body are taken", async () => {
    const { clock, store, session } = await opened({ draft: base });
    expect(session.replaceSource("---\ntags: [a, b]\ndue:   2026-01-02\nstatus:   'open'\n---\nBody\n").status).toBe("unchanged");
    expect(session.replaceSource("---\ntags: [a, b]\ndue: 2026-01-02\nstatus: done\n---\nNew body\n").status).toBe("updated");
    await clock.advance(500);
    expect(store.note?.draft).toEqual({ title: "Plan", content: "New body\n", properties: { status: "done", due: { start: "2026-01-02" }, tags: ["a", "b"] } });
    expect(session.leaveSource().status).toBe("updated");
  });

  test("in a library the properties are read-only in source; only the body changes", async () => {
    const { store, session } = await opened({ draft: { title: "T", content: "B\n", properties: {} } });
    store.library_ = { kind: "library", definition: { properties: {}, order: [] } as never };
    expect(session.replaceSource("---\nstatus: done\n---\nB\n")).toEqual({ status: "rejected", reason: "source_properties_readonly" });
    expect(session.replaceSource("B2\n").status).toBe("updated");
    expect(session.readDraft()).toEqual({ title: "T", content: "B2\n", properties: {} });
  });

  test("a library whose definition cannot be read answers property_ownership_unavailable", async () => {
    const { store, session } = await opened({ draft: { title: "T", content: "B\n", properties: {} } });
    store.library_ = { kind: "unreadable" };
    expect(session.replaceSource("B2\n")).toEqual({ status: "rejected", reason: "property_ownership_unavailable" });
  });

  test("a held block stays held while it cannot be read, and becomes properties once it can", async () => {
    const held = "---\nstatus: [open\n---\n";
    const { session } = await opened({ draft: { title: "T", content: "B\n", properties: {}, heldFrontmatter: held } });
    expect(session.readSource()).toBe(held + "B\n");
    expect(session.replaceSource("---\nstatus: [still\n---\nB2\n").status).toBe("updated");
    expect(session.readDraft()).toEqual({ title: "T", content: "B2\n", properties: {}, heldFrontmatter: "---\nstatus: [still\n---\n" });
    expect(session.replaceSource("---\nstatus: fixed\n---\nB3\n").status).toBe("updated");
    expect(session.readDraft()).toEqual({ title: "T", content: "B3\n", properties: { status: "fixed" } });
  });

  test("a change that arrives while source mode holds an edit moves only the saved state; the save merges over it", async () => {
    const { clock, store, session } = await opened({ draft: { title: "T", content: "one\ntwo\n", properties: {} } });
    const end = session.beginInput();
    session.replaceSource("one\ntwo\nmine\n");
    end();
    store.remote({ content: "theirs\none\ntwo\n" });
    await clock.advance(0);
    expect(session.getSnapshot()).toMatchObject({ saved: { content: "theirs\none\ntwo\n" }, draft: { content: "one\ntwo\nmine\n" } });
    await clock.advance(500);
    expect(store.note?.draft.content).toBe("theirs\none\ntwo\nmine\n");
    expect(session.getSnapshot().sourceDraft).toBe("theirs\none\ntwo\nmine\n");
  });

  test("the merge a save makes over a held source edit reaches the editor before the save lands, so keys typed meanwhile keep the other device's words", async () => {
    const { clock, store, session } = await opened({ draft: { title: "T", content: "one\ntwo\n", properties: {} } });
    const end = session.beginInput();
    session.replaceSource("one\ntwo\nmine\n");
    end();
    store.remote({ content: "theirs\none\ntwo\n" });
    await clock.advance(0);
    // The editor shows what the session tells it; the first save waits until released.
    let editor = session.getSnapshot().sourceDraft ?? "";
    session.subscribe((snap) => {
      if (snap.sourceDraft !== undefined) editor = snap.sourceDraft;
    });
    const save = store.save.bind(store);
    let release: () => void = () => undefined;
    store.save = (request) => new Promise((resolve) => (release = () => resolve(save(request))));
    await clock.advance(500);
    expect(editor).toBe("theirs\none\ntwo\nmine\n");
    session.replaceSource(editor + "more\n");
    store.save = save;
    release();
    await settle();
    await clock.advance(500);
    expect(store.note?.draft.content).toBe("theirs\none\ntwo\nmine\nmore\n");
  });
});

describe("closing", () => {
  test("a save close saves what is unsaved and answers the saves that landed", async () => {
    const { store, session } = await opened();
    session.markBodyEdited(() => "last words\n");
    const closed = await session.close("save");
    expect(closed).toMatchObject({ status: "closed", disposition: "saved" });
    expect(closed.status === "closed" && closed.accepted.map((a) => a.draftVersion)).toEqual([1]);
    expect(store.note?.draft.content).toBe("last words\n");
    expect(session.markBodyEdited(() => "x")).toEqual({ status: "rejected", reason: "session_closed" });
  });

  test("a save close that fails reopens the session and answers the refusal", async () => {
    const { clock, store, session } = await opened();
    store.refusals.push("device_full");
    session.markBodyEdited(() => "kept\n");
    expect(await session.close("save")).toEqual({ status: "rejected", reason: "device_full" });
    expect(session.getSnapshot().phase).toBe("open");
    await clock.advance(2_000);
    expect(store.note?.draft.content).toBe("kept\n");
  });

  test("a discard close drops the unsaved draft", async () => {
    const { clock, store, session } = await opened();
    session.markBodyEdited(() => "gone\n");
    expect(await session.close("discard-draft")).toMatchObject({ status: "closed", disposition: "discarded-draft" });
    await clock.advance(5_000);
    expect(store.saves).toHaveLength(0);
    expect(session.getSnapshot()).toMatchObject({ phase: "closed", dirty: false });
  });

  test("a stale scope refuses edits", async () => {
    const { store, session } = await opened();
    store.current = false;
    expect(session.markBodyEdited(() => "x")).toEqual({ status: "rejected", reason: "stale_session" });
  });
});

describe("a new note", () => {
  test("is made by its first save, in its folder", async () => {
    const clock = new FakeClock();
    const store = new MemoryStore(clock);
    const session = new NoteSession({ sessionId: "E2", noteId: "N2", scope: SCOPE, store, clock, start: { kind: "proto", location: { folderId: "F1", libraryId: null }, draft: { title: "", content: "", properties: {} } } });
    expect(session.getSnapshot()).toMatchObject({ recordStatus: "proto", dirty: false });
    expect(session.setProtoDestination("F2").status).toBe("updated");
    session.replaceDraft({ title: "New", content: "first\n", properties: {} });
    await clock.advance(500);
    expect(store.note).toMatchObject({ location: { folderId: "F2" }, draft: { title: "New", content: "first\n" } });
    expect(session.getSnapshot().recordStatus).toBe("stored");
    expect(session.setProtoDestination("F3")).toEqual({ status: "rejected", reason: "stored_note" });
  });
});
