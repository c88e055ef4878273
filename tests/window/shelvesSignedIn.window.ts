// A signed-in account's shelves in the real window, against the service double serving the
// notes app: the account's shelf opens with its notes, a shelf the service deletes sends the
// frame home and says why when asked again, a shared shelf is left, shelves are closed on this
// device until only one is kept, and a deleted shelf is restored from the list. By keyboard,
// with screenshots of the dialogs in Paper and Night, each clean for axe.

import { resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { notesApp } from "../../shared/src/notesApp/app";
import { forgetPageAddresses, pointPageAt } from "../service/pageSession.test-support";
import type { Driver } from "./driver";
import { axe, fontsLoaded } from "./pageChecks";
import { WindowRig } from "./session";
import { writeElsewhere } from "./workspaceSteps";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const TAB = "\uE004";
const ENTER = "\uE007";
const ESCAPE = "\uE00C";

const ANN = { email: "ann@example.test", password: "ann-password", displayName: "Ann", uid: "ann" };
const HOME = "0HMESHE1F0000";
const WORK = "1WRKSHE1F0000";
const GONE = "2GNESHE1F0000";
const CLUB = "3C1BSHE1F0000";

const path = async (driver: Driver) => new URL(await driver.url()).pathname;
const shelfPath = (id: string) => `/s/${id}/folder/all-notes`;
const notes = (driver: Driver) => driver.execute<string[]>(`return [...document.querySelectorAll(".tree-row-note:not([data-caret-key*=':']) .tree-label")].map((label) => label.textContent)`);
const alerts = (driver: Driver) => driver.execute<string>(`return [...document.querySelectorAll("[role=alert]")].map((e) => e.innerText).join("\\n")`);
const dialogOpen = (driver: Driver) => driver.execute<boolean>("return !!document.querySelector('[role=dialog]')");
const activeLabel = async (driver: Driver) => {
  const active = await driver.active();
  return `${await driver.computedRole(active)} ${await driver.computedLabel(active)}`;
};

async function typeInto(driver: Driver, css: string, value: string): Promise<void> {
  await expect.poll(() => driver.execute<boolean>("return !!document.querySelector(arguments[0])", css), { timeout: 20_000 }).toBe(true);
  await driver.execute("const f = document.querySelector(arguments[0]); f.focus(); f.select?.(); return null", css);
  await driver.keys(...value);
}

/** Goes to a path inside the page, as a link would (a navigation of the window starts the page again). */
async function go(driver: Driver, to: string): Promise<void> {
  await driver.execute("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return null", to);
}

/** Tabs until the focused control is the one named. */
async function tabTo(driver: Driver, name: string): Promise<void> {
  for (let i = 0; i < 24; i++) {
    if ((await activeLabel(driver)).endsWith(" " + name)) return;
    await driver.keys(TAB);
  }
  expect(await activeLabel(driver)).toContain(name);
}

const listOpen = (driver: Driver) => driver.execute<boolean>("return !!document.querySelector('.shelf-menu-list')");

/** Waits up to `ms` for `state`; answers whether it came (the caller presses again if not). */
function came(state: () => Promise<boolean>, ms: number): Promise<boolean> {
  return expect
    .poll(state, { timeout: ms })
    .toBe(true)
    .then(
      () => true,
      () => false,
    );
}

/** Opens the shelf menu by keyboard. */
async function openShelfMenu(driver: Driver): Promise<void> {
  // The frame may still be drawing the shelf it just went to, its menu button made anew: the
  // button is found and focused in one step (a re-render between a find and a focus loses it),
  // and a press that went to a button being replaced is made again on the new one.
  for (let press = 0; ; press++) {
    await expect
      .poll(() => driver.execute<boolean>("const b = document.querySelector('.shelf-menu-button'); b?.focus(); return b !== null && document.activeElement === b"), { timeout: 20_000 })
      .toBe(true);
    await driver.keys(ENTER);
    if (await came(() => listOpen(driver), 5_000)) return;
    if (press >= 2) throw new Error(`the shelf menu did not open after three presses (focus on ${await activeLabel(driver)})`);
  }
}

/** The texts of the open shelf menu's buttons. */
const menuButtons = (driver: Driver) => driver.execute<string[]>(`return [...document.querySelectorAll(".shelf-menu-list button")].map((b) => b.textContent)`);

/** Opens the shelf menu by keyboard and presses one of its items. */
async function menuItem(driver: Driver, item: string): Promise<void> {
  // A menu made anew while the frame settles on a shelf closes under the keyboard: the item is
  // then reached again from a new press of the menu's button.
  for (let attempt = 0; ; attempt++) {
    await openShelfMenu(driver);
    // Some items come once the shelf's role on the account is read.
    const listed = () =>
      driver.execute<string>("const list = document.querySelector('.shelf-menu-list'); return !list ? 'closed' : [...list.querySelectorAll('button')].some((b) => b.textContent === arguments[0]) ? 'listed' : 'waiting'", item);
    await expect.poll(listed).not.toBe("waiting");
    let on = false;
    for (let i = 0; i < 24 && !on && (await listOpen(driver)); i++) {
      on = (await activeLabel(driver)).endsWith(" " + item);
      if (!on) await driver.keys(TAB);
    }
    if (on) {
      await driver.keys(ENTER);
      if (await came(() => dialogOpen(driver), 5_000)) return;
    }
    if (attempt >= 4) throw new Error(`"${item}" was not pressed in the shelf menu after five tries (focus on ${await activeLabel(driver)})`);
    console.log(`[window] "${item}": the shelf menu closed or the press went astray (focus on ${await activeLabel(driver)}); pressing again`);
  }
}

async function painted(driver: Driver): Promise<void> {
  await driver.executeAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
}

/** Screenshots of the open dialog in both looks (switched in place), each clean for axe. */
async function bothLooks(rig: WindowRig, driver: Driver, name: string): Promise<void> {
  for (const night of [false, true]) {
    await driver.execute("document.documentElement.classList.toggle('theme-night', arguments[0]); return null", night);
    await fontsLoaded(driver);
    await painted(driver);
    rig.save(`shelves-${name}-${night ? "night" : "paper"}.png`, await driver.screenshot());
    expect(await axe(driver), `${name} ${night ? "night" : "paper"}`).toEqual([]);
  }
  await driver.execute("document.documentElement.classList.remove('theme-night'); return null");
}

describe.skipIf(!probe)("the account's shelves in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  let driver: Driver;

  beforeAll(async () => {
    await rig.start({ app: notesApp });
    const double = rig.double!;
    double.ctl.addAccount(ANN);
    double.ctl.addShelf({ id: HOME, name: "Ann's Shelf", members: { ann: "owner" } });
    double.ctl.addShelf({ id: WORK, name: "Work", members: { ann: "owner" } });
    double.ctl.addShelf({ id: GONE, name: "Old", members: { ann: "owner" } });
    double.ctl.addShelf({ id: CLUB, name: "Club", members: { ann: "reader", bob: "owner" } });
    double.ctl.addSession({ token: "T-writer", uid: ANN.uid });
    pointPageAt(double, "T-writer");
    await writeElsewhere(HOME, ANN.uid, "Groceries");
    driver = await rig.open();
  });

  afterAll(async () => {
    forgetPageAddresses();
    await driver?.end();
    await rig.stop();
  });

  it("signing in opens the account's shelf with the notes another device wrote", async () => {
    await driver.navigate("tg-app://localhost/login");
    await typeInto(driver, "input[name=email]", ANN.email);
    await driver.keys(TAB, ...ANN.password, ENTER);
    await expect.poll(() => path(driver), { timeout: 20_000 }).toMatch(/^\/s\//);
    await driver.navigate("tg-app://localhost" + shelfPath(HOME));
    await expect.poll(() => notes(driver), { timeout: 20_000 }).toEqual(["Groceries"]);
    expect(await driver.execute<string>("return document.querySelector('.shelf-menu-button')?.textContent ?? ''")).toContain("Ann's Shelf");
  });

  it("a shelf the service deletes sends the frame home; asked again at once, it says it is not shared", async () => {
    await driver.navigate("tg-app://localhost" + shelfPath(GONE));
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.shelf-menu-button')"), { timeout: 20_000 }).toBe(true);
    rig.double!.ctl.deleteShelf({ shelf: GONE });
    rig.double!.ctl.pushPull({ shelf: GONE });
    // Home settles on another shelf first (it reads the list again), then the shelf is asked for.
    await expect.poll(() => path(driver), { timeout: 30_000 }).toMatch(/^\/s\/(?!2GNE)/);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.shelf-menu-button')"), { timeout: 20_000 }).toBe(true);
    await go(driver, shelfPath(GONE));
    await expect.poll(() => alerts(driver), { timeout: 20_000 }).toContain("That shelf isn't shared with this account.");
  });

  it("leaving a shared shelf goes home, and the switcher no longer lists it", async () => {
    await driver.navigate("tg-app://localhost" + shelfPath(CLUB));
    await menuItem(driver, "Leave this shelf…");
    expect(await activeLabel(driver)).toBe("button Cancel");
    await bothLooks(rig, driver, "leave");
    await driver.keys(ESCAPE);
    await expect.poll(() => dialogOpen(driver)).toBe(false);
    expect(await activeLabel(driver)).toContain("Club");
    await menuItem(driver, "Leave this shelf…");
    await tabTo(driver, "Leave");
    await driver.keys(ENTER);
    await expect.poll(() => path(driver), { timeout: 20_000 }).not.toBe(shelfPath(CLUB));
    await expect.poll(() => path(driver), { timeout: 20_000 }).toMatch(/^\/s\//);
    await openShelfMenu(driver);
    // The account's other shelves are listed, Club no longer.
    await expect.poll(() => menuButtons(driver)).toContain("Ann's Shelf");
    await expect.poll(() => menuButtons(driver)).not.toContain("Club");
    await driver.keys(ESCAPE);
  });

  it("closing shelves on this device: home opens the one still kept, and the last one kept says it is the only one", async () => {
    await driver.navigate("tg-app://localhost" + shelfPath(HOME));
    await expect.poll(() => notes(driver), { timeout: 20_000 }).toEqual(["Groceries"]);
    await menuItem(driver, "Close on this device…");
    await bothLooks(rig, driver, "close-here");
    await tabTo(driver, "Close on this device");
    await driver.keys(ENTER);
    await expect.poll(() => path(driver), { timeout: 30_000 }).toBe(shelfPath(WORK));
    expect(await driver.execute<string | null>("return localStorage.getItem('tessellated-grove:closedShelves')")).toContain(HOME);

    await menuItem(driver, "Close on this device…");
    await tabTo(driver, "Close on this device");
    await driver.keys(ENTER);
    await expect.poll(() => alerts(driver), { timeout: 20_000 }).toContain("This is the only one of your shelves this device keeps. Open another shelf here first.");
    expect(await alerts(driver)).toContain("Could not close the shelf");
    await bothLooks(rig, driver, "close-here-only");
    await driver.keys(ESCAPE);
  });

  it("a deleted shelf is listed with its restore date and comes back with Restore", async () => {
    await expect.poll(() => path(driver)).toBe(shelfPath(WORK));
    await menuItem(driver, "Delete this shelf…");
    expect(await activeLabel(driver)).toBe("textbox Shelf name");
    await driver.keys(..."Work", ENTER);
    await expect.poll(() => path(driver), { timeout: 20_000 }).not.toBe(shelfPath(WORK));
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.shelf-menu-button')"), { timeout: 20_000 }).toBe(true);
    await menuItem(driver, "Deleted shelves…");
    await expect.poll(() => driver.execute<string>("return document.querySelector('[role=dialog]')?.innerText ?? ''"), { timeout: 20_000 }).toContain("You can restore it until");
    await bothLooks(rig, driver, "deleted-shelves");
    // The button is named by its visible word; the shelf it restores is its description.
    await tabTo(driver, "Restore");
    expect(await driver.execute<string>("const ids = document.activeElement.getAttribute('aria-describedby').split(' '); return ids.map((id) => document.getElementById(id).textContent).join(' ')")).toMatch(/^Work Deleted .* You can restore it until /);
    await driver.keys(ENTER);
    await expect.poll(() => driver.execute<string>("return document.querySelector('[role=dialog]')?.innerText ?? ''"), { timeout: 20_000 }).toContain("Work is restored. It is back with your shelves.");
    await driver.keys(ESCAPE);
    await expect.poll(() => dialogOpen(driver)).toBe(false);
  });
});
