// The application page in the real window: the test build under Xvfb, driven by WebKitWebDriver.
// Screenshots are kept in TG_WINDOW_SHOTS for a person to look at.

import { execFileSync } from "node:child_process";
import { join, resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { Driver } from "./driver";
import { axe, fontsLoaded } from "./pageChecks";
import { differingShare, readPng } from "./png";
import { WindowRig } from "./session";
import { painted } from "./steps";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");
const here = resolve("tests/window");

const TAB = "\uE004";
const SHELF = "0ABCDEFGHJKMN";

function near(actual: [number, number, number], hex: string, tolerance = 2): boolean {
  const expected = [1, 3, 5].map((at) => Number.parseInt(hex.slice(at, at + 2), 16));
  return actual.every((value, i) => Math.abs(value - expected[i]!) <= tolerance);
}

async function storeTheme(driver: Driver, theme: string): Promise<void> {
  await driver.execute(`localStorage.setItem("tessellated-grove:ui-settings", JSON.stringify({ displayTheme: arguments[0] })); return null`, theme);
}

/**
 * Waits until home's workspace is drawn (the desk beside the shelf pane, the page's faces loaded,
 * two more frames painted) and answers a point of the desk's own empty stretch, below its page:
 * the place whose colour is the look's desk.
 */
async function deskShown(driver: Driver): Promise<{ x: number; y: number }> {
  await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('main[data-screen=shelf] .desk')")).toBe(true);
  await fontsLoaded(driver);
  await painted(driver);
  const point = await driver.execute<{ x: number; y: number; hit: boolean }>(
    `const desk = document.querySelector('main .desk').getBoundingClientRect();
     const x = Math.round(desk.right - 24), y = Math.round(desk.bottom - 24);
     return { x, y, hit: document.elementFromPoint(x, y)?.classList.contains('desk') === true };`,
  );
  expect(point.hit, `the desk's corner at ${point.x}, ${point.y} is covered`).toBe(true);
  return point;
}

describe.skipIf(!probe)("the page in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  let driver: Driver;

  beforeAll(async () => {
    await rig.start();
    driver = await rig.open();
  });

  afterAll(async () => {
    await driver?.end();
    await rig.stop();
  });

  it("opens 1100 x 760 with no caption and is never smaller than 540 x 360", async () => {
    const rect = await driver.windowRect();
    expect([rect.width, rect.height]).toEqual([1100, 760]);
    const title = await driver.execute<string | null>("return document.querySelector('.titlebar-drag')?.textContent ?? null");
    expect(title).toBe("Tessel Grove");
    // No system caption: the window asks the window manager for no decorations at all.
    const window = execFileSync("xdotool", ["search", "--name", "^Tessel Grove$"], { env: { ...process.env, DISPLAY: rig.display } })
      .toString()
      .trim()
      .split("\n")[0]!;
    const hints = execFileSync("xprop", ["-id", window, "_MOTIF_WM_HINTS"], { env: { ...process.env, DISPLAY: rig.display } }).toString();
    expect(hints).toMatch(/_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0/);
    const shrunk = await driver.setWindowRect({ width: 300, height: 200 });
    expect(shrunk.width).toBeGreaterThanOrEqual(540);
    expect(shrunk.height).toBeGreaterThanOrEqual(360);
    await driver.setWindowRect({ width: 1100, height: 760 });
  });

  it("reaches the title bar's buttons by keyboard, each with its role and name", async () => {
    await driver.execute("document.activeElement?.blur(); return null");
    const seen: string[] = [];
    for (let i = 0; i < 3; i += 1) {
      await driver.keys(TAB);
      const active = await driver.active();
      seen.push(`${await driver.computedRole(active)} ${await driver.computedLabel(active)}`);
    }
    expect(seen).toEqual(["button Minimize", "button Maximize", "button Close window"]);
    const ring = await driver.execute<string>("return getComputedStyle(document.activeElement).boxShadow");
    expect(ring).not.toBe("none");
  });

  it("a shelf path this device does not hold, an unknown path and a shelf's bare path all end at the device home", async () => {
    // Signed out, a shelf that is not this device's sends the frame home, and home opens the
    // device's own shelf.
    const deviceHome = /^tg-app:\/\/localhost\/s\/([0-9A-F][0-9A-HJKMNP-TV-Z]{12})\/folder\/all-notes$/;
    await driver.navigate(`tg-app://localhost/s/${SHELF}/note/N1`);
    await expect.poll(() => driver.url()).toMatch(deviceHome);
    const home = deviceHome.exec(await driver.url())?.[1];
    expect(home).not.toBe(SHELF);
    await driver.navigate("tg-app://localhost/no/such/place");
    await expect.poll(() => driver.url()).toBe(`tg-app://localhost/s/${home}/folder/all-notes`);
    await driver.navigate(`tg-app://localhost/s/${home}`);
    await expect.poll(() => driver.url()).toBe(`tg-app://localhost/s/${home}/folder/all-notes`);
    await expect.poll(() => driver.execute<string>("return document.querySelector('main')?.dataset.screen ?? ''")).toBe("shelf");
  });

  it("shows Paper and Night, each clean for axe, and they differ on most of the window", async () => {
    await storeTheme(driver, "simulated");
    await driver.navigate("tg-app://localhost/");
    await expect.poll(() => driver.execute<string>("return document.documentElement.className")).not.toContain("theme-night");
    const paperDesk = await deskShown(driver);
    const paperPng = await driver.screenshot();
    const paperPath = rig.save("frame-paper.png", paperPng);
    const paper = readPng(paperPng);
    expect(near(paper.at(paperDesk.x, paperDesk.y), "#e2dfd8"), `${paperPath}: ${paper.at(paperDesk.x, paperDesk.y)}`).toBe(true);
    expect(await axe(driver)).toEqual([]);
    await driver.keys(TAB);
    rig.save("frame-paper-focus.png", await driver.screenshot());

    await storeTheme(driver, "night");
    await driver.refresh();
    await expect.poll(() => driver.execute<string>("return document.documentElement.className")).toContain("theme-night");
    const nightDesk = await deskShown(driver);
    const nightPng = await driver.screenshot();
    const nightPath = rig.save("frame-night.png", nightPng);
    const night = readPng(nightPng);
    expect(near(night.at(nightDesk.x, nightDesk.y), "#181715"), `${nightPath}: ${night.at(nightDesk.x, nightDesk.y)}`).toBe(true);
    expect(differingShare(paper, night)).toBeGreaterThan(0.5);
    expect(await axe(driver)).toEqual([]);
    await driver.keys(TAB);
    rig.save("frame-night-focus.png", await driver.screenshot());
  });

  it("with Night stored, the first frame already shows the night desk", async () => {
    await rig.close(driver);
    driver = await rig.open({ scenario: [rig.themeScript("night"), join(here, "scripts/first_frame.js")] });
    const first = await driver.execute<{ background: string; className: string } | null>("return window.__tgFirstFrame ?? null");
    expect(first?.background).toBe("rgb(24, 23, 21)");
    expect(first?.className.split(" ")).toContain("theme-night");
  });

  it("'Match the system' follows GTK's dark setting", async () => {
    await rig.close(driver);
    driver = await rig.open({ scenario: [rig.themeScript("system")], env: { GTK_THEME: "Adwaita:dark" } });
    await expect.poll(() => driver.execute<string>("return document.documentElement.className")).toContain("theme-night");
    rig.save("frame-system-dark.png", await driver.screenshot());
    await rig.close(driver);
    driver = await rig.open({ scenario: [rig.themeScript("system")], env: { GTK_THEME: "Adwaita" } });
    await expect.poll(() => driver.execute<string>("return document.documentElement.className")).not.toContain("theme-night");
  });
});
