// Typing on while the service refuses a note's creation, through the page's own editing sessions
// over the shelf store and the refusal keeper: every key the editor handed the session reaches
// Rescued, the newest words first, under the reason the note could not be made. And the header's
// line says the words are in Rescued once the keeper put them there, rather than "Saved".

import { afterAll, beforeAll, expect, test } from "vitest";
import { pageSessions } from "../../src/app/noteSession/page";
import type { NoteSession } from "../../src/app/noteSession/session";
import { commitLocal, replicaSettled } from "../../src/lib/localCommit";
import { shelfCacheBridge } from "../../src/lib/shelfCache";
import { saveStateWords } from "../../src/screens/note/words";
import { allowAll, bodyOf, entryOf, freshKeeper, id, open, refuse, startWords, stopWords, syncA } from "./refusedWords.test-support";

beforeAll(async () => {
  await startWords("0TYP0");
});
afterAll(stopWords);

test("keys typed after the creation was refused are kept, the fullest words first, as a note not made", async () => {
  freshKeeper();
  const both = await open();
  const N = id("N", 1);
  refuse("note.create", "nope");
  const page = pageSessions();
  const scope = page.scopeOf(both.shelf);
  if (scope === undefined) throw new Error("the shelf has no session scope");
  const session = page.sessions.begin(scope, { folderId: null, libraryId: null }, { title: "", content: "", properties: {} }, N);
  session.replaceDraft({ title: "Lost plan", content: "Words that must not be l", properties: {} });
  expect(await session.flush()).toEqual({ status: "updated" });
  // The creation goes and is refused; the note leaves the shelf as the page shows it.
  await both.a.push();
  expect(both.a.refused().map((p) => p.name)).toEqual(["note.create"]);
  await session.refresh();
  expect(session.getSnapshot().availability).toMatchObject({ status: "unavailable", reason: "missing" });
  // The keys still on their way when it went.
  expect(session.markBodyEdited(() => "Words that must not be lost.\n")).toEqual({ status: "updated" });
  expect(await session.flush()).toEqual({ status: "updated" });
  // The keeper lets the refused creation go with the words it carried, after the editor's.
  await both.a.pull();
  await shelfCacheBridge.refresh(both.shelf);
  await replicaSettled();
  await shelfCacheBridge.settle(both.shelf);
  await syncA(both);
  const entry = await entryOf(both.shelf, N);
  expect(entry).toMatchObject({ title: "Lost plan", reason: "not_made" });
  expect(bodyOf(entry)).toBe("Words that must not be lost.\n");
  expect(entry?.earlier?.map((w) => w.markdown)).toEqual(["Words that must not be l"]);
  expect(both.a.refused()).toEqual([]);
  await session.close("save");
  both.detach();
});

/** The header's line of the session, once the page has heard what it waits for. */
const headerOf = (session: NoteSession) => saveStateWords(session.getSnapshot());

test("a creation refused with nothing left unsaved: the header says the words are in Rescued, not \u201cSaved\u201d", async () => {
  freshKeeper();
  const both = await open();
  const N = id("N", 2);
  refuse("note.create", "nope");
  const page = pageSessions();
  const scope = page.scopeOf(both.shelf);
  if (scope === undefined) throw new Error("the shelf has no session scope");
  const session = page.sessions.begin(scope, { folderId: null, libraryId: null }, { title: "", content: "", properties: {} }, N);
  session.replaceDraft({ title: "Quiet plan", content: "All of it typed, then a pause.", properties: {} });
  expect(await session.flush()).toEqual({ status: "updated" });
  expect(headerOf(session)).toBe("Saved");
  await syncA(both);
  expect(await entryOf(both.shelf, N)).toMatchObject({ title: "Quiet plan", reason: "not_made" });
  await session.refresh();
  await expect.poll(() => headerOf(session)).toBe("Your words are in Rescued.");
  expect(session.getSnapshot().dirty).toBe(false);
  await session.close("save");
  both.detach();
});

test("an edit refused and rescued says so until the next save lands in the shelf", async () => {
  freshKeeper();
  const both = await open();
  const N = id("N", 3);
  await commitLocal("note.create", { id: N, title: "Stubborn", content: "v1\n", folderId: null }, { shelfId: both.shelf });
  await syncA(both);
  const page = pageSessions();
  const scope = page.scopeOf(both.shelf);
  if (scope === undefined) throw new Error("the shelf has no session scope");
  const opened = await page.sessions.open(scope, N);
  if (opened.status !== "opened") throw new Error("the note did not open: " + opened.reason);
  const session = opened.session;
  refuse("$text", "nope");
  refuse("note.keepWords", "nope");
  session.replaceDraft({ ...session.readDraft(), content: "v1\nstill mine\n" });
  expect(await session.flush()).toEqual({ status: "updated" });
  for (let i = 0; i < 3; i++) await syncA(both);
  expect(await entryOf(both.shelf, N)).toMatchObject({ reason: "not_taken" });
  await session.refresh();
  await expect.poll(() => headerOf(session)).toBe("Your words are in Rescued.");
  // Words typed after it that the shelf takes are saved, and the header says that again.
  allowAll();
  session.replaceDraft({ ...session.readDraft(), content: session.readDraft().content + "and more\n" });
  expect(await session.flush()).toEqual({ status: "updated" });
  await syncA(both);
  expect(headerOf(session)).toBe("Saved");
  await session.close("save");
  both.detach();
});
