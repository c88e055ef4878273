// Logging out with removal in the real window, against the service double serving the notes
// app: this device's own shelf made on the first start; the account's two shelves opened here,
// a note written in one while the service refuses every commit; "Log out?" says what has not
// synced and, with removal ticked, that it goes too (both looks, axe, by keyboard); logging out
// takes the account's shelves and their databases off the device, and this device's own shelf
// stays and opens.

import { resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { notesApp } from "../../shared/src/notesApp/app";
import { DEVICE_PERSON } from "../../src/lib/device/deviceShelves/types";
import { offlineAccount, shelfDbName } from "../../src/lib/engine/offline";
import { nameOf } from "../../src/lib/engine/registry/names";
import { forgetPageAddresses, pointPageAt } from "../service/pageSession.test-support";
import type { Driver } from "./driver";
import { axe, fontsLoaded } from "./pageChecks";
import { WindowRig } from "./session";
import { activeLabel, KEY, tabTo, typeText, writeElsewhere } from "./workspaceSteps";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const { ENTER, TAB, CONTROL } = KEY;
const SPACE = "\uE00D";

const ANN = { email: "ann@example.test", password: "ann-password", displayName: "Ann", uid: "ann" };
const HOME = "0HMESHE1F0000";
const WORK = "1WRKSHE1F0000";

const path = async (driver: Driver) => new URL(await driver.url()).pathname;
const shelfPath = (id: string) => `/s/${id}/folder/all-notes`;
const notes = (driver: Driver) => driver.execute<string[]>(`return [...document.querySelectorAll(".tree-row-note:not([data-caret-key*=':']) .tree-label")].map((label) => label.textContent)`);
const text = (driver: Driver) => driver.execute<string>("return document.body.innerText");
const databases = (driver: Driver) =>
  driver.executeAsync<string[]>(
    "const done = arguments[arguments.length - 1]; const t = setTimeout(() => done(['no answer']), 5000); indexedDB.databases().then((list) => { clearTimeout(t); done(list.map((d) => d.name).sort()); }, () => done([]))",
  );

async function painted(driver: Driver): Promise<void> {
  await driver.executeAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
}

describe.skipIf(!probe)("logging out with removal in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  let driver: Driver;
  let mine = "";

  beforeAll(async () => {
    await rig.start({ app: notesApp });
    const double = rig.double!;
    double.ctl.addAccount(ANN);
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

  it("a first start, signed out, makes this device's own shelf", async () => {
    await expect.poll(() => path(driver), { timeout: 20_000 }).toMatch(/^\/s\//);
    await expect.poll(() => notes(driver), { timeout: 20_000 }).toEqual(["Start here"]);
    mine = (await path(driver)).split("/")[2] ?? "";
    // Asked again while the store is too busy to answer in time.
    await expect.poll(() => databases(driver)).toEqual(expect.arrayContaining([shelfDbName(mine), nameOf(offlineAccount(DEVICE_PERSON), mine)]));
  });

  it("signed in, both of the account's shelves open here, and a note written while the service refuses stays unsent", async () => {
    await driver.navigate("tg-app://localhost/login");
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('input[name=email]')"), { timeout: 20_000 }).toBe(true);
    await driver.execute("document.querySelector('input[name=email]').focus(); return null");
    await driver.keys(...ANN.email, TAB, ...ANN.password, ENTER);
    await expect.poll(() => path(driver), { timeout: 20_000 }).toMatch(/^\/s\//);
    await driver.navigate("tg-app://localhost" + shelfPath(HOME));
    await expect.poll(() => notes(driver), { timeout: 20_000 }).toEqual(["Groceries"]);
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
    // The note is left for the shelf's list before signing out.
    await driver.execute("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return null", shelfPath(WORK));
    await expect.poll(() => notes(driver), { timeout: 20_000 }).toContain("Unsent plan");
    await expect.poll(() => databases(driver)).toEqual(expect.arrayContaining([nameOf(ANN.uid, HOME), nameOf(ANN.uid, WORK)]));
  });

  it("'Log out?' says what has not synced and, with removal ticked, that it goes too; by keyboard, both looks, axe clean", async () => {
    // Inside the page, as the account menu's link goes (the note stays open until then).
    await driver.execute("history.pushState(null, '', '/logout'); dispatchEvent(new PopStateEvent('popstate')); return null");
    await expect.poll(() => text(driver), { timeout: 20_000 }).toContain("Log out?");
    expect(await text(driver)).toContain("Some changes have not synced yet.");
    expect(await text(driver)).toContain("They stay on this device, hidden until you sign in again. Changes not yet synced are sent then.");
    await driver.execute("document.body.focus(); return null");
    await tabTo(driver, "Also remove this account’s shelves from this device");
    expect(await activeLabel(driver)).toBe("checkbox Also remove this account’s shelves from this device");
    await driver.keys(SPACE);
    await expect.poll(() => text(driver)).toContain("Changes not yet synced are removed too, and cannot be recovered.");
    for (const night of [false, true]) {
      await driver.execute("document.documentElement.classList.toggle('theme-night', arguments[0]); return null", night);
      await fontsLoaded(driver);
      await painted(driver);
      rig.save(`logout-remove-${night ? "night" : "paper"}.png`, await driver.screenshot());
      expect(await axe(driver), night ? "night" : "paper").toEqual([]);
    }
    await driver.execute("document.documentElement.classList.remove('theme-night'); return null");
  });

  it("logging out takes the account's shelves and their databases off the device; this device's own shelf stays and opens", async () => {
    await tabTo(driver, "Log out");
    await driver.keys(ENTER);
    await expect.poll(() => path(driver), { timeout: 30_000 }).toBe("/login");
    await expect.poll(async () => (await databases(driver)).filter((name) => name.startsWith(nameOf(ANN.uid, ""))), { timeout: 20_000 }).toEqual([]);
    const names = await databases(driver);
    expect(names).toContain(shelfDbName(mine));
    expect(names).toContain(nameOf(offlineAccount(DEVICE_PERSON), mine));
    await driver.navigate("tg-app://localhost/");
    await expect.poll(() => path(driver), { timeout: 20_000 }).toMatch(new RegExp("^/s/" + mine));
    await expect.poll(() => notes(driver), { timeout: 20_000 }).toEqual(["Start here"]);
  });
});
