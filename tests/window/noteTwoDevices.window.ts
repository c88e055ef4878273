// Writing a note signed in, on two devices, in the real window: two test builds of the program,
// each with its own HOME (its own profile) and D-Bus session, against one service double serving
// the notes app. On the first, Ann signs in, makes the shelf Journal, the folder Week and in it a
// note; she types a heading, a list, a task and a table, live preview draws them, two undos and a
// redo run through the page's history, and the footer says the shelf is synced. Real keys then
// Alt+F4 at once (a window manager runs on the screen): the program saves while it closes, and
// after a start again every word is there. The second device signs in and finds the folder, the
// note and its words; an edit there appears in the first, whose caret stays where it was.
// Screenshots in Paper and Night are kept in TG_WINDOW_SHOTS.

import { execFileSync } from "node:child_process";
import { resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { notesApp } from "../../shared/src/notesApp/app";
import type { Driver } from "./driver";
import { axe, fontsLoaded } from "./pageChecks";
import { keptLocalStorage, shot } from "./restarts";
import { WindowRig } from "./session";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const TAB = "\uE004";
const ENTER = "\uE007";
const CONTROL = "\uE009";
const SHIFT = "\uE008";

const ANN = { email: "ann@example.test", password: "ann-password", displayName: "Ann", uid: "ann" };

/** What is typed into the body, line by line ("" is an Enter on an empty line: it ends the list). */
const BODY_LINES = ["# Plan", "- bread", "[ ] call home", "", "", "| Day | Task |", "| --- | --- |", "| Mon | Bread |", "", "Done for today"];

const path = async (driver: Driver) => new URL(await driver.url()).pathname;
const screen = (driver: Driver) => driver.execute<string>("return document.querySelector('main')?.dataset.screen ?? ''");
const text = (driver: Driver, css: string) => driver.execute<string>(`return document.querySelector(arguments[0])?.textContent ?? ""`, css);
const footer = (driver: Driver) => text(driver, ".sync-line .sync-text");
const saveState = (driver: Driver) => text(driver, ".note-save-state");
const view = `const c = document.querySelector(".note-editor .cm-content"); const v = (c?.cmTile ?? c?.cmView)?.view;`;
/** The body editor's text (CodeMirror keeps its view on its content element). */
const bodyText = (driver: Driver) => driver.execute<string>(`${view} return v?.state.doc.toString() ?? ""`);
/** The body editor's caret. */
const caret = (driver: Driver) => driver.execute<number>(`${view} return v?.state.selection.main.head ?? -1`);
const treeRows = (driver: Driver) =>
  driver.execute<string[]>(
    `return [...document.querySelectorAll(".tree [role=treeitem]")].sort((a, b) => a.offsetTop - b.offsetTop).map((row) => row.getAttribute("aria-level") + " " + row.querySelector(".tree-label")?.textContent)`,
  );
const activeLabel = async (driver: Driver) => {
  const active = await driver.active();
  return `${await driver.computedRole(active)} ${await driver.computedLabel(active)}`;
};
const focusedRow = (driver: Driver) =>
  driver.execute<string>(`const row = document.activeElement?.closest("[role=treeitem]"); return row && row === document.activeElement ? row.querySelector(".tree-label")?.textContent ?? "" : ""`);

async function tabTo(driver: Driver, name: string): Promise<void> {
  for (let i = 0; i < 24; i++) {
    if ((await activeLabel(driver)).endsWith(" " + name)) return;
    await driver.keys(TAB);
  }
  expect(await activeLabel(driver)).toContain(name);
}

async function typeInto(driver: Driver, css: string, value: string): Promise<void> {
  await expect.poll(() => driver.execute<boolean>("return !!document.querySelector(arguments[0])", css), { timeout: 60_000 }).toBe(true);
  await driver.execute("const f = document.querySelector(arguments[0]); f.focus(); f.select?.(); return null", css);
  await driver.keys(...value);
}

async function signIn(driver: Driver): Promise<void> {
  await driver.navigate("tg-app://localhost/login");
  await expect.poll(() => screen(driver), { timeout: 60_000 }).toBe("login");
  await typeInto(driver, "input[name=email]", ANN.email);
  await driver.keys(TAB, ...ANN.password, ENTER);
  await expect.poll(() => path(driver), { timeout: 60_000 }).toMatch(/^\/s\/[0-9A-F][0-9A-HJKMNP-TV-Z]{12}\//);
}

/** Opens a folder of the tree by its pointer's twisty. */
async function openFolder(driver: Driver, name: string): Promise<void> {
  await driver.execute(
    `[...document.querySelectorAll(".tree [role=treeitem]")].find((r) => r.querySelector(".tree-label")?.textContent === arguments[0]).querySelector(".tree-twisty").id = "open-twisty"; return null`,
    name,
  );
  await driver.click(await driver.find("#open-twisty"));
}

/** Goes to a path inside the page as a link would. */
async function go(driver: Driver, to: string): Promise<void> {
  await driver.execute("history.pushState({}, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return null", to);
}

/** Screenshots of what is shown in both looks (switched in place), each clean for axe. */
async function bothLooks(rig: WindowRig, driver: Driver, name: string): Promise<void> {
  for (const night of [false, true]) {
    await driver.execute("document.documentElement.classList.toggle('theme-night', arguments[0]); return null", night);
    await fontsLoaded(driver);
    await shot(rig, driver, `note-devices-${name}-${night ? "night" : "paper"}.png`);
    expect(await axe(driver), `${name} ${night ? "night" : "paper"}`).toEqual([]);
  }
  await driver.execute("document.documentElement.classList.remove('theme-night'); return null");
}

describe.skipIf(!probe)("writing a note on two signed-in devices in the real window", () => {
  const first = new WindowRig(probe ?? "", shots);
  const second = new WindowRig(probe ?? "", shots);
  let a: Driver;
  let b: Driver | undefined;
  let shelfId = "";
  let notePath = "";
  let typed = "";

  beforeAll(async () => {
    await first.start({ app: notesApp });
    await first.windowManager();
    first.double!.ctl.addAccount(ANN);
    second.beside(first);
  });

  afterAll(async () => {
    await b?.end();
    await second.stop();
    await a?.end();
    await first.stop();
  });

  it("Ann signs in on the first device and makes the shelf Journal", async () => {
    a = await first.open();
    await signIn(a);
    // Her first shelf is made for her at sign-in.
    await expect.poll(() => text(a, ".shelf-menu-button"), { timeout: 60_000 }).toContain("Ann's Shelf");
    await a.execute("document.activeElement?.blur(); return null");
    await tabTo(a, "Ann's Shelf");
    await a.keys(ENTER);
    await expect.poll(() => a.execute<boolean>("return !!document.querySelector('.shelf-menu-list')")).toBe(true);
    await tabTo(a, "New shelf…");
    await a.keys(ENTER);
    await expect.poll(() => activeLabel(a)).toBe("textbox Shelf name");
    await a.keys(..."Journal", ENTER);
    await expect.poll(() => text(a, ".shelf-menu-button"), { timeout: 60_000 }).toContain("Journal");
    shelfId = /^\/s\/([^/]+)\//.exec(await path(a))?.[1] ?? "";
    expect(first.double!.ctl.journal().map((l) => `${l.route} ${l.status}`)).toContain("/api/shelves/create 200");
  });

  it("makes the folder Week from the pane's header and, in it, a note with Ctrl+N", async () => {
    await expect.poll(() => treeRows(a), { timeout: 60_000 }).toContain("1 Shelf");
    await a.execute("document.activeElement?.blur(); return null");
    await tabTo(a, "New folder");
    await a.keys(ENTER);
    await expect.poll(() => activeLabel(a)).toBe("textbox New folder name");
    await a.keys(..."Week", ENTER);
    await expect.poll(() => treeRows(a)).toContain("2 Week");
    await expect.poll(() => focusedRow(a)).toBe("Week");
    await a.chord(CONTROL, "n");
    await expect.poll(() => activeLabel(a), { timeout: 10_000 }).toBe("textbox Title");
    notePath = (await path(a)).split("?")[0] as string;
    expect(notePath).toMatch(/\/note\//);
  });

  it("a heading, a list, a task and a table typed by keyboard are drawn, saved and synced", async () => {
    await a.keys(..."Monday", ENTER);
    await expect.poll(() => activeLabel(a)).toContain("Note body");
    for (const [i, line] of BODY_LINES.entries()) {
      if (line !== "") await a.keys(...line);
      if (i < BODY_LINES.length - 1) await a.keys(ENTER);
    }
    await expect.poll(() => saveState(a), { timeout: 60_000 }).toBe("Saved");
    typed = await bodyText(a);
    expect(typed).toBe("# Plan\n- bread\n- [ ] call home\n\n| Day | Task |\n| --- | --- |\n| Mon | Bread |\n\nDone for today");
    // Drawn: the heading's line, the task's box, the table as a grid.
    expect(await a.execute<boolean>("return !!document.querySelector('.note-editor .cm-line.cm-heading-1')")).toBe(true);
    expect(await a.execute<boolean>(`return !!document.querySelector('.note-editor [aria-label=Task]')`)).toBe(true);
    expect(await a.execute<string[]>(`return [...document.querySelectorAll(".note-editor .cm-table-grid .cm-table-cell")].map((c) => c.textContent.trim())`)).toEqual(["Day", "Task", "Mon", "Bread"]);
    // The tree shows the note under Week (opened by its pointer's twisty); the service has it, and the footer says so.
    await openFolder(a, "Week");
    await expect.poll(() => treeRows(a)).toEqual(expect.arrayContaining(["2 Week", "3 Monday"]));
    await a.execute(`${view} v.focus(); return null`);
    await expect.poll(() => footer(a), { timeout: 90_000 }).toBe("Synced just now");
    await bothLooks(first, a, "typed");
  });

  it("Ctrl+Z twice takes back the last two steps; Ctrl+Shift+Z does one again", async () => {
    const before = await bodyText(a);
    await a.chord(CONTROL, "z");
    await expect.poll(() => bodyText(a)).not.toBe(before);
    const once = await bodyText(a);
    await a.chord(CONTROL, "z");
    await expect.poll(() => bodyText(a)).not.toBe(once);
    await a.chord(CONTROL, SHIFT, "z");
    await expect.poll(() => bodyText(a)).toBe(once);
    typed = once;
    await expect.poll(() => saveState(a), { timeout: 60_000 }).toBe("Saved");
    await expect.poll(() => footer(a), { timeout: 90_000 }).toBe("Synced just now");
  });

  it("with every word saved, the note page loads again without asking, and the note comes back", async () => {
    // The page goes while its editing session holds the sitting lock: the going page refuses the
    // lock's requests, and the reload must still come back.
    await a.execute("addEventListener('beforeunload', (e) => sessionStorage.setItem('tg-left-asking', String(e.defaultPrevented))); return null");
    await a.refresh();
    expect(await a.execute<string | null>("return sessionStorage.getItem('tg-left-asking')"), "the page asked to stay").toBe("false");
    expect(await path(a)).toBe(notePath);
    await expect.poll(() => bodyText(a), { timeout: 60_000 }).toBe(typed);
    expect(await a.execute<string>("return document.querySelector('.note-title')?.value ?? ''")).toBe("Monday");
  });

  it("real keys, then Alt+F4 at once: the program saves as it closes, and after a start again every word is there", async () => {
    await a.execute(`${view} v.focus(); v.dispatch({ selection: { anchor: v.state.doc.length } }); return null`);
    const kept = await keptLocalStorage(first, a);
    // X key events to the focused window, and the window manager's close right after the last
    // one (well inside the 500 ms a save waits for).
    const x = { env: { ...process.env, DISPLAY: first.display } };
    execFileSync("xdotool", ["type", "--delay", "20", " and the last words"], x);
    execFileSync("xdotool", ["key", "alt+F4"], x);
    await first.close(a, "asked");
    a = await first.open({ scenario: [kept] });
    await expect.poll(() => path(a), { timeout: 60_000 }).toMatch(/^\/s\//);
    await go(a, notePath);
    await expect.poll(() => bodyText(a), { timeout: 60_000 }).toBe(typed + " and the last words");
    typed = await bodyText(a);
    expect(await a.execute<string>("return document.querySelector('.note-title')?.value ?? ''")).toBe("Monday");
    await expect.poll(() => footer(a), { timeout: 90_000 }).toBe("Synced just now");
  });

  it("the second device signs in and shows the folder, the note and its words", async () => {
    b = await second.open();
    await signIn(b);
    await go(b, `/s/${shelfId}/folder/all-notes`);
    await expect.poll(() => text(b!, ".shelf-menu-button"), { timeout: 60_000 }).toContain("Journal");
    await expect.poll(() => treeRows(b!), { timeout: 60_000 }).toContain("2 Week");
    await go(b, notePath);
    await expect.poll(() => bodyText(b!), { timeout: 60_000 }).toBe(typed);
    await openFolder(b, "Week");
    await expect.poll(() => treeRows(b!)).toContain("3 Monday");
    expect(await b.execute<string>("return document.querySelector('.note-title')?.value ?? ''")).toBe("Monday");
    await bothLooks(second, b, "second");
  });

  it("an edit on the second device appears in the first, whose caret stays where it was", async () => {
    // The first device's caret at the end of "call home".
    const at = typed.indexOf("call home") + "call home".length;
    await a.execute(`${view} v.focus(); v.dispatch({ selection: { anchor: arguments[0] } }); return null`, at);
    expect(await caret(a)).toBe(at);
    // The second device writes a line under the heading.
    await b!.execute(`${view} v.focus(); v.dispatch({ selection: { anchor: v.state.doc.line(1).to } }); return null`);
    await b!.keys(ENTER, ..."Before noon");
    await expect.poll(() => saveState(b!), { timeout: 60_000 }).toBe("Saved");
    const edited = await bodyText(b!);
    expect(edited).toBe(typed.replace("# Plan\n", "# Plan\nBefore noon\n"));
    await expect.poll(() => bodyText(a), { timeout: 90_000 }).toBe(edited);
    // The caret moved with the words before it: it still ends "call home".
    const now = await caret(a);
    expect(edited.slice(0, now)).toMatch(/call home$/);
    expect(now).toBe(at + "Before noon\n".length);
    // And typing there goes on where it was.
    await a.keys(..." today");
    await expect.poll(() => bodyText(a)).toContain("- [ ] call home today\n");
    await expect.poll(() => bodyText(b!), { timeout: 90_000 }).toContain("- [ ] call home today\n");
    await bothLooks(first, a, "merged");
  });
});
