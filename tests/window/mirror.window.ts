// The Markdown Mirror running in the real window, on a machine with no network: a shelf made on
// this device at the first start, a note written in it, the shelf's mirror turned on from the
// Markdown Mirror page by keyboard, and the note found as a Markdown file in the shelf's folder
// under the private HOME. The program is closed and started again: the note is there, the file
// is there, and a line added to the file on disk reaches the note. Every mirror mount the
// program made is detached when the test ends, also on failure.

import { appendFile, readdir, readFile } from "node:fs/promises";
import { join, resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { Driver } from "./driver";
import { axe, fontsLoaded } from "./pageChecks";
import { keptLocalStorage, shot } from "./restarts";
import { deadOrigin, offlineStart, type DeadOrigin } from "./offline";
import { detachMounts, WindowRig } from "./session";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const ENTER = "\uE007";
const SPACE = "\uE00D";
const CONTROL = "\uE009";

const bodyText = (driver: Driver) => driver.execute<string>(`const c = document.querySelector(".note-editor .cm-content"); return (c?.cmTile ?? c?.cmView)?.view?.state.doc.toString() ?? ""`);
const exists = (driver: Driver, css: string) => driver.execute<boolean>("return !!document.querySelector(arguments[0])", css);

/** Goes to a path inside the page as a link would. */
async function go(driver: Driver, path: string): Promise<void> {
  await driver.execute("history.pushState({}, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return null", path);
}

// The folder is read as another program would, through the mount where there is one; never
// synchronously, so that a stalled mount fails the test by its time limit instead of holding it.

/** The shelf folders' Markdown files by name, with their words. */
async function markdownFiles(folder: string): Promise<Record<string, string>> {
  const out: Record<string, string> = {};
  for (const name of await readdir(folder).catch(() => [])) if (name.endsWith(".md")) out[name] = await readFile(join(folder, name), "utf8");
  return out;
}

/** The shelf folders under the mirror root. */
async function shelfFolders(root: string): Promise<string[]> {
  return (await readdir(root).catch(() => [])).filter((n) => !n.startsWith("."));
}

describe.skipIf(!probe)("the Markdown Mirror in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  const root = join(rig.home, "TesselGrove");
  let driver: Driver;
  let origin: DeadOrigin;
  let notePath = "";
  let folder = "";
  const offline = (scenario: string[] = []) => ({ ...offlineStart(origin), ...(scenario.length > 0 ? { scenario } : {}) });

  beforeAll(async () => {
    origin = await deadOrigin();
    await rig.start();
  });

  afterAll(async () => {
    try {
      await driver?.end();
    } finally {
      await rig.stop();
      // rig.stop detaches what the program left mounted; nothing of ours may stay.
      expect(detachMounts(rig.home)).toEqual([]);
      await origin.close();
    }
  });

  it("writes a note on the shelf made at the first start, with no network", async () => {
    driver = await rig.open(offline());
    await expect.poll(() => exists(driver, ".tree"), { timeout: 30_000 }).toBe(true);
    await driver.chord(CONTROL, "n");
    await expect.poll(() => driver.execute<string>("return location.pathname"), { timeout: 10_000 }).toMatch(/\/note\//);
    notePath = await driver.execute<string>("return location.pathname");
    await expect.poll(() => exists(driver, ".note-title")).toBe(true);
    await driver.keys(..."Groceries".split(""));
    await driver.keys(ENTER);
    await driver.keys(..."milk and bread".split(""));
    await expect.poll(() => driver.execute<string>("return document.querySelector('.note-save-state')?.textContent ?? ''"), { timeout: 10_000 }).toBe("Saved");
  });

  it("turns the shelf's mirror on by keyboard; the note is a Markdown file in the shelf's folder", async () => {
    await go(driver, "/markdown-mirror");
    await expect.poll(() => exists(driver, ".settings-mirror-row input[role=switch]"), { timeout: 30_000 }).toBe(true);
    const shelfId = await driver.execute<string>("return document.querySelector('.settings-mirror-row[data-shelf-id]').dataset.shelfId");
    await driver.execute("document.querySelector(`[data-shelf-id='${arguments[0]}'] input[role=switch]`).focus(); return null", shelfId);
    await driver.keys(SPACE);
    await expect.poll(async () => (await shelfFolders(root)).length, { timeout: 30_000 }).toBe(1);
    folder = join(root, (await shelfFolders(root))[0] as string);
    await expect.poll(async () => (await markdownFiles(folder))["Groceries.md"] ?? "", { timeout: 30_000 }).toContain("milk and bread");
    // Each entry is listed once.
    const names = await readdir(folder);
    expect(names.length).toBe(new Set(names).size);
    // The page says the copy is up to date once the pass is idle.
    await expect.poll(() => driver.execute<string>("return document.querySelector(`[data-shelf-id='${arguments[0]}'] [data-status]`).textContent", shelfId), { timeout: 30_000 }).toMatch(/^Up to date/);
    await fontsLoaded(driver);
    await shot(rig, driver, "mirror-up-to-date-paper.png");
    expect(JSON.stringify(await axe(driver))).toBe("[]");
  });

  it("closed and started again: the note and its file are there, and a line added on disk reaches the note", async () => {
    // With a shelf mirrored, closing the window only hides it: the program is let go first.
    await driver.execute("window.__TG_INTERNALS__.invoke('mirror_background', { on: false }); return null");
    const keptStorage = await keptLocalStorage(rig, driver);
    await rig.close(driver);
    expect((await markdownFiles(folder))["Groceries.md"]).toContain("milk and bread");
    driver = await rig.open(offline([keptStorage, rig.themeScript("night")]));
    await expect.poll(() => exists(driver, ".tree"), { timeout: 30_000 }).toBe(true);
    await go(driver, notePath);
    await expect.poll(() => bodyText(driver), { timeout: 30_000 }).toContain("milk and bread");
    await appendFile(join(folder, "Groceries.md"), "\neggs from the folder\n");
    await expect.poll(() => bodyText(driver), { timeout: 30_000 }).toContain("eggs from the folder");
    expect((await markdownFiles(folder))["Groceries.md"]).toContain("eggs from the folder");
    // The line from the folder is in the shelf's queue on this device, which lands after a quiet
    // pause: the footer reads "Saving" until then, and comes to rest once it has landed.
    await expect.poll(() => driver.execute<string>("return document.querySelector('.sync-line .sync-text')?.textContent ?? ''"), { timeout: 30_000 }).toBe("Saved on this device");
    await fontsLoaded(driver);
    await shot(rig, driver, "mirror-edited-on-disk-night.png");
    expect(JSON.stringify(await axe(driver))).toBe("[]");
  });
});
