// Typing on while the service refuses a note's creation, through the page's own editing sessions
// over the shelf store and the refusal keeper: every key the editor handed the session reaches
// Rescued, the newest words first, under the reason the note could not be made.

import { afterAll, beforeAll, expect, test } from "vitest";
import { pageSessions } from "../../src/app/noteSession/page";
import { replicaSettled } from "../../src/lib/localCommit";
import { shelfCacheBridge } from "../../src/lib/shelfCache";
import { bodyOf, entryOf, freshKeeper, id, open, refuse, startWords, stopWords, syncA } from "./refusedWords.test-support";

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
