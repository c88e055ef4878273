// Rescued's rounds in the real window, against the service double serving the notes app, by
// keyboard in the real editor: an edit the note will not take nor keep as a version; a new note
// whose creation the service refuses while the person is still typing (the fullest words stand
// first); an edit the note will not take, kept as its refused version (read by a second device
// in this process); offline edits that another device then makes impossible in three ways (the
// note deleted for good, the folder taken from the person, the folder of a new note deleted for
// good); moving words into the folder taken from the person (refused, kept) and into another
// (the note comes back); Copy then Ctrl+V into a new note; Delete asking first; words owed to a
// shelf the service then deletes; and after a restart every entry left is still there.
// Screenshots in Paper and Night, each clean for axe.

import { resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { DeviceEngine } from "../../shared/src/engine/device";
import { syncEngine } from "../../shared/src/engine/device/sync.test-support";
import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import { newId } from "../../shared/src/ids";
import { notesApp } from "../../shared/src/notesApp/app";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { notePath } from "../../src/lib/nav/paths";
import { forgetPageAddresses, pointPageAt } from "../service/pageSession.test-support";
import { shelfRecord } from "../service/refusedWords.test-support";
import type { Driver } from "./driver";
import { WindowRig } from "./session";
import { activeLabel, bothLooks, tabTo, typeInto } from "./steps";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const TAB = "\uE004";
const ENTER = "\uE007";
const CONTROL = "\uE009";
const END = "\uE010";
const ESCAPE = "\uE00C";

const ANN = { email: "ann@example.test", password: "ann-password", displayName: "Ann", uid: "ann" };
/** The second device's person: a second owner of Ann's shelf. */
const BOB = "bob";
const HOME = "0HMESHE1F0000";
const TRIP = "1TRPSHE1F0000";

const path = async (driver: Driver) => new URL(await driver.url()).pathname;
const go = (driver: Driver, to: string) => driver.execute("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return null", to);
const bodyText = (driver: Driver) => driver.execute<string>(`const c = document.querySelector(".note-editor .cm-content"); return (c?.cmTile ?? c?.cmView)?.view?.state.doc.toString() ?? ""`);
const saveState = (driver: Driver) => driver.execute<string>(`return document.querySelector(".note-save-state")?.textContent ?? ""`);
const calm = (driver: Driver) => driver.execute<boolean>("return !!document.querySelector('.sync-line-calm')");
const rescuedCount = (driver: Driver) => driver.execute<string | null>(`return document.querySelector(".tree-row-rescued .tree-count")?.textContent ?? null`);

/** The second device, in this process: Bob's engine on the shelf, read up to now. */
async function deviceB(shelf: string): Promise<DeviceEngine> {
  const holder: { engine?: DeviceEngine } = {};
  const { engine } = await syncEngine(accountTransport(shelf, () => holder.engine?.device ?? ""), new MemoryDevice(), "shelf", notesApp, newId);
  holder.engine = engine;
  await engine.setActor({ uid: BOB, role: "owner" });
  await engine.pull();
  return engine;
}

/** B makes a change and sends it; the service takes it. */
async function bDoes(b: DeviceEngine, name: string, args: Record<string, unknown>): Promise<void> {
  await b.pull();
  expect((await b.mutate(name, args as never)).status).toBe("applied");
  expect(await b.push()).toBe("done");
  expect(b.refused()).toEqual([]);
}

/** B deletes a note or a folder for good: into the Trash, then out of it. */
async function bDeletesForGood(b: DeviceEngine, kind: "note" | "folder", id: string): Promise<void> {
  if (kind === "note") {
    await bDoes(b, "bulk.trash", { items: { notes: [id] } });
    await bDoes(b, "bulk.delete", { items: { notes: [id] }, revs: { notes: [shelfRecord(b, "note", id).rev] } });
  } else {
    await bDoes(b, "bulk.trash", { folders: [id] });
    await bDoes(b, "bulk.delete", { folders: [id], rootRev: shelfRecord(b, "folder", id).rev });
  }
}

const deskText = (driver: Driver) => driver.execute<string>(`return document.querySelector(".desk")?.innerText ?? ""`);

/** Opens the note by its address and waits for its words; a note not on this device yet is opened again once it is. */
async function openNote(driver: Driver, noteId: string, words: string): Promise<void> {
  // The second device's note reaches this one in its own time: opening it again asks for it
  // again, for up to a minute.
  const until = Date.now() + 60_000;
  for (;;) {
    await go(driver, notePath(noteId, HOME));
    await expect.poll(async () => (await bodyText(driver)) !== "" || (await deskText(driver)).includes("This note is no longer on the shelf."), { timeout: 30_000 }).toBe(true);
    if ((await bodyText(driver)) !== "" || Date.now() > until) break;
    // The second device's change has not reached this one yet: the shelf's list, then the note again.
    await go(driver, `/s/${HOME}/folder/all-notes`);
    await expect.poll(() => deskText(driver), { timeout: 30_000 }).toContain("on this shelf.");
  }
  // The words, else what the desk says instead (a failure then shows why).
  await expect.poll(async () => (await bodyText(driver)) || (await deskText(driver)), { timeout: 30_000 }).toBe(words);
  await driver.execute("document.querySelector('.note-editor .cm-content').focus(); return null");
  await driver.chord(CONTROL, END);
}

/** The entries the Rescued place lists: title and the reason's words of each. */
const listed = (driver: Driver) =>
  driver.execute<string[]>(`return [...document.querySelectorAll(".rescued-item")].map((i) => i.innerText.replace(/\\s+/g, " ").trim())`);

/** Opens the listed entry titled so and answers its words and the titles of its sets. */
async function entryWords(driver: Driver, title: string): Promise<{ words: string; sets: string[] }> {
  await driver.execute(`[...document.querySelectorAll(".rescued-item")].find((i) => i.innerText.replace(/\\s+/g, " ").trim().startsWith(arguments[0])).focus(); return null`, title);
  expect(await activeLabel(driver)).toContain(title);
  await driver.keys(ENTER);
  await expect.poll(() => path(driver), { timeout: 10_000 }).toMatch(/\/rescued\/a\./);
  await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.rescued-words')"), { timeout: 20_000 }).toBe(true);
  return {
    words: await driver.execute<string>("return document.querySelector('.rescued-words')?.textContent ?? ''"),
    sets: await driver.execute<string[]>(`return [...document.querySelectorAll("input[type=radio]")].map((r) => r.closest("label")?.innerText.trim() ?? "")`),
  };
}

/** A new note by Ctrl+N in the open shelf: the title, Enter, then the words, as one run of keys. */
async function newNote(driver: Driver, title: string, words: string): Promise<void> {
  await driver.chord(CONTROL, "n");
  await expect.poll(() => activeLabel(driver), { timeout: 10_000 }).toBe("textbox Title");
  await driver.keys(...title, ENTER, ...words);
}

describe.skipIf(!probe)("Rescued's rounds in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  let driver: Driver;

  beforeAll(async () => {
    await rig.start({ app: notesApp });
    const double = rig.double!;
    double.ctl.addAccount(ANN);
    double.ctl.addShelf({ id: HOME, name: "Ann's Shelf", members: { ann: "owner", [BOB]: "owner" } });
    double.ctl.addShelf({ id: TRIP, name: "Trip", members: { ann: "owner" } });
    // The page signs in as Ann; the second device in this process is Bob.
    double.ctl.addSession({ token: "T-bob", uid: BOB });
    pointPageAt(double, "T-bob");
    driver = await rig.open();
  });

  afterAll(async () => {
    forgetPageAddresses();
    await driver?.end();
    await rig.stop();
  });

  it("an edit the note will not take, nor keep as a version, is kept in Rescued word for word", async () => {
    await driver.navigate("tg-app://localhost/login");
    await typeInto(driver, "input[name=email]", ANN.email);
    await driver.keys(TAB, ...ANN.password, ENTER);
    await expect.poll(() => path(driver), { timeout: 30_000 }).toMatch(/^\/s\//);
    await driver.navigate(`tg-app://localhost/s/${HOME}/folder/all-notes`);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.tree')"), { timeout: 30_000 }).toBe(true);
    await newNote(driver, "Plan", "First words.");
    await expect.poll(() => bodyText(driver), { timeout: 10_000 }).toBe("First words.");
    await expect.poll(() => calm(driver), { timeout: 60_000 }).toBe(true);
    rig.double!.ctl.fault({ kind: "refuseName", name: "$text", word: "nope", route: "commit" });
    rig.double!.ctl.fault({ kind: "refuseName", name: "note.keepWords", word: "nope", route: "commit" });
    await driver.chord(CONTROL, END);
    await driver.keys(..." Then more words.");
    await expect.poll(() => bodyText(driver), { timeout: 10_000 }).toBe("First words. Then more words.");
    // Refused, and refused again as a version: the header says the words went to Rescued.
    await expect.poll(() => saveState(driver), { timeout: 120_000 }).toBe("Your words are in Rescued.");
    await go(driver, "/rescued");
    await expect.poll(() => listed(driver), { timeout: 60_000 }).toEqual([expect.stringContaining("The note could not take these words.")]);
    rig.double!.ctl.clearFaults();
    expect((await entryWords(driver, "Plan")).words).toBe("First words. Then more words.");
    await bothLooks(rig, driver, "rescued-round-not-taken");
  });

  it("a creation refused while the person is still typing: the fullest words stand first, nothing typed is lost", async () => {
    await go(driver, `/s/${HOME}/folder/all-notes`);
    await expect.poll(() => driver.execute<boolean>("return !document.querySelector('.note-editor')"), { timeout: 20_000 }).toBe(true);
    rig.double!.ctl.fault({ kind: "refuseName", name: "note.create", word: "nope", route: "commit" });
    await newNote(driver, "Lost plan", "Words that must not be l");
    // The note's first save (its creation) goes while the person goes on typing.
    await expect.poll(() => saveState(driver), { timeout: 20_000 }).not.toMatch(/^(New note|Edited|)$/);
    await driver.keys(..."ost, whatever the service says.");
    // The editor turns read-only once the note is refused; what it shows then is what the
    // person typed, and exactly what Rescued holds first.
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.note-editor .cm-preview-mode')"), { timeout: 60_000 }).toBe(true);
    const shown = await bodyText(driver);
    expect(shown.startsWith("Words that must not be l")).toBe(true);
    rig.double!.ctl.clearFaults();
    await go(driver, "/rescued");
    await expect.poll(() => listed(driver), { timeout: 30_000 }).toContainEqual(expect.stringContaining("Lost plan"));
    await entryWords(driver, "Lost plan");
    await expect.poll(() => driver.execute<string>("return document.querySelector('.rescued-words')?.textContent ?? ''"), { timeout: 30_000 }).toBe(shown);
    await bothLooks(rig, driver, "rescued-round-typing-on");
  });

  it("an edit the note will not take stands as its refused version, word for word, and nothing goes to Rescued", async () => {
    const b = await deviceB(HOME);
    const N = newId();
    await bDoes(b, "note.create", { id: N, title: "Versioned", folderId: null, content: "Kept words." });
    await openNote(driver, N, "Kept words.");
    rig.double!.ctl.fault({ kind: "refuseName", name: "$text", word: "nope", route: "commit" });
    await driver.keys(..." Then refused words.");
    await expect.poll(() => bodyText(driver), { timeout: 10_000 }).toBe("Kept words. Then refused words.");
    // The service refuses the words; the keeper keeps them as a version of the note, which
    // the service takes: the second device reads it there.
    const refusedVersion = async (): Promise<string | undefined> => {
      await b.pull();
      const fork = b.ackedRows("fork").find((r) => r.values["noteId"] === N && r.values["refused"] === true && r.values["deleted"] !== true);
      return fork === undefined ? undefined : b.text("fork", fork.id, "body");
    };
    await expect.poll(refusedVersion, { timeout: 90_000, interval: 500 }).toBe("Kept words. Then refused words.");
    rig.double!.ctl.clearFaults();
    // The note itself holds what the service took; Rescued holds nothing of it.
    await expect.poll(() => bodyText(driver), { timeout: 30_000 }).toBe("Kept words.");
    expect(await rescuedCount(driver)).toBe("2");
    await bothLooks(rig, driver, "rescued-round-refused-version");
  });

  it("offline edits another device makes impossible, three ways: each lands in Rescued with its reason and exactly the words typed", async () => {
    const b = await deviceB(HOME);
    const [shared, gone, doomed, guarded, made] = [newId(), newId(), newId(), newId(), newId()];
    await bDoes(b, "folder.create", { id: shared, parentId: null, name: "Shared" });
    await bDoes(b, "folder.create", { id: gone, parentId: null, name: "Gone" });
    await bDoes(b, "note.create", { id: doomed, title: "Doomed", folderId: null, content: "Doomed words." });
    await bDoes(b, "note.create", { id: guarded, title: "Guarded", folderId: shared, content: "Guarded words." });
    await openNote(driver, guarded, "Guarded words.");
    await openNote(driver, doomed, "Doomed words.");
    // Ann's device goes offline: every request of hers is cut.
    rig.double!.ctl.fault({ route: "*", kind: "dropBefore", times: 1_000_000, uid: ANN.uid });
    await driver.keys(..." Mine too.");
    await expect.poll(() => saveState(driver), { timeout: 20_000 }).toBe("Saved");
    await openNote(driver, guarded, "Guarded words.");
    await driver.keys(..." Also mine.");
    await expect.poll(() => saveState(driver), { timeout: 20_000 }).toBe("Saved");
    // Straight from the open note to a new one in "Gone" (as New note goes): the page of the
    // note open before must not take the route back to itself.
    await go(driver, notePath(made, HOME) + "?proto=true&folder=" + gone);
    // The new note's page, its title still empty: the title takes the keys.
    const titleFocused = async (): Promise<string> => {
      const seen = await driver.execute<string>(
        `const t = document.querySelector(".note-title"); const state = document.querySelector(".note-save-state")?.textContent; if (!t || t.value !== "" || state !== "New note") return JSON.stringify({ title: t?.value, state, at: location.pathname + location.search }); t.focus(); return ""`,
      );
      return seen === "" ? activeLabel(driver) : seen;
    };
    await expect.poll(titleFocused, { timeout: 20_000 }).toBe("textbox Title");
    await driver.keys(..."Inside", ENTER, ..."Made while away.");
    await expect.poll(() => saveState(driver), { timeout: 20_000 }).toBe("Saved");
    // Made (on this device): its route is the note's own, without "?proto".
    const route = async (): Promise<string> => {
      const url = new URL(await driver.url());
      return url.pathname + url.search;
    };
    await expect.poll(route, { timeout: 20_000 }).toBe(notePath(made, HOME));
    // Meanwhile Bob deletes the first note for good, makes Ann a reader who may write anywhere
    // but in "Shared", and deletes "Gone" for good.
    await bDeletesForGood(b, "note", doomed);
    rig.double!.ctl.setMember({ shelf: HOME, uid: ANN.uid, role: "reader", grants: { "": "content", [shared]: "none" } });
    await bDeletesForGood(b, "folder", gone);
    // Back online: what she typed is refused three ways, and kept.
    rig.double!.ctl.clearFaults();
    await go(driver, `/s/${HOME}/rescued`);
    const reasons = ["The note was deleted for good.", "You can no longer edit there.", "The folder it was in was deleted for good."];
    const shown = async (): Promise<string[]> => {
      const text = (await listed(driver)).join("\n");
      return reasons.filter((r) => text.includes(r));
    };
    await expect.poll(shown, { timeout: 120_000, interval: 1_000 }).toEqual(reasons);
    const lines = await listed(driver);
    expect(lines.find((l) => l.startsWith("Doomed"))).toContain("The note was deleted for good.");
    expect(lines.find((l) => l.startsWith("Guarded"))).toContain("You can no longer edit there.");
    expect(lines.find((l) => l.startsWith("Inside"))).toContain("The folder it was in was deleted for good.");
    // The tree counts every entry of the shelf: two from before, three now.
    await expect.poll(() => rescuedCount(driver), { timeout: 30_000 }).toBe("5");
    await bothLooks(rig, driver, "rescued-round-offline");
    for (const [title, words] of [
      ["Doomed", "Doomed words. Mine too."],
      ["Guarded", "Guarded words. Also mine."],
      ["Inside", "Made while away."],
    ] as const) {
      await go(driver, `/s/${HOME}/rescued`);
      await expect.poll(() => listed(driver), { timeout: 20_000 }).toContainEqual(expect.stringContaining(title));
      expect((await entryWords(driver, title)).words).toBe(words);
    }
  });

  it("moving words into the folder Ann may no longer add to is refused and they stay; into another folder the note comes back and the entry leaves", async () => {
    await go(driver, `/s/${HOME}/rescued`);
    await expect.poll(() => listed(driver), { timeout: 20_000 }).toContainEqual(expect.stringContaining("Guarded"));
    await entryWords(driver, "Guarded");
    const chooseAndMove = async (folder: string): Promise<void> => {
      await tabTo(driver, "Move into folder\u2026");
      await driver.keys(ENTER);
      await expect.poll(() => driver.execute<string>("return document.activeElement?.id ?? ''"), { timeout: 10_000 }).toBe("rescued-folder");
      // The folder list takes the first letters of a folder's name.
      await driver.keys(...folder);
      await expect.poll(() => driver.execute<string>("const s = document.querySelector('#rescued-folder'); return s.options[s.selectedIndex]?.text ?? ''"), { timeout: 10_000 }).toBe(folder);
      await tabTo(driver, "Move");
      await driver.keys(ENTER);
    };
    await chooseAndMove("Shared");
    const refusal = "You can't add to that folder. Choose another.";
    await expect.poll(() => driver.execute<string>("return document.querySelector('.dialog-error')?.textContent ?? ''"), { timeout: 20_000 }).toBe(refusal);
    // The folder list has the keys again: choose another, or leave with Escape.
    await expect.poll(() => driver.execute<string>("return document.activeElement?.id ?? ''"), { timeout: 10_000 }).toBe("rescued-folder");
    await bothLooks(rig, driver, "rescued-round-move-refused");
    await driver.keys(ESCAPE);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('[role=dialog]')"), { timeout: 10_000 }).toBe(false);
    expect(await driver.execute<string>("return document.querySelector('.rescued-notice')?.textContent ?? ''")).toBe(refusal);
    // Nothing went into "Shared", and the entry is still there, whole.
    expect(await path(driver)).toMatch(/\/rescued\/a\./);
    expect(await driver.execute<string>("return document.querySelector('.rescued-words')?.textContent ?? ''")).toBe("Guarded words. Also mine.");
    await chooseAndMove("Top of the shelf");
    await expect.poll(() => path(driver), { timeout: 20_000 }).toBe(`/s/${HOME}/rescued`);
    await expect.poll(async () => (await listed(driver)).some((l) => l.startsWith("Guarded")), { timeout: 20_000 }).toBe(false);
    // The note is back on the shelf: the second device reads it at the top, with the words.
    const b = await deviceB(HOME);
    const atTop = async (): Promise<string[]> => {
      await b.pull();
      const words: string[] = [];
      for (const row of b.ackedRows("note")) {
        if (row.values["deleted"] === true || (row.values["folderId"] ?? null) !== null) continue;
        words.push((await b.text("note", row.id, "body")) ?? "");
      }
      return words;
    };
    await expect.poll(atTop, { timeout: 60_000, interval: 500 }).toContain("Guarded words. Also mine.");
  });

  it("Copy, then Ctrl+V into a new note, gives the same text", async () => {
    await go(driver, `/s/${HOME}/rescued`);
    await expect.poll(() => listed(driver), { timeout: 20_000 }).toContainEqual(expect.stringContaining("Inside"));
    expect((await entryWords(driver, "Inside")).words).toBe("Made while away.");
    await tabTo(driver, "Copy");
    await driver.keys(ENTER);
    await expect.poll(() => driver.execute<string>("return document.querySelector('.rescued-notice')?.textContent ?? ''"), { timeout: 10_000 }).toBe("Copied.");
    await go(driver, `/s/${HOME}/folder/all-notes`);
    await expect.poll(() => driver.execute<boolean>("return !document.querySelector('.note-editor')"), { timeout: 20_000 }).toBe(true);
    await newNote(driver, "Pasted", "");
    await driver.chord(CONTROL, "v");
    await expect.poll(() => bodyText(driver), { timeout: 10_000 }).toBe("Made while away.");
    await expect.poll(() => saveState(driver), { timeout: 20_000 }).toBe("Saved");
  });

  it("Delete asks, and deletes only once the person says so", async () => {
    await go(driver, `/s/${HOME}/rescued`);
    await expect.poll(() => listed(driver), { timeout: 20_000 }).toContainEqual(expect.stringContaining("Doomed"));
    await entryWords(driver, "Doomed");
    await tabTo(driver, "Delete\u2026");
    await driver.keys(ENTER);
    const dialogText = () => driver.execute<string>("return document.querySelector('[role=dialog]')?.innerText ?? ''");
    await expect.poll(dialogText, { timeout: 10_000 }).toContain("Delete \u201cDoomed\u201d permanently?");
    await tabTo(driver, "Cancel");
    await driver.keys(ENTER);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('[role=dialog]')"), { timeout: 10_000 }).toBe(false);
    expect(await driver.execute<string>("return document.querySelector('.rescued-words')?.textContent ?? ''")).toBe("Doomed words. Mine too.");
    await tabTo(driver, "Delete\u2026");
    await driver.keys(ENTER);
    await expect.poll(dialogText, { timeout: 10_000 }).toContain("Rescued holds the only copy. It is on this device and nowhere else.");
    await tabTo(driver, "Delete permanently");
    await driver.keys(ENTER);
    await expect.poll(() => path(driver), { timeout: 20_000 }).toBe(`/s/${HOME}/rescued`);
    await expect.poll(async () => (await listed(driver)).some((l) => l.startsWith("Doomed")), { timeout: 20_000 }).toBe(false);
  });

  it("words owed to a shelf the service deletes are kept under \u201cThe shelf was deleted.\u201d", async () => {
    await go(driver, `/s/${TRIP}/folder/all-notes`);
    await expect.poll(() => path(driver), { timeout: 20_000 }).toBe(`/s/${TRIP}/folder/all-notes`);
    // The workspace is Trip's (the tree of the shelf shown before may still be up a moment).
    await expect.poll(() => driver.execute<string>("return document.querySelector('.shelf-menu-button')?.textContent ?? ''"), { timeout: 30_000 }).toMatch(/^Trip/);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.tree')"), { timeout: 30_000 }).toBe(true);
    // Nothing this device sends lands: the words stay owed.
    rig.double!.ctl.fault({ route: "commit", kind: "status", status: 503, times: 100_000 });
    await newNote(driver, "Packing", "Passport, tickets, charger.");
    await expect.poll(() => saveState(driver), { timeout: 20_000 }).toBe("Saved");
    rig.double!.ctl.deleteShelf({ shelf: TRIP });
    rig.double!.ctl.clearFaults();
    await go(driver, "/rescued");
    await expect.poll(() => listed(driver), { timeout: 90_000 }).toContainEqual(expect.stringContaining("The shelf was deleted."));
    const line = (await listed(driver)).find((l) => l.includes("The shelf was deleted."));
    expect(line).toContain("Packing");
    expect(line).toContain("Trip");
    expect((await entryWords(driver, "Packing")).words).toBe("Passport, tickets, charger.");
    await bothLooks(rig, driver, "rescued-round-shelf-deleted");
  });

  it("after a restart every entry is still in Rescued", async () => {
    await go(driver, "/rescued");
    // Six kept in all: one moved back into the shelf, one deleted.
    await expect.poll(async () => (await listed(driver)).length, { timeout: 20_000 }).toBe(4);
    const before = await listed(driver);
    await rig.close(driver);
    driver = await rig.open();
    await driver.navigate("tg-app://localhost/rescued");
    await expect.poll(() => listed(driver), { timeout: 30_000 }).toEqual(before);
    await bothLooks(rig, driver, "rescued-round-restarted");
  });
});
