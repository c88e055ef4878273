// Steps the window tests take by keyboard: the focused control's role and name, typing into a
// field, tabbing to a control by its name, and waiting for the next painted frame.

import { expect } from "vitest";

import type { Driver } from "./driver";
import { axe, fontsLoaded } from "./pageChecks";
import type { WindowRig } from "./session";

const TAB = "\uE004";

/** The focused element's computed role and accessible name, "role name". */
export async function activeLabel(driver: Driver): Promise<string> {
  const active = await driver.active();
  return `${await driver.computedRole(active)} ${await driver.computedLabel(active)}`;
}

/** Focuses the field (selecting what it holds) and types the value. */
export async function typeInto(driver: Driver, css: string, value: string): Promise<void> {
  await expect.poll(() => driver.execute<boolean>("return !!document.querySelector(arguments[0])", css), { timeout: 20_000 }).toBe(true);
  await driver.execute("const f = document.querySelector(arguments[0]); f.focus(); f.select?.(); return null", css);
  await driver.keys(...value);
}

/** Tabs until the focused control is the one named. */
export async function tabTo(driver: Driver, name: string, max = 30): Promise<void> {
  for (let i = 0; i < max; i++) {
    if ((await activeLabel(driver)).endsWith(" " + name)) return;
    await driver.keys(TAB);
  }
  expect(await activeLabel(driver)).toContain(name);
}

/** Resolves once two more frames were painted. */
export async function painted(driver: Driver): Promise<void> {
  await driver.executeAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
}

/** Screenshots in both looks (switched in place), each clean for axe, once the shelf has sent what it owed (the footer's line at rest). */
export async function bothLooks(rig: WindowRig, driver: Driver, name: string): Promise<void> {
  await expect.poll(() => driver.execute<boolean>("return !document.querySelector('.sync-line') || !!document.querySelector('.sync-line-calm, .sync-line-empty')"), { timeout: 30_000 }).toBe(true);
  for (const night of [false, true]) {
    await driver.execute("document.documentElement.classList.toggle('theme-night', arguments[0]); return null", night);
    await fontsLoaded(driver);
    await painted(driver);
    rig.save(`${name}-${night ? "night" : "paper"}.png`, await driver.screenshot());
    expect(await axe(driver), `${name} ${night ? "night" : "paper"}`).toEqual([]);
  }
  await driver.execute("document.documentElement.classList.remove('theme-night'); return null");
}
