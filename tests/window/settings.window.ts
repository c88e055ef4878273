// The settings panel, the account menu and the Markdown Mirror page in the real window, against
// the service double: reached by keyboard, every section clean for axe in Paper and Night with
// its screenshot kept, the look and the app zoom kept across a restart, two-factor sign-in set up
// with codes computed from the shown key, and two shelves' mirrors turned on and off in the
// private HOME (folders, the Trash, the autostart entry).

import { existsSync, readdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { totp } from "../service/totp";
import type { Driver } from "./driver";
import { axe, fontsLoaded, storedToDisk } from "./pageChecks";
import { WindowRig } from "./session";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const TAB = "\uE004";
const ENTER = "\uE007";
const ESCAPE = "\uE00C";
const SPACE = "\uE00D";
const DOWN = "\uE015";
const UP = "\uE013";
const ANN = { email: "ann@example.test", password: "ann-password", displayName: "Ann", uid: "ann" };
const NOTES_A = "3NQTESA000000";
const NOTES_B = "4NQTESB000000";
/** A turned-on shelf's status while its mirror loop runs (a quick first pass may be over already). */
const LOOP_RUNS = /^(Starting\.|Updating|Up to date)/;

const path = async (driver: Driver) => new URL(await driver.url()).pathname;
const exists = (driver: Driver, css: string) => driver.execute<boolean>("return !!document.querySelector(arguments[0])", css);

async function typeInto(driver: Driver, css: string, value: string): Promise<void> {
  await expect.poll(() => exists(driver, css)).toBe(true);
  await driver.execute("const f = document.querySelector(arguments[0]); f.focus(); f.select?.(); return null", css);
  await driver.keys(...value);
}

async function painted(driver: Driver): Promise<void> {
  await driver.executeAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
}

/// The focused element as "role label".
async function focused(driver: Driver): Promise<string> {
  const active = await driver.active();
  return `${await driver.computedRole(active)} ${await driver.computedLabel(active)}`;
}

/// Presses Tab until the focused control answers `label`, at most `limit` times.
async function tabTo(driver: Driver, label: RegExp, limit = 30): Promise<void> {
  for (let i = 0; i < limit; i += 1) {
    if (label.test(await focused(driver))) return;
    await driver.keys(TAB);
  }
  throw new Error(`no control ${label} within ${limit} tabs; at ${await focused(driver)}`);
}

/// Every control of the panel: its computed label is its visible label, and steppers are spin buttons.
async function labelsAreVisible(driver: Driver): Promise<string[]> {
  return driver.execute<string[]>(`
    const out = [];
    for (const e of document.querySelectorAll('.settings-panel :is(input, button, a, summary)')) {
      if (e.getClientRects().length === 0) continue;
      const label = e.id ? document.querySelector('label[for="' + e.id + '"]') : null;
      const visible = (label ? label.textContent : e.textContent).trim();
      const named = e.getAttribute('aria-label');
      if (named !== null && named !== visible && e.tagName !== 'PROGRESS') out.push(e.outerHTML.slice(0, 120));
      if (e.type === 'number' && e.getAttribute('role') !== 'spinbutton') out.push('a stepper that is not a spin button');
    }
    return out;`);
}

describe.skipIf(!probe)("settings in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  let driver: Driver;

  async function openPanelByKeyboard(): Promise<void> {
    await expect.poll(() => exists(driver, ".shelf-menu-button"), { timeout: 30_000 }).toBe(true);
    await driver.execute("document.querySelector('.shelf-menu-button').focus(); return null");
    await driver.keys(ENTER);
    await expect.poll(() => exists(driver, "#shelf-menu-list")).toBe(true);
    await tabTo(driver, /^button Settings$/);
    await driver.keys(ENTER);
    await expect.poll(() => exists(driver, ".settings-panel")).toBe(true);
  }

  /// Chooses a section by clicking its tab or list item (the screenshot loops go quickly).
  async function showSection(title: string): Promise<void> {
    await driver.execute(
      `const want = arguments[0];
       const back = document.querySelector('.settings-back'); if (back) back.click();
       return null`,
      title,
    );
    await expect.poll(() => exists(driver, ".settings-tab, .settings-list-item")).toBe(true);
    await driver.execute(
      `const want = arguments[0];
       for (const e of document.querySelectorAll('.settings-tab, .settings-list-item')) if (e.textContent.trim() === want) e.click();
       return null`,
      title,
    );
  }

  async function setLook(theme: "simulated" | "night"): Promise<void> {
    await driver.execute(
      `const raw = localStorage.getItem("tessellated-grove:ui-settings");
       const record = raw ? JSON.parse(raw) : {};
       record.displayTheme = arguments[0];
       localStorage.setItem("tessellated-grove:ui-settings", JSON.stringify(record));
       return null`,
      theme,
    );
    await driver.refresh();
    await expect.poll(() => driver.execute<boolean>("return document.documentElement.classList.contains('theme-night')")).toBe(theme === "night");
  }

  /// Every section in both looks: a screenshot each, axe clean, labels as shown.
  async function everySection(name: string, sections: string[]): Promise<void> {
    for (const theme of ["simulated", "night"] as const) {
      await setLook(theme);
      await driver.navigate(`tg-app://localhost${await path(driver)}?open=markdown-mirror`);
      await expect.poll(() => exists(driver, ".settings-panel"), { timeout: 30_000 }).toBe(true);
      for (const section of sections) {
        await showSection(section);
        await expect.poll(() => driver.execute<string>("return document.querySelector('.settings-panel')?.innerText ?? ''")).toContain(section);
        await expect.poll(() => driver.execute<boolean>("return !document.querySelector('.settings-panel [role=status]')?.textContent?.startsWith('Loading')")).toBe(true);
        await fontsLoaded(driver);
        await painted(driver);
        const file = `settings-${name}-${section.toLowerCase().replace(/[^a-z]+/g, "-")}-${theme === "night" ? "night" : "paper"}.png`;
        rig.save(file, await driver.screenshot());
        expect(await axe(driver), `${section} in ${theme}`).toEqual([]);
        expect(await labelsAreVisible(driver), `${section} in ${theme}`).toEqual([]);
      }
    }
    await setLook("simulated");
  }

  beforeAll(async () => {
    await rig.start();
    const ctl = rig.double!.ctl;
    ctl.addAccount(ANN);
    ctl.addShelf({ id: NOTES_A, name: "Notes", members: { ann: "owner" } });
    ctl.addShelf({ id: NOTES_B, name: "Notes", members: { ann: "owner" } });
    driver = await rig.open();
  });

  afterAll(async () => {
    await driver?.end();
    await rig.stop();
  });

  it("account menu → Settings by keyboard; the sections are tabs moved with the arrow keys; Escape closes and focus returns", async () => {
    // Signed out, the first start settles on the device's own shelf before the sign-in screen is asked for.
    await expect.poll(() => path(driver), { timeout: 30_000 }).toMatch(/^\/s\//);
    await driver.navigate("tg-app://localhost/login");
    await typeInto(driver, "input[name=email]", ANN.email);
    await driver.keys(TAB, ...ANN.password, ENTER);
    await expect.poll(() => path(driver), { timeout: 30_000 }).toMatch(/^\/s\/[34]NQTES[AB]000000\/folder\/all-notes$/);
    await openPanelByKeyboard();
    expect(await focused(driver)).toBe("tab Display");
    const tabs = await driver.execute<string[]>("return [...document.querySelectorAll('[role=tab]')].map((t) => t.textContent)");
    expect(tabs).toEqual(["Display", "Markdown Mirror", "Preferences", "Account", "Plan", "Usage", "About"]);
    await driver.keys(DOWN);
    expect(await focused(driver)).toBe("tab Markdown Mirror");
    expect(await driver.execute<string>("return document.querySelector('[role=tabpanel]').dataset.section")).toBe("mirror");
    await driver.keys(UP, UP);
    expect(await focused(driver)).toBe("tab About");
    await driver.keys(ESCAPE);
    await expect.poll(() => exists(driver, ".settings-panel")).toBe(false);
    expect(await driver.execute<boolean>("return document.activeElement?.classList.contains('shelf-menu-button') ?? false")).toBe(true);
  });

  it("every section in Paper and Night: screenshots, axe clean, visible labels", async () => {
    await everySection("split", ["Display", "Markdown Mirror", "Preferences", "Account", "Plan", "Usage", "About"]);
  });

  it("Theme → Night and App zoom held at 150, by keyboard; the window's background follows; both kept after a restart", async () => {
    await openPanelByKeyboard();
    // A radio group takes one Tab stop (the chosen look); the arrow keys choose within it.
    await tabTo(driver, /^radio Paper$/);
    await driver.keys(DOWN);
    await expect.poll(() => driver.execute<boolean>("return document.documentElement.classList.contains('theme-night')")).toBe(true);
    expect(await driver.execute<string>("return getComputedStyle(document.body).backgroundColor")).toBe("rgb(24, 23, 21)");
    await tabTo(driver, /^spinbutton App zoom$/);
    for (let i = 0; i < 12; i += 1) await driver.keys(UP);
    await expect.poll(() => driver.execute<string>("return document.documentElement.style.getPropertyValue('--app-zoom')")).toBe("1.5");
    expect(await driver.execute<string>("return document.activeElement.value")).toBe("150");
    await driver.keys(ESCAPE);
    await storedToDisk(driver, rig.home);
    await rig.close(driver);
    driver = await rig.open();
    await expect.poll(() => driver.execute<boolean>("return document.documentElement.classList.contains('theme-night')"), { timeout: 30_000 }).toBe(true);
    expect(await driver.execute<string>("return document.documentElement.style.getPropertyValue('--app-zoom')")).toBe("1.5");
    // 1,100 pixels at 150 % is a stacked layout: the panel shows a list of its sections.
    await driver.navigate(`tg-app://localhost${await path(driver)}?open=markdown-mirror`);
    await expect.poll(() => exists(driver, ".settings-panel"), { timeout: 30_000 }).toBe(true);
    expect(await exists(driver, ".settings-back")).toBe(true);
    await driver.keys(ESCAPE);
    await everySection("stacked", ["Display", "Account", "About"]);
    await driver.execute(`localStorage.setItem("tessellated-grove:ui-settings", JSON.stringify({ displayTheme: "simulated", appZoom: 100 })); return null`);
    await driver.refresh();
  });

  it("two-factor on with a code computed from the shown setup key; recovery codes shown; signing in again asks for a code", async () => {
    await openPanelByKeyboard();
    await showSection("Account");
    await expect.poll(() => exists(driver, "[data-two-factor=off]"), { timeout: 30_000 }).toBe(true);
    await driver.execute("[...document.querySelectorAll('.settings-panel button')].find((b) => b.textContent === 'Turn on two-factor authentication').focus(); return null");
    await driver.keys(ENTER);
    await typeInto(driver, ".settings-form input[type=password]", ANN.password);
    await driver.keys(ENTER);
    await expect.poll(() => exists(driver, ".settings-qr"), { timeout: 30_000 }).toBe(true);
    await driver.execute("[...document.querySelectorAll('.settings-panel button')].find((b) => b.textContent === 'Enter a setup key instead').focus(); return null");
    await driver.keys(ENTER);
    const secret = await driver.execute<string>("return document.querySelector('[data-setup-key]').textContent");
    await fontsLoaded(driver);
    await painted(driver);
    rig.save("settings-two-factor-setup-paper.png", await driver.screenshot());
    expect(await axe(driver)).toEqual([]);
    await typeInto(driver, "input[name=one-time-code]", totp(secret, Date.now()));
    await driver.keys(ENTER);
    await expect.poll(() => driver.execute<number>("return document.querySelectorAll('.settings-codes li').length"), { timeout: 30_000 }).toBe(10);
    expect(await driver.execute<string>("return document.querySelector('.settings-panel').innerText")).toContain("Two-factor authentication is on. Your other devices are signed out.");
    await driver.execute("[...document.querySelectorAll('.settings-panel button')].find((b) => b.textContent === 'I saved my recovery codes').focus(); return null");
    await driver.keys(ENTER);
    await expect.poll(() => driver.execute<string>("return document.querySelector('[data-two-factor=on]')?.textContent ?? ''")).toBe("On · 10 recovery codes left");
    await driver.keys(ESCAPE);
    await driver.navigate("tg-app://localhost/logout");
    await expect.poll(() => path(driver), { timeout: 30_000 }).toBe("/login");
    await typeInto(driver, "input[name=email]", ANN.email);
    await driver.keys(TAB, ...ANN.password, ENTER);
    await expect.poll(() => driver.execute<string>("return document.querySelector('h1')?.textContent ?? ''"), { timeout: 30_000 }).toBe("Two-factor authentication");
    await typeInto(driver, "input[autocomplete=one-time-code]", totp(secret, Date.now()));
    await driver.keys(ENTER);
    await expect.poll(() => path(driver), { timeout: 30_000 }).toMatch(/^\/s\//);
  });

  it("the address typed in capitals enables Delete account; ?open=delete-account opens the dialog and leaves the location", async () => {
    await driver.navigate(`tg-app://localhost${await path(driver)}?open=delete-account`);
    await expect.poll(() => driver.execute<string>("return document.querySelector('[role=dialog] .dialog-title')?.textContent ?? ''"), { timeout: 30_000 }).toBe("Delete account");
    expect(new URL(await driver.url()).search).toBe("");
    expect(await driver.execute<boolean>("return document.querySelector('.dialog .button-danger').disabled")).toBe(true);
    await typeInto(driver, "input[name=confirm-email]", ANN.email.toUpperCase());
    await typeInto(driver, ".dialog input[type=password]", ANN.password);
    await typeInto(driver, ".dialog input[name=one-time-code]", "123456");
    expect(await driver.execute<boolean>("return document.querySelector('.dialog .button-danger').disabled")).toBe(false);
    await fontsLoaded(driver);
    await painted(driver);
    rig.save("settings-delete-account-paper.png", await driver.screenshot());
    expect(await axe(driver)).toEqual([]);
    await driver.keys(ESCAPE);
    await expect.poll(() => exists(driver, ".dialog")).toBe(false);
    expect(await exists(driver, ".settings-panel")).toBe(true);
    await driver.keys(ESCAPE);
    await expect.poll(() => exists(driver, ".settings-panel")).toBe(false);
  });

  it("Markdown Mirror: 'Notes' and 'Notes 2', the autostart entry; a file only in 'Notes 2' is named, goes to the Trash with the folder; the last one off removes the entry", async () => {
    const root = join(rig.home, "TesselGrove");
    const autostart = join(rig.home, ".config", "autostart");
    const autostartEntries = () => (existsSync(autostart) ? readdirSync(autostart).filter((f) => f.endsWith(".desktop")) : []);
    await driver.navigate("tg-app://localhost/markdown-mirror");
    await expect.poll(() => exists(driver, ".settings-mirror-row input[role=switch]"), { timeout: 30_000 }).toBe(true);
    expect(new URL(await driver.url()).search).toBe("");
    const labels = await driver.execute<string[]>("return [...document.querySelectorAll('.settings-mirror-row label')].map((l) => l.textContent)");
    // The device's own shelves come first (one is made at a first start signed out), then the account's.
    expect(labels.slice(-2)).toEqual(["Markdown Mirror for Notes", "Markdown Mirror for Notes"]);
    expect(labels.slice(0, -2).every((l) => l !== "Markdown Mirror for Notes")).toBe(true);
    for (const id of [NOTES_A, NOTES_B]) {
      await driver.execute("document.querySelector(`[data-shelf-id='${arguments[0]}'] input[role=switch]`).focus(); return null", id);
      await driver.keys(SPACE);
      await expect.poll(() => driver.execute<string>("return document.querySelector(`[data-shelf-id='${arguments[0]}'] [data-status]`).textContent", id), { timeout: 30_000 }).toMatch(LOOP_RUNS);
    }
    expect(readdirSync(root).filter((n) => !n.startsWith(".")).sort()).toEqual(["Notes", "Notes 2"]);
    await expect.poll(() => autostartEntries().length, { timeout: 30_000 }).toBe(1);
    const secondId = await driver.execute<string>(
      `const rows = JSON.parse(localStorage.getItem("tesselgrove-markdown-mirror"));
       return Object.keys(rows).find((id) => rows[id].folder === "Notes 2");`,
    );
    writeFileSync(join(root, "Notes 2", ".only-here.md"), "words only the folder has\n");
    for (const theme of ["simulated", "night"] as const) {
      if (theme === "night") await setLook("night");
      if (theme === "night") {
        await driver.navigate("tg-app://localhost/markdown-mirror");
        await expect.poll(() => exists(driver, ".settings-mirror-row input[role=switch]"), { timeout: 30_000 }).toBe(true);
      }
      await fontsLoaded(driver);
      await painted(driver);
      rig.save(`settings-mirror-on-${theme === "night" ? "night" : "paper"}.png`, await driver.screenshot());
      expect(await axe(driver)).toEqual([]);
    }
    await driver.execute("document.querySelector(`[data-shelf-id='${arguments[0]}'] input[role=switch]`).focus(); return null", secondId);
    await driver.keys(SPACE);
    await expect.poll(() => driver.execute<string>("return document.querySelector('.dialog')?.innerText ?? ''"), { timeout: 30_000 }).toContain("Remove the folder for Notes?");
    const body = await driver.execute<string>("return document.querySelector('.dialog').innerText");
    expect(body).toContain("Your notes and files stay in Tessel Grove. The folder's copies are deleted.");
    expect(body).toContain("What's only in the folder goes to the Trash, in a folder named Notes 2: .only-here.md.");
    await fontsLoaded(driver);
    await painted(driver);
    rig.save("settings-mirror-remove-night.png", await driver.screenshot());
    expect(await axe(driver)).toEqual([]);
    await tabTo(driver, /^button Remove$/);
    await driver.keys(ENTER);
    await expect.poll(() => existsSync(join(root, "Notes 2")), { timeout: 30_000 }).toBe(false);
    const trash = join(rig.home, ".local", "share", "Trash", "files");
    const inTrash = (dir: string): string[] =>
      existsSync(dir) ? readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? inTrash(join(dir, e.name)) : [join(dir, e.name)])) : [];
    await expect.poll(() => inTrash(trash).some((f) => f.endsWith(".only-here.md")), { timeout: 30_000 }).toBe(true);
    expect(autostartEntries()).toHaveLength(1);
    const firstId = secondId === NOTES_A ? NOTES_B : NOTES_A;
    await driver.execute("document.querySelector(`[data-shelf-id='${arguments[0]}'] input[role=switch]`).focus(); return null", firstId);
    await driver.keys(SPACE);
    await expect.poll(() => driver.execute<string>("return document.querySelector('.dialog')?.innerText ?? ''"), { timeout: 30_000 }).toContain("Remove the folder for Notes?");
    expect((await driver.execute<string>("return document.querySelector('.dialog').innerText")).trim().split("\n").filter((l) => l.trim() !== "")).toEqual([
      "Remove the folder for Notes?",
      "Your notes and files stay in Tessel Grove. The folder's copies are deleted.",
      "Cancel",
      "Remove",
    ]);
    await tabTo(driver, /^button Remove$/);
    await driver.keys(ENTER);
    await expect.poll(() => existsSync(join(root, "Notes")), { timeout: 30_000 }).toBe(false);
    await expect.poll(() => autostartEntries().length, { timeout: 30_000 }).toBe(0);
    await setLook("simulated");
  });
  it("after a restart the mirrored shelf starts again, and the tray panel's page turns it off after showing its plan", async () => {
    const root = join(rig.home, "TesselGrove");
    await driver.navigate("tg-app://localhost/markdown-mirror");
    await expect.poll(() => exists(driver, `[data-shelf-id='${NOTES_A}'] input[role=switch]`), { timeout: 30_000 }).toBe(true);
    await driver.execute("document.querySelector(`[data-shelf-id='${arguments[0]}'] input[role=switch]`).focus(); return null", NOTES_A);
    await driver.keys(SPACE);
    await expect.poll(() => existsSync(join(root, "Notes")), { timeout: 30_000 }).toBe(true);
    await storedToDisk(driver, rig.home);
    // With a shelf mirrored, closing the window only hides it: the program is let go first.
    await driver.execute("window.__TG_INTERNALS__.invoke('mirror_background', { on: false }); return null");
    await rig.close(driver);
    const axeFile = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
    driver = await rig.open({ scenario: [axeFile, resolve("tests/window/scripts/tray_turn_off.js")] });
    await driver.navigate("tg-app://localhost/markdown-mirror");
    await expect
      .poll(() => driver.execute<string>("return document.querySelector(`[data-shelf-id='${arguments[0]}'] [data-status]`)?.textContent ?? ''", NOTES_A), { timeout: 30_000 })
      .toMatch(LOOP_RUNS);
    writeFileSync(join(root, "Notes", ".kept-by-the-tray.md"), "a hidden note\n");
    await driver.execute("localStorage.setItem('tg-test:tray:turn-off', arguments[0]); return null", NOTES_A);
    // Looked up every 50 ms through the mount while the folder is erased.
    await expect.poll(() => existsSync(join(root, "Notes")), { timeout: 60_000 }).toBe(false);
    const shown = await driver.execute<string>("return localStorage.getItem('tg-test:tray:confirm') ?? ''");
    expect(shown).toContain("Remove the folder for Notes?");
    expect(shown).toContain("What's only in the folder goes to the Trash, in a folder named Notes: .kept-by-the-tray.md.");
    // The tray panel's rows and its confirmation, checked by axe-core inside the tray window.
    expect(JSON.parse(await driver.execute<string>("return localStorage.getItem('tg-test:tray:axe') ?? 'null'"))).toEqual([]);
    await expect
      .poll(() => driver.execute<string>("return document.querySelector(`[data-shelf-id='${arguments[0]}'] [data-status]`)?.textContent ?? ''", NOTES_A), { timeout: 30_000 })
      .toBe("Off");
  });
});
