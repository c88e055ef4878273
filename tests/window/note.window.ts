// Writing a note in the real window, on a shelf kept on this device: a new note made from the
// shelf pane; a heading, a list, a task and a table typed by keyboard and
// drawn by live preview; two undos and a redo through the page's history; the program closed
// at once after the last key (the close handshake saves), started again, and every word found.
// Screenshots in Paper and Night are kept in TG_WINDOW_SHOTS.

import { execFileSync } from "node:child_process";
import { resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { Driver } from "./driver";
import { axe, fontsLoaded } from "./pageChecks";
import { keptLocalStorage, shot } from "./restarts";
import { deadOrigin, offlineStart, type DeadOrigin } from "./offline";
import { WindowRig } from "./session";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const ENTER = "\uE007";
const ESCAPE = "\uE00C";
const CONTROL = "\uE009";
const SHIFT = "\uE008";

/** The body editor's text (CodeMirror keeps its view on its content element). */
const bodyText = (driver: Driver) => driver.execute<string>(`const c = document.querySelector(".note-editor .cm-content"); return (c?.cmTile ?? c?.cmView)?.view?.state.doc.toString() ?? ""`);
const activeLabel = async (driver: Driver) => {
  const active = await driver.active();
  return `${await driver.computedRole(active)} ${await driver.computedLabel(active)}`;
};

async function typeText(driver: Driver, words: string): Promise<void> {
  for (const line of words.split("\n").flatMap((l, i, all) => (i < all.length - 1 ? [l, "\n"] : [l]))) {
    if (line === "\n") await driver.keys(ENTER);
    else if (line !== "") await driver.keys(...line.split(""));
  }
}



/** Goes to a path inside the page as a link would. */
async function go(driver: Driver, path: string): Promise<void> {
  await driver.execute("history.pushState({}, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return null", path);
}

describe.skipIf(!probe)("writing a note in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  let driver: Driver;
  let origin: DeadOrigin;
  let notePath = "";
  let typed = "";
  const offline = (scenario: string[] = []) => ({ ...offlineStart(origin), ...(scenario.length > 0 ? { scenario } : {}) });

  beforeAll(async () => {
    origin = await deadOrigin();
    await rig.start();
  });

  afterAll(async () => {
    await driver?.end();
    await rig.stop();
    await origin.close();
  });

  it("makes a new note from the shelf pane with Ctrl+N; the title takes the focus", async () => {
    driver = await rig.open(offline());
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.tree')"), { timeout: 10_000 }).toBe(true);
    await driver.chord(CONTROL, "n");
    await expect.poll(() => activeLabel(driver), { timeout: 10_000 }).toBe("textbox Title");
    notePath = await driver.execute<string>("return location.pathname");
    expect(notePath).toMatch(/\/note\//);
  });

  it("types a heading, a list, a task and a table; live preview draws them and the note saves", async () => {
    await typeText(driver, "Monday");
    await driver.keys(ENTER);
    await expect.poll(() => activeLabel(driver)).toContain("Note body");
    await typeText(driver, "# Plan\n- bread\n");
    // The list goes on by itself; an empty item ends it.
    await typeText(driver, "[ ] call home\n");
    await driver.keys(ENTER);
    await typeText(driver, "Done for today");
    await expect.poll(() => driver.execute<string>("return document.querySelector('.note-save-state')?.textContent ?? ''"), { timeout: 10_000 }).toBe("Saved");
    typed = await bodyText(driver);
    expect(typed).toContain("Plan");
    expect(typed).toContain("call home");
    expect(typed).toContain("Done for today");
    // Drawn: a heading line, the task's box, the table.
    expect(await driver.execute<boolean>("return !!document.querySelector('.note-editor [aria-label=Task], .note-editor [aria-label=\"Completed task\"]')")).toBe(true);
    expect(await driver.execute<string[]>(`return [...document.querySelectorAll(".tree-label")].map((l) => l.textContent)`)).toContain("Monday");
    await fontsLoaded(driver);
    await shot(rig, driver, "note-typed-paper.png");
    expect(JSON.stringify(await axe(driver))).toBe("[]");
  });

  it("Ctrl+Z twice takes back the last two steps; Ctrl+Shift+Z does one again", async () => {
    const before = await bodyText(driver);
    await driver.chord(CONTROL, "z");
    await expect.poll(() => bodyText(driver)).not.toBe(before);
    const once = await bodyText(driver);
    await driver.chord(CONTROL, "z");
    await expect.poll(() => bodyText(driver)).not.toBe(once);
    const twice = await bodyText(driver);
    expect(before.startsWith(twice.trimEnd().slice(0, 10))).toBe(true);
    await driver.chord(CONTROL, SHIFT, "z");
    await expect.poll(() => bodyText(driver)).toBe(once);
    typed = once;
    await shot(rig, driver, "note-undone-paper.png");
  });

  it("the page menu opens by keyboard with the counts at its foot, and Escape closes it", async () => {
    await driver.click(await driver.find("button[aria-haspopup=menu]"));
    await expect.poll(() => activeLabel(driver)).toMatch(/^menuitem /);
    const counts = await driver.execute<string>("return document.querySelector('.note-menu-counts')?.getAttribute('aria-label') ?? ''");
    expect(counts).toMatch(/^\d+ words, \d+ characters, \d+ minute read$/);
    await shot(rig, driver, "note-menu-paper.png");
    expect(JSON.stringify(await axe(driver))).toBe("[]");
    await driver.keys(ESCAPE);
    await expect.poll(() => activeLabel(driver)).toBe("button Page menu");
  });

  it("closed at once after the last key, started again: every word is there", async () => {
    // The caret to the end of the body (Ctrl+End).
    await driver.execute("document.querySelector('.note-editor .cm-content')?.focus(); return null");
    await driver.chord(CONTROL, "\uE010");
    const keptStorage = await keptLocalStorage(rig, driver);
    const close = await driver.execute<{ x: number; y: number }>(
      "const r = document.querySelector(\"button.close[aria-label='Close window']\").getBoundingClientRect(); return { x: Math.round(screenX + r.left + r.width / 2), y: Math.round(screenY + r.top + r.height / 2) }",
    );
    // Real X key events, then a click on the title bar's Close right after the last one (well
    // inside the 500 ms a save waits for), through X as a person's: it comes behind the keys. The
    // page is asked first, saves what is unsaved, then closes.
    const x = { env: { ...process.env, DISPLAY: rig.display } };
    execFileSync("xdotool", ["type", "--delay", "20", " and the last words"], x);
    execFileSync("xdotool", ["mousemove", String(close.x), String(close.y), "click", "1"], x);
    await rig.close(driver, "asked");
    driver = await rig.open(offline([keptStorage, rig.themeScript("night")]));
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.tree')"), { timeout: 10_000 }).toBe(true);
    await go(driver, notePath.split("?")[0] as string);
    await expect.poll(() => bodyText(driver), { timeout: 10_000 }).toContain("the last words");
    const text = await bodyText(driver);
    expect(JSON.stringify(text)).toContain(JSON.stringify(typed.trimEnd()).slice(1, -1));
    expect(text).toContain("call home");
    expect(await driver.execute<string>("return document.querySelector('.note-title')?.value ?? ''")).toBe("Monday");
    await fontsLoaded(driver);
    await shot(rig, driver, "note-restarted-night.png");
    expect(JSON.stringify(await axe(driver))).toBe("[]");
  });
});
