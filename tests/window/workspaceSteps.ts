// Steps the real-window tests of the workspace share: reading the shelf tree, its caret and the
// footer's line; moving the focus by keyboard; and writing a note from another device through
// the service double.

import { expect } from "vitest";

import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import type { DeviceEngine } from "../../shared/src/engine/device";
import { syncEngine } from "../../shared/src/engine/device/sync.test-support";
import { newId } from "../../shared/src/ids";
import { notesApp } from "../../shared/src/notesApp/app";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import type { Driver } from "./driver";
import { axe, fontsLoaded } from "./pageChecks";
import { shot } from "./restarts";
import type { WindowRig } from "./session";

export const KEY = {
  TAB: "\uE004",
  ENTER: "\uE007",
  ESCAPE: "\uE00C",
  UP: "\uE013",
  DOWN: "\uE015",
  LEFT: "\uE012",
  RIGHT: "\uE014",
  HOME: "\uE011",
  F2: "\uE032",
  CONTROL: "\uE009",
  SHIFT: "\uE008",
} as const;

/** The tree's rows as "level label" lines, with "(open)" on rows that are open. */
export const treeRows = (driver: Driver) =>
  driver.execute<string[]>(
    `return [...document.querySelectorAll(".tree [role=treeitem]")].sort((a, b) => a.offsetTop - b.offsetTop).map((row) => row.getAttribute("aria-level") + " " + row.querySelector(".tree-label")?.textContent + (row.getAttribute("aria-expanded") === "true" ? " (open)" : ""))`,
  );

/** The words of the footer's sync line. */
export const footer = (driver: Driver) => driver.execute<string>(`return document.querySelector(".sync-line .sync-text")?.textContent ?? ""`);

export const paneWidth = (driver: Driver) => driver.execute<number>(`return Math.round(document.querySelector(".shelf-pane").getBoundingClientRect().width)`);

/** The focused element's role and accessible name, "role name". */
export async function activeLabel(driver: Driver): Promise<string> {
  const active = await driver.active();
  return `${await driver.computedRole(active)} ${await driver.computedLabel(active)}`;
}

/** Tabs (or Shift+Tabs) until the focused control is the one named. */
export async function tabTo(driver: Driver, name: string, back = false): Promise<void> {
  for (let i = 0; i < 30; i++) {
    if ((await activeLabel(driver)).endsWith(" " + name)) return;
    if (back) await driver.chord(KEY.SHIFT, KEY.TAB);
    else await driver.keys(KEY.TAB);
  }
  expect(await activeLabel(driver)).toContain(name);
}

/** The name of the tree row that has the focus ("" when focus is elsewhere). */
export const focusedRow = (driver: Driver) =>
  driver.execute<string>(`const row = document.activeElement?.closest("[role=treeitem]"); return row && row === document.activeElement ? row.querySelector(".tree-label")?.textContent ?? "" : ""`);

/** Moves the tree's caret down until it stands on the row named. */
export async function caretTo(driver: Driver, name: string): Promise<void> {
  for (let i = 0; i < 30; i++) {
    if ((await focusedRow(driver)) === name) return;
    await driver.keys(KEY.DOWN);
  }
  expect(await focusedRow(driver)).toBe(name);
}

export async function typeText(driver: Driver, words: string): Promise<void> {
  await driver.keys(...words.split(""));
}

/** Writes a note into an account shelf from another device (the test process), through the double the page is pointed at. */
export async function writeElsewhere(shelf: string, uid: string, title: string): Promise<void> {
  const holder: { engine?: DeviceEngine } = {};
  const net = accountTransport(shelf, () => holder.engine?.device ?? "");
  const { engine } = await syncEngine(net, new MemoryDevice(), "shelf", notesApp, newId);
  holder.engine = engine;
  await engine.setActor({ uid, role: "owner" });
  await engine.pull();
  const out = await engine.mutate("note.create", { id: newId(), title, folderId: null, content: title + "\n" });
  expect(out.status).toBe("applied");
  expect(await engine.push()).toBe("done");
}

/** Both looks of what shows now, switched in place: each shot as `<name>-paper.png` and `<name>-night.png`, and clean for axe. */
export async function bothLooks(rig: WindowRig, driver: Driver, name: string): Promise<void> {
  for (const night of [false, true]) {
    await driver.execute("document.documentElement.classList.toggle('theme-night', arguments[0]); return null", night);
    await fontsLoaded(driver);
    await shot(rig, driver, `${name}-${night ? "night" : "paper"}.png`);
    expect(await axe(driver), `${name} ${night ? "night" : "paper"}`).toEqual([]);
  }
  await driver.execute("document.documentElement.classList.remove('theme-night'); return null");
}
