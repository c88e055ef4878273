// Logging out with removal while another window of the account cannot save what it holds, in
// the real window against the service double serving the notes app: nothing is removed, and
// "Logged out" names every shelf that stayed (both looks, axe, by keyboard). On the way, an
// account whose list holds a shelf id this app cannot open: the other shelves open and are
// listed, and the shelf menu says one is not shown.

import { resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { notesApp } from "../../shared/src/notesApp/app";
import { nameOf } from "../../src/lib/engine/registry/names";
import { forgetPageAddresses, pointPageAt } from "../service/pageSession.test-support";
import type { Driver } from "./driver";
import { windowThatCannotSave } from "./shelvesOtherWindow";
import { WindowRig } from "./session";
import { activeLabel, bothLooks, KEY, tabTo, typeText, writeElsewhere } from "./workspaceSteps";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const { ENTER, TAB, CONTROL, ESCAPE } = KEY;
const SPACE = "\uE00D";

const ANN = { email: "ann@example.test", password: "ann-password", displayName: "Ann", uid: "ann" };
// Not a shelf id this app opens ("L" is outside the id alphabet); listed first, where a pick of
// the first listed shelf would take it.
const ODD = "0HMESHELF0000";
const HOME = "0HMESHE1F0000";
const WORK = "1WRKSHE1F0000";
const NOT_SHOWN = "1 shelf of your account is not shown: the server listed it with an id this app cannot open.";

const path = async (driver: Driver) => new URL(await driver.url()).pathname;
const shelfPath = (id: string) => `/s/${id}/folder/all-notes`;
const notes = (driver: Driver) => driver.execute<string[]>(`return [...document.querySelectorAll(".tree-row-note:not([data-caret-key*=':']) .tree-label")].map((label) => label.textContent)`);
const text = (driver: Driver) => driver.execute<string>("return document.body.innerText");
const databases = (driver: Driver) =>
  driver.executeAsync<string[]>(
    "const done = arguments[arguments.length - 1]; const t = setTimeout(() => done(['no answer']), 5000); indexedDB.databases().then((list) => { clearTimeout(t); done(list.map((d) => d.name).sort()); }, () => done([]))",
  );
const menuList = (driver: Driver) =>
  driver.execute<{ yours: string[]; note: string } | null>(
    "const list = document.querySelector('.shelf-menu-list'); if (!list) return null; const uls = list.querySelectorAll('ul'); return { yours: [...(uls[1]?.querySelectorAll('button') ?? [])].map((b) => b.textContent), note: list.querySelector('.shelf-menu-note')?.textContent ?? '' }",
  );

describe.skipIf(!probe)("logging out while another window cannot save, in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  let driver: Driver;

  beforeAll(async () => {
    await rig.start({ app: notesApp });
    const double = rig.double!;
    double.ctl.addAccount(ANN);
    double.ctl.addShelf({ id: ODD, name: "Odd", members: { ann: "owner" } });
    double.ctl.addShelf({ id: HOME, name: "Ann's Shelf", members: { ann: "owner" } });
    double.ctl.addShelf({ id: WORK, name: "Work", members: { ann: "owner" } });
    double.ctl.addSession({ token: "T-writer", uid: ANN.uid });
    pointPageAt(double, "T-writer");
    await writeElsewhere(HOME, ANN.uid, "Groceries");
    driver = await rig.open();
  });

  afterAll(async () => {
    rig.double?.ctl.clearFaults();
    forgetPageAddresses();
    await driver?.end();
    await rig.stop();
  });

  it("signed in with a shelf id this app cannot open in the list, the others open and the shelf menu says one is not shown", async () => {
    await driver.navigate("tg-app://localhost/login");
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('input[name=email]')"), { timeout: 20_000 }).toBe(true);
    await driver.execute("document.querySelector('input[name=email]').focus(); return null");
    await driver.keys(...ANN.email, TAB, ...ANN.password, ENTER);
    await expect.poll(() => path(driver), { timeout: 20_000 }).toMatch(new RegExp(`^/s/${HOME}`));
    await expect.poll(() => notes(driver), { timeout: 20_000 }).toEqual(["Groceries"]);
    await expect
      .poll(() => driver.execute<boolean>("const b = document.querySelector('.shelf-menu-button'); b?.focus(); return b !== null && document.activeElement === b"))
      .toBe(true);
    await driver.keys(ENTER);
    await expect.poll(() => menuList(driver)).toEqual({ yours: ["Ann's Shelf", "Work"], note: NOT_SHOWN });
    await bothLooks(rig, driver, "shelves-unopenable");
    await driver.keys(ESCAPE);
    await expect.poll(() => menuList(driver)).toBeNull();
  });

  it("with a change the service has not taken, removal ticked and another window that cannot save, logging out removes nothing and names what stayed", async () => {
    await driver.navigate("tg-app://localhost" + shelfPath(WORK));
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.tree')"), { timeout: 20_000 }).toBe(true);
    rig.double!.ctl.fault({ route: "commit", kind: "status", status: 503, times: 100_000 });
    await driver.chord(CONTROL, "n");
    await expect.poll(() => activeLabel(driver), { timeout: 10_000 }).toBe("textbox Title");
    await typeText(driver, "Unsent plan");
    await driver.keys(ENTER);
    await expect.poll(() => activeLabel(driver)).toContain("Note body");
    await typeText(driver, "words the service has not taken");
    await expect.poll(() => driver.execute<string>("return document.querySelector('.note-save-state')?.textContent ?? ''"), { timeout: 20_000 }).toBe("Saved");
    await driver.execute("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return null", shelfPath(WORK));
    await expect.poll(() => notes(driver), { timeout: 20_000 }).toContain("Unsent plan");
    await expect.poll(() => databases(driver)).toEqual(expect.arrayContaining([nameOf(ANN.uid, HOME), nameOf(ANN.uid, WORK)]));

    await windowThatCannotSave(driver);
    await driver.execute("history.pushState(null, '', '/logout'); dispatchEvent(new PopStateEvent('popstate')); return null");
    await expect.poll(() => text(driver), { timeout: 20_000 }).toContain("Log out?");
    await driver.execute("document.body.focus(); return null");
    await tabTo(driver, "Also remove this account’s shelves from this device");
    await driver.keys(SPACE);
    await expect.poll(() => text(driver)).toContain("Changes not yet synced are removed too, and cannot be recovered.");
    await tabTo(driver, "Log out");
    await driver.keys(ENTER);

    await expect.poll(() => driver.execute<string>("return document.querySelector('h1')?.textContent ?? ''"), { timeout: 30_000 }).toBe("Logged out");
    expect(await path(driver)).toBe("/logout");
    expect(await text(driver)).toContain("Odd, Ann's Shelf, Work stayed on this device, with changes made after you were asked that have not synced. Sign in again to send them.");
    // Nothing was removed: the unsaved words of the other window still have their shelves.
    expect(await databases(driver)).toEqual(expect.arrayContaining([nameOf(ANN.uid, HOME), nameOf(ANN.uid, WORK)]));
    await bothLooks(rig, driver, "logout-kept");
    await driver.execute("document.body.focus(); return null");
    await tabTo(driver, "Continue");
    await driver.keys(ENTER);
    // The page starts again at sign-in; the shelves that stayed are still there.
    await expect.poll(() => path(driver), { timeout: 30_000 }).toBe("/login");
    expect(await databases(driver)).toEqual(expect.arrayContaining([nameOf(ANN.uid, HOME), nameOf(ANN.uid, WORK)]));
  });
});
