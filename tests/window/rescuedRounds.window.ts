// Rescued's rounds in the real window, against the service double serving the notes app, by
// keyboard in the real editor: an edit the note will not take nor keep as a version; a new note
// whose creation the service refuses while the person is still typing (the fullest words stand
// first); words owed to a shelf the service then deletes; and after a restart every entry is
// still there. Screenshots in Paper and Night, each clean for axe.

import { resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { notesApp } from "../../shared/src/notesApp/app";
import { forgetPageAddresses, pointPageAt } from "../service/pageSession.test-support";
import type { Driver } from "./driver";
import { WindowRig } from "./session";
import { activeLabel, bothLooks, typeInto } from "./steps";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const TAB = "\uE004";
const ENTER = "\uE007";
const CONTROL = "\uE009";
const END = "\uE010";

const ANN = { email: "ann@example.test", password: "ann-password", displayName: "Ann", uid: "ann" };
const HOME = "0HMESHE1F0000";
const TRIP = "1TRPSHE1F0000";

const path = async (driver: Driver) => new URL(await driver.url()).pathname;
const go = (driver: Driver, to: string) => driver.execute("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return null", to);
const bodyText = (driver: Driver) => driver.execute<string>(`const c = document.querySelector(".note-editor .cm-content"); return (c?.cmTile ?? c?.cmView)?.view?.state.doc.toString() ?? ""`);
const saveState = (driver: Driver) => driver.execute<string>(`return document.querySelector(".note-save-state")?.textContent ?? ""`);
const calm = (driver: Driver) => driver.execute<boolean>("return !!document.querySelector('.sync-line-calm')");

/** The entries the Rescued place lists: title and the reason's words of each. */
const listed = (driver: Driver) =>
  driver.execute<string[]>(`return [...document.querySelectorAll(".rescued-item")].map((i) => i.innerText.replace(/\\s+/g, " ").trim())`);

/** Opens the listed entry titled so and answers its words and the titles of its sets. */
async function entryWords(driver: Driver, title: string): Promise<{ words: string; sets: string[] }> {
  await driver.execute(`[...document.querySelectorAll(".rescued-item")].find((i) => i.innerText.startsWith(arguments[0])).focus(); return null`, title);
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
    double.ctl.addShelf({ id: HOME, name: "Ann's Shelf", members: { ann: "owner" } });
    double.ctl.addShelf({ id: TRIP, name: "Trip", members: { ann: "owner" } });
    double.ctl.addSession({ token: "T-writer", uid: ANN.uid });
    pointPageAt(double, "T-writer");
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
    await expect.poll(() => saveState(driver), { timeout: 60_000 }).toBe("Your words are in Rescued.");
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

  it("words owed to a shelf the service deletes are kept under \u201cThe shelf was deleted.\u201d", async () => {
    await go(driver, `/s/${TRIP}/folder/all-notes`);
    await expect.poll(() => path(driver), { timeout: 20_000 }).toBe(`/s/${TRIP}/folder/all-notes`);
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
    const before = await listed(driver);
    expect(before).toHaveLength(3);
    await rig.close(driver);
    driver = await rig.open();
    await driver.navigate("tg-app://localhost/rescued");
    await expect.poll(() => listed(driver), { timeout: 30_000 }).toEqual(before);
    await bothLooks(rig, driver, "rescued-round-restarted");
  });
});
