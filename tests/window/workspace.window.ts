// The workspace of a shelf in the real window, by keyboard alone: the tree of a first start,
// a folder made as "Plans" and renamed "Plans 2026", a note renamed in place, the pane resized
// from its separator; the footer says the shelf is saved on this device; after a restart the
// open folders, the pane's width and every name are as they were left; Ctrl+Shift+F searches
// all notes by title; Shift+Enter peeks at a note beside the page. Screenshots in Paper and Night are kept in TG_WINDOW_SHOTS.

import { resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { Driver } from "./driver";
import { axe, fontsLoaded } from "./pageChecks";
import { deadOrigin, offlineStart, type DeadOrigin } from "./offline";
import { keptLocalStorage, shot } from "./restarts";
import { WindowRig } from "./session";
import { activeLabel, bothLooks, caretTo, focusedRow, footer, KEY, paneWidth, tabTo, treeRows, typeText } from "./workspaceSteps";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const { ENTER, RIGHT, F2, CONTROL } = KEY;

describe.skipIf(!probe)("the workspace of a shelf in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  let driver: Driver;
  let origin: DeadOrigin;
  const offline = () => offlineStart(origin);
  let widthBefore = 0;

  beforeAll(async () => {
    origin = await deadOrigin();
    await rig.start();
  });

  afterAll(async () => {
    await driver?.end();
    await rig.stop();
    await origin.close();
  });

  it("a first start shows the tree, the desk and a footer saying the shelf is saved here", async () => {
    driver = await rig.open(offline());
    await expect.poll(() => treeRows(driver), { timeout: 10_000 }).toEqual(["1 All notes", "1 Bookmarks", "1 Recent", "1 Shelf (open)", "2 Start here", "1 Trash"]);
    await expect.poll(() => footer(driver), { timeout: 10_000 }).toBe("Saved on this device");
    await fontsLoaded(driver);
    await shot(rig, driver, "workspace-first-start-paper.png");
    expect(await axe(driver)).toEqual([]);
  });

  it("makes the folder Plans from the pane's header and renames it Plans 2026, by keyboard", async () => {
    await driver.execute("document.activeElement?.blur(); return null");
    await tabTo(driver, "New folder");
    await driver.keys(ENTER);
    await expect.poll(() => activeLabel(driver)).toBe("textbox New folder name");
    await typeText(driver, "Plans");
    await shot(rig, driver, "workspace-new-folder-paper.png");
    expect(await axe(driver)).toEqual([]);
    await driver.keys(ENTER);
    await expect.poll(() => treeRows(driver)).toEqual(["1 All notes", "1 Bookmarks", "1 Recent", "1 Shelf (open)", "2 Start here", "2 Plans", "1 Trash"]);
    // The focus comes back to the tree, the caret on the new folder; F2 names it again.
    await expect.poll(() => focusedRow(driver)).toBe("Plans");
    await driver.keys(F2);
    await expect.poll(() => activeLabel(driver)).toBe("textbox Rename Plans");
    await driver.chord(CONTROL, "a");
    await typeText(driver, "Plans 2026");
    await driver.keys(ENTER);
    await expect.poll(() => treeRows(driver)).toContain("2 Plans 2026");
    await expect.poll(() => footer(driver), { timeout: 10_000 }).toBe("Saved on this device");
  });

  it("renames the welcome note in place, opens the folder and widens the pane from its separator", async () => {
    await expect.poll(() => focusedRow(driver)).toBe("Plans 2026");
    await driver.keys(KEY.HOME);
    await caretTo(driver, "Start here");
    await driver.keys(F2);
    await expect.poll(() => activeLabel(driver)).toBe("textbox Rename Start here");
    await driver.chord(CONTROL, "a");
    await typeText(driver, "Welcome");
    await driver.keys(ENTER);
    await expect.poll(() => treeRows(driver)).toContain("2 Welcome");
    await expect.poll(() => focusedRow(driver)).toBe("Welcome");
    await caretTo(driver, "Plans 2026");
    await driver.keys(RIGHT);
    await expect.poll(() => treeRows(driver)).toContain("2 Plans 2026 (open)");
    widthBefore = await paneWidth(driver);
    await tabTo(driver, "Resize shelf");
    await driver.keys(RIGHT, RIGHT, RIGHT, RIGHT, RIGHT);
    await expect.poll(() => paneWidth(driver)).toBe(widthBefore + 50);
    await shot(rig, driver, "workspace-renamed-paper.png");
    expect(await axe(driver)).toEqual([]);
  });

  it("Ctrl+Shift+F opens all notes with the search focused; a title search lists the note as a link to it", async () => {
    await driver.chord(CONTROL, KEY.SHIFT, "f");
    await expect.poll(() => activeLabel(driver)).toBe("searchbox Search notes");
    expect(new URL(await driver.url()).pathname).toMatch(/\/folder\/all-notes$/);
    await typeText(driver, "welc");
    await expect.poll(() => driver.execute<string>("return document.querySelector('.all-notes-found')?.textContent ?? ''")).toBe("1 note found.");
    await driver.keys(KEY.TAB);
    expect(await activeLabel(driver)).toBe("link Welcome");
    await bothLooks(rig, driver, "workspace-search");
    await driver.chord(KEY.SHIFT, KEY.TAB);
    await driver.chord(CONTROL, "a");
    await typeText(driver, "nothing like it");
    await expect.poll(() => driver.execute<string>("return document.querySelector('.all-notes-found')?.textContent ?? ''")).toBe("No note has that in its title.");
  });

  it("Shift+Enter on a note peeks at it beside the page, the page keeping its room; Close peek puts it away", async () => {
    await driver.execute("document.activeElement?.blur(); return null");
    for (let i = 0; i < 30 && (await focusedRow(driver)) === ""; i++) await driver.keys(KEY.TAB);
    await driver.keys(KEY.HOME);
    await caretTo(driver, "Welcome");
    await driver.chord(KEY.SHIFT, ENTER);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('aside.peek .cm-content')"), { timeout: 20_000 }).toBe(true);
    expect(new URL(await driver.url()).searchParams.get("peek")).not.toBeNull();
    // The page beside keeps at least 360 px; the peek takes what is left up to its own width.
    const [page, peek] = await driver.execute<[number, number]>("return [document.querySelector('.desk-main').getBoundingClientRect().width, document.querySelector('aside.peek').getBoundingClientRect().width]");
    expect(page).toBeGreaterThanOrEqual(360);
    expect(peek).toBeGreaterThanOrEqual(320);
    expect(peek).toBeLessThanOrEqual(480);
    await bothLooks(rig, driver, "workspace-peek");
    await driver.execute("document.activeElement?.blur(); return null");
    await tabTo(driver, "Close peek");
    await driver.keys(ENTER);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('aside.peek')")).toBe(false);
    expect(new URL(await driver.url()).searchParams.get("peek")).toBeNull();
  });

  it("after a restart, in Night, the names, the open folder and the pane's width are as they were", async () => {
    const kept = await keptLocalStorage(rig, driver);
    await rig.close(driver);
    driver = await rig.open({ ...offline(), scenario: [kept, rig.themeScript("night")] });
    await expect.poll(() => treeRows(driver), { timeout: 10_000 }).toEqual(["1 All notes", "1 Bookmarks", "1 Recent", "1 Shelf (open)", "2 Welcome", "2 Plans 2026 (open)", "1 Trash"]);
    expect(await paneWidth(driver)).toBe(widthBefore + 50);
    await expect.poll(() => footer(driver), { timeout: 10_000 }).toBe("Saved on this device");
    await fontsLoaded(driver);
    await shot(rig, driver, "workspace-restarted-night.png");
    expect(await axe(driver)).toEqual([]);
  });
});
