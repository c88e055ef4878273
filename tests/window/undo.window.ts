// Undo and Redo keys in the real window, by keyboard alone: Ctrl+Z and Ctrl+Shift+Z (or Ctrl+Y)
// with the caret in the shelf pane's tree run the shelf's history, anywhere else the page's, and
// say what they did in the undo toast; typed into a dialog's field they are the field's own. A
// rename made in the tree is undone and done again; a note bookmarked from its page shows in the
// Bookmarks band and, with its visit, in Recent, also after a restart (the device person's marks).
// Screenshots in Paper and Night are kept in TG_WINDOW_SHOTS; axe checks each state.

import { resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { Driver } from "./driver";
import { axe, fontsLoaded } from "./pageChecks";
import { deadOrigin, offlineStart, type DeadOrigin } from "./offline";
import { keptLocalStorage } from "./restarts";
import { WindowRig } from "./session";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const TAB = "\uE004";
const ENTER = "\uE007";
const ESCAPE = "\uE00C";
const CONTROL = "\uE009";
const SHIFT = "\uE008";
const ARROW_DOWN = "\uE015";
const ARROW_RIGHT = "\uE014";
const F2 = "\uE032";
const HOME = "\uE011";

const toast = (driver: Driver) => driver.execute<string>(`return document.querySelector(".undo-toast")?.textContent ?? ""`);
const labels = (driver: Driver) => driver.execute<string[]>(`return [...document.querySelectorAll(".shelf-pane .tree-label")].map((label) => label.textContent)`);
const activeLabel = async (driver: Driver) => {
  const active = await driver.active();
  return `${await driver.computedRole(active)} ${await driver.computedLabel(active)}`;
};

/** The tree's rows as "level label" lines, with the open state of rows that open. */
const treeRows = (driver: Driver) =>
  driver.execute<string[]>(
    `return [...document.querySelectorAll(".tree [role=treeitem]")].sort((a, b) => a.offsetTop - b.offsetTop).map((row) => row.getAttribute("aria-level") + " " + row.querySelector(".tree-label")?.textContent + (row.getAttribute("aria-expanded") === "true" ? " (open)" : ""))`,
  );
/** The rows inside a band of the tree (the rows after it one level down). */
async function bandRows(driver: Driver, band: string): Promise<string[]> {
  const rows = await treeRows(driver);
  const at = rows.findIndex((row) => row.startsWith("1 " + band));
  const out: string[] = [];
  for (const row of rows.slice(at + 1)) {
    if (row.startsWith("1 ")) break;
    out.push(row);
  }
  return out;
}
/** The focused element's aria-disabled ("" when it has none). */
const ariaDisabled = (driver: Driver) => driver.execute<string>(`return document.activeElement?.getAttribute("aria-disabled") ?? ""`);
const noteStatus = (driver: Driver) => driver.execute<string>(`return document.querySelector(".note-save-state")?.textContent ?? ""`);
const bookmarkButton = (driver: Driver) =>
  driver.execute<string>(`const b = [...document.querySelectorAll(".note-header .note-tool")].find((b) => /ookmark/.test(b.textContent)); return b ? b.textContent + (b.getAttribute("aria-pressed") === "true" ? " (pressed)" : "") : ""`);

async function tabTo(driver: Driver, name: string): Promise<void> {
  await driver.execute("document.activeElement?.blur(); return null");
  for (let i = 0; i < 40; i++) {
    if ((await activeLabel(driver)).endsWith(" " + name)) return;
    await driver.keys(TAB);
  }
  expect(await activeLabel(driver)).toContain(name);
}

async function shot(rig: WindowRig, driver: Driver, name: string): Promise<void> {
  await driver.executeAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
  rig.save(name, await driver.screenshot());
}

const activeRow = (driver: Driver) => driver.execute<string | null>(`const a = document.activeElement; return a?.classList.contains("tree-row") ? a.textContent : null`);

/** Puts the tree's caret on the row of that label, by keyboard. */
async function caretOn(driver: Driver, name: string): Promise<void> {
  if ((await driver.execute<boolean>("return !document.activeElement?.closest('.tree')")) === true) await driver.execute("document.activeElement?.blur(); return null");
  for (let i = 0; i < 40 && (await activeRow(driver)) === null; i++) await driver.keys(TAB);
  if (!((await activeRow(driver)) ?? "").includes(name)) await driver.keys(HOME);
  for (let i = 0; i < 16 && !((await activeRow(driver)) ?? "").includes(name); i++) await driver.keys(ARROW_DOWN);
  expect(await activeRow(driver)).toContain(name);
}

describe.skipIf(!probe)("undo and redo keys in the real window", () => {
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

  it("with the caret in the shelf pane, Ctrl+Z and Ctrl+Shift+Z run the shelf's history and say it is empty", async () => {
    driver = await rig.open(offline());
    await expect.poll(() => labels(driver), { timeout: 10_000, interval: 50 }).toContain("Start here");
    await fontsLoaded(driver);
    await caretOn(driver, "Start here");
    await driver.chord(CONTROL, "z");
    await expect.poll(() => toast(driver), { timeout: 10_000 }).toBe("Nothing to undo in the shelf.");
    await shot(rig, driver, "undo-toast-paper.png");
    expect(await axe(driver)).toEqual([]);
    await driver.chord(CONTROL, SHIFT, "z");
    await expect.poll(() => toast(driver), { timeout: 10_000 }).toBe("Nothing to redo in the shelf.");
  });

  it("outside the shelf pane the keys run the page's history", async () => {
    await tabTo(driver, "Resize shelf");
    await driver.chord(CONTROL, "z");
    await expect.poll(() => toast(driver), { timeout: 10_000 }).toBe("Nothing to undo on this page. Changes made on other pages are undone on those pages.");
    await driver.chord(CONTROL, "y");
    await expect.poll(() => toast(driver), { timeout: 10_000 }).toBe("Nothing to redo on this page.");
  });

  it("Ctrl+Z typed into a dialog's field is the field's own", async () => {
    await tabTo(driver, (await driver.execute<string>(`return document.querySelector(".shelf-menu-button")?.textContent ?? ""`)).replace("▾", "").trim());
    await driver.keys(ENTER);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.shelf-menu-list')")).toBe(true);
    for (let i = 0; i < 12 && !(await activeLabel(driver)).endsWith(" New shelf…"); i++) await driver.keys(TAB);
    await driver.keys(ENTER);
    await expect.poll(() => activeLabel(driver)).toBe("textbox Shelf name");
    await driver.keys("x");
    await driver.chord(CONTROL, "z");
    await driver.keys(ESCAPE);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('[role=dialog]')")).toBe(false);
    expect(await toast(driver)).toBe("Nothing to redo on this page.");
  });

  it("a rename made in the tree is undone and done again from the shelf pane", async () => {
    await caretOn(driver, "Start here");
    await driver.keys(F2);
    await expect.poll(() => activeLabel(driver)).toBe("textbox Rename Start here");
    await driver.chord(CONTROL, "a");
    await driver.keys(..."Welcome".split(""));
    await driver.keys(ENTER);
    await expect.poll(() => labels(driver)).toContain("Welcome");
    await expect.poll(() => activeRow(driver)).toContain("Welcome");
    await driver.chord(CONTROL, "z");
    await expect.poll(() => toast(driver), { timeout: 10_000 }).toBe("Undid: Edit 1 record");
    await expect.poll(() => labels(driver)).toContain("Start here");
    expect(await labels(driver)).not.toContain("Welcome");
    await shot(rig, driver, "undo-rename-undone-paper.png");
    expect(await axe(driver)).toEqual([]);
    await caretOn(driver, "Start here");
    await driver.chord(CONTROL, SHIFT, "z");
    await expect.poll(() => toast(driver), { timeout: 10_000 }).toBe("Redid: Edit 1 record");
    await expect.poll(() => labels(driver)).toContain("Welcome");
  });

  it("a note bookmarked from its page shows in the Bookmarks band, and its visit in Recent", async () => {
    await caretOn(driver, "Welcome");
    await driver.keys(ENTER);
    await expect.poll(() => bookmarkButton(driver), { timeout: 10_000 }).toBe("Bookmark");
    // The note opens with the caret in its body (where Tab indents): Escape hands the focus back
    // to the tree, and Tab goes on from there to the note's header.
    await expect.poll(() => activeLabel(driver), { timeout: 10_000 }).toBe("textbox Note body");
    await driver.keys(ESCAPE);
    await expect.poll(() => driver.execute<boolean>("return !!document.activeElement?.closest('.tree')")).toBe(true);
    for (let i = 0; i < 20 && (await activeLabel(driver)) !== "button Bookmark"; i++) await driver.keys(TAB);
    expect(await activeLabel(driver)).toBe("button Bookmark");
    await driver.keys(ENTER);
    await expect.poll(() => bookmarkButton(driver), { timeout: 10_000 }).toBe("Remove bookmark (pressed)");
    // The bookmark is a step of the note page's history: its Undo takes it back, Redo again.
    // Redo, with nothing to redo, is only marked disabled: it keeps its place in the tab order.
    await driver.chord(SHIFT, TAB);
    expect(await activeLabel(driver)).toBe("button Redo");
    expect(await ariaDisabled(driver)).toBe("true");
    await driver.chord(SHIFT, TAB);
    expect(await activeLabel(driver)).toBe("button Undo");
    await driver.keys(ENTER);
    await expect.poll(() => noteStatus(driver), { timeout: 10_000 }).toBe("Undid: Bookmark item");
    await expect.poll(() => bookmarkButton(driver), { timeout: 10_000 }).toBe("Bookmark");
    // Its last step undone, Undo turns disabled and keeps the focus.
    await expect.poll(() => ariaDisabled(driver), { timeout: 10_000 }).toBe("true");
    expect(await activeLabel(driver)).toBe("button Undo");
    await driver.keys(TAB);
    expect(await activeLabel(driver)).toBe("button Redo");
    await driver.keys(ENTER);
    await expect.poll(() => noteStatus(driver), { timeout: 10_000 }).toBe("Redid: Bookmark item");
    await expect.poll(() => bookmarkButton(driver), { timeout: 10_000 }).toBe("Remove bookmark (pressed)");
    // With nothing left to redo, Redo keeps the focus, and pressing it again does nothing.
    await expect.poll(() => ariaDisabled(driver), { timeout: 10_000 }).toBe("true");
    expect(await activeLabel(driver)).toBe("button Redo");
    await shot(rig, driver, "bookmarked-note-paper.png");
    expect(await axe(driver)).toEqual([]);
    await driver.keys(ENTER);
    await driver.chord(SHIFT, TAB);
    expect(await activeLabel(driver)).toBe("button Undo");
    expect(await noteStatus(driver)).toBe("Redid: Bookmark item");
    expect(await bookmarkButton(driver)).toBe("Remove bookmark (pressed)");
    // Escape leaves the note for the tree (a Tab inside the note's body would indent it).
    await driver.keys(ESCAPE);
    await expect.poll(() => driver.execute<boolean>("return !!document.activeElement?.closest('.tree')")).toBe(true);
    await caretOn(driver, "Bookmarks");
    await driver.keys(ARROW_RIGHT);
    await expect.poll(() => bandRows(driver, "Bookmarks")).toEqual(["2 Welcome"]);
    await caretOn(driver, "Recent");
    await driver.keys(ARROW_RIGHT);
    await expect.poll(() => bandRows(driver, "Recent")).toEqual(["2 Welcome"]);
    await shot(rig, driver, "bookmarked-paper.png");
    expect(await axe(driver)).toEqual([]);
  });

  it("after a restart, in Night, the bookmark and the visit are there, and the toast reads the same", async () => {
    const kept = await keptLocalStorage(rig, driver);
    await rig.close(driver);
    driver = await rig.open({ ...offline(), scenario: [kept, rig.themeScript("night")] });
    await expect.poll(() => labels(driver), { timeout: 10_000, interval: 50 }).toContain("Welcome");
    await expect.poll(() => bandRows(driver, "Bookmarks"), { timeout: 10_000 }).toEqual(["2 Welcome"]);
    await expect.poll(() => bandRows(driver, "Recent"), { timeout: 10_000 }).toEqual(["2 Welcome"]);
    await fontsLoaded(driver);
    await shot(rig, driver, "bookmarked-restarted-night.png");
    expect(await axe(driver)).toEqual([]);
    await caretOn(driver, "Shelf");
    await driver.chord(CONTROL, "z");
    await expect.poll(() => toast(driver), { timeout: 10_000 }).toBe("Nothing to undo in the shelf.");
    await shot(rig, driver, "undo-toast-night.png");
    expect(await axe(driver)).toEqual([]);
  });
});
