// Shelves on this device in the real window: the first start with no network makes "My Shelf"
// with its welcome note, and shelves made, renamed and deleted through the shelf menu and its
// dialogs by keyboard alone are found as they were left after a restart. Screenshots of the
// frame and the dialogs in Paper and Night are kept in TG_WINDOW_SHOTS.

import { resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { Driver } from "./driver";
import { axe, fontsLoaded } from "./pageChecks";
import { keptLocalStorage, shot } from "./restarts";
import { deadOrigin, offlineStart, type DeadOrigin } from "./offline";
import { WindowRig } from "./session";
import { deleteElsewhere } from "./shelvesOtherWindow";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const TAB = "\uE004";
const ENTER = "\uE007";
const ESCAPE = "\uE00C";

const text = (driver: Driver, css: string) => driver.execute<string>(`return document.querySelector(arguments[0])?.textContent ?? ""`, css);
const notes = (driver: Driver) => driver.execute<string[]>(`return [...document.querySelectorAll(".tree-row-note:not([data-caret-key*=':']) .tree-label")].map((label) => label.textContent)`);
const switcher = (driver: Driver) => driver.execute<string[]>(`return [...document.querySelectorAll(".shelf-menu-list ul button")].map((b) => b.textContent)`);
const activeLabel = async (driver: Driver) => {
  const active = await driver.active();
  return `${await driver.computedRole(active)} ${await driver.computedLabel(active)}`;
};

/** Tabs from the page's start until the focused control is the one named. */
async function tabTo(driver: Driver, name: string): Promise<void> {
  for (let i = 0; i < 12; i++) {
    if ((await activeLabel(driver)).endsWith(" " + name)) return;
    await driver.keys(TAB);
  }
  expect(await activeLabel(driver)).toContain(name);
}

async function openMenu(driver: Driver): Promise<void> {
  await driver.execute("document.activeElement?.blur(); return null");
  await tabTo(driver, (await text(driver, ".shelf-menu-button")).replace("▾", "").trim());
  await driver.keys(ENTER);
  await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.shelf-menu-list')")).toBe(true);
}



async function typeText(driver: Driver, words: string): Promise<void> {
  await driver.keys(...words.split(""));
}

describe.skipIf(!probe)("shelves on this device in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  let driver: Driver;
  let origin: DeadOrigin;
  const offline = () => offlineStart(origin);

  beforeAll(async () => {
    origin = await deadOrigin();
    await rig.start();
  });

  afterAll(async () => {
    await driver?.end();
    await rig.stop();
    await origin.close();
  });

  it("a first start with no network writes at once in My Shelf, opened on Start here", async () => {
    const began = Date.now();
    driver = await rig.open(offline());
    await expect.poll(() => text(driver, ".shelf-menu-button"), { timeout: 20_000, interval: 50 }).toContain("My Shelf");
    await expect.poll(() => notes(driver), { timeout: 20_000, interval: 50 }).toEqual(["Start here"]);
    expect(Date.now() - began).toBeLessThan(60_000);
    expect(origin.tries()).toBe(0);
    await fontsLoaded(driver);
    await shot(rig, driver, "shelves-first-start-paper.png");
    expect(await axe(driver)).toEqual([]);
  });

  it("makes Trip from the shelf menu by keyboard alone; the dialog opens on its field and Escape closes it", async () => {
    await openMenu(driver);
    expect(await activeLabel(driver)).toBe("button My Shelf");
    await shot(rig, driver, "shelves-menu-paper.png");
    expect(await axe(driver)).toEqual([]);
    await tabTo(driver, "New shelf…");
    await driver.keys(ENTER);
    await expect.poll(() => activeLabel(driver)).toBe("textbox Shelf name");
    await driver.keys(ESCAPE);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('[role=dialog]')")).toBe(false);
    await openMenu(driver);
    await tabTo(driver, "New shelf…");
    await driver.keys(ENTER);
    await expect.poll(() => activeLabel(driver)).toBe("textbox Shelf name");
    await typeText(driver, "Trip");
    await shot(rig, driver, "shelves-new-paper.png");
    expect(await axe(driver)).toEqual([]);
    await driver.keys(ENTER);
    await expect.poll(() => text(driver, ".shelf-menu-button")).toContain("Trip");
    expect(await notes(driver)).toEqual([]);
  });

  it("after a restart Trip opens again and the switcher lists both", async () => {
    const kept = await keptLocalStorage(rig, driver);
    await rig.close(driver);
    driver = await rig.open({ ...offline(), scenario: [kept] });
    await expect.poll(() => text(driver, ".shelf-menu-button"), { timeout: 10_000 }).toContain("Trip");
    await openMenu(driver);
    expect(await switcher(driver)).toEqual(["My Shelf", "Trip"]);
    await driver.keys(ESCAPE);
    await expect.poll(() => activeLabel(driver)).toBe("button Trip");
  });

  it("a rename survives a restart", async () => {
    await openMenu(driver);
    await tabTo(driver, "Rename shelf…");
    await driver.keys(ENTER);
    await expect.poll(() => activeLabel(driver)).toBe("textbox Shelf name");
    await driver.chord("\uE009", "a");
    await typeText(driver, "Journey");
    await driver.keys(ENTER);
    await expect.poll(() => text(driver, ".shelf-menu-button")).toContain("Journey");
    const kept = await keptLocalStorage(rig, driver);
    await rig.close(driver);
    driver = await rig.open({ ...offline(), scenario: [kept, rig.themeScript("night")] });
    await expect.poll(() => text(driver, ".shelf-menu-button"), { timeout: 10_000 }).toContain("Journey");
    await fontsLoaded(driver);
    await shot(rig, driver, "shelves-frame-night.png");
    expect(await axe(driver)).toEqual([]);
  });

  it("deleting the open shelf by its typed name moves to My Shelf first; it is gone after a restart", async () => {
    await openMenu(driver);
    await tabTo(driver, "Delete this shelf…");
    await driver.keys(ENTER);
    await expect.poll(() => activeLabel(driver)).toBe("textbox Shelf name");
    await shot(rig, driver, "shelves-delete-night.png");
    expect(await axe(driver)).toEqual([]);
    await typeText(driver, "journey");
    await driver.keys(ENTER);
    await expect.poll(() => text(driver, "[role=alert]")).toBe("Type the shelf's name exactly.");
    expect(await activeLabel(driver)).toBe("textbox Shelf name");
    await driver.chord("\uE009", "a");
    await typeText(driver, "Journey");
    await driver.keys(ENTER);
    await expect.poll(() => text(driver, ".shelf-menu-button"), { timeout: 10_000 }).toContain("My Shelf");
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('[role=dialog]')")).toBe(false);
    await rig.close(driver);
    driver = await rig.open(offline());
    await expect.poll(() => text(driver, ".shelf-menu-button"), { timeout: 10_000 }).toContain("My Shelf");
    await openMenu(driver);
    expect(await switcher(driver)).toEqual(["My Shelf"]);
    expect(origin.tries()).toBe(0);
  });

  it("another window deleting the open shelf sends this one home to My Shelf; by keyboard, both looks, axe clean", async () => {
    // The switcher the last step looked at is put away first.
    if (await driver.execute<boolean>("return !!document.querySelector('.shelf-menu-list')")) await driver.keys(ESCAPE);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.shelf-menu-list')")).toBe(false);
    await openMenu(driver);
    await tabTo(driver, "New shelf…");
    await driver.keys(ENTER);
    await expect.poll(() => activeLabel(driver)).toBe("textbox Shelf name");
    await typeText(driver, "Away");
    await driver.keys(ENTER);
    await expect.poll(() => text(driver, ".shelf-menu-button")).toContain("Away");
    const away = new URL(await driver.url()).pathname.split("/")[2] ?? "";
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.workspace .shelf-pane')")).toBe(true);
    expect(await deleteElsewhere(driver, away)).toBe("deleting");
    await expect.poll(() => text(driver, ".shelf-menu-button"), { timeout: 20_000 }).toContain("My Shelf");
    await expect.poll(() => notes(driver)).toEqual(["Start here"]);
    expect(new URL(await driver.url()).pathname).not.toContain(away);
    // This window finishes the removal the other one began: the shelf's databases go.
    await expect
      .poll(() =>
        driver.executeAsync<string[]>(
          "const done = arguments[arguments.length - 1]; indexedDB.databases().then((list) => done(list.map((d) => d.name).filter((n) => n.includes(arguments[0]))), () => done(['unread']))",
          away,
        ),
      )
      .toEqual([]);
    for (const night of [false, true]) {
      await driver.execute("document.documentElement.classList.toggle('theme-night', arguments[0]); return null", night);
      await fontsLoaded(driver);
      await shot(rig, driver, `shelves-deleted-elsewhere-${night ? "night" : "paper"}.png`);
      expect(await axe(driver), night ? "night" : "paper").toEqual([]);
    }
    await openMenu(driver);
    expect(await switcher(driver)).toEqual(["My Shelf"]);
    await driver.keys(ESCAPE);
    await expect.poll(() => activeLabel(driver)).toBe("button My Shelf");
  });
});
