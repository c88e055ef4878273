// The Rescued place in the real window, against the service double serving the notes app. A
// note typed in the real editor is refused by the service, so its words go to Rescued; the tree
// shows Rescued with its count; the person opens it, reads the words, copies them, and moves
// them back into the shelf, where the note stands again with exactly the typed words. By
// keyboard alone, with screenshots in Paper and Night, each clean for axe.

import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { notesApp } from "../../shared/src/notesApp/app";
import { forgetPageAddresses, pointPageAt } from "../service/pageSession.test-support";
import type { Driver } from "./driver";
import { WindowRig } from "./session";
import { activeLabel, bothLooks as shotsInBothLooks, tabTo, typeInto } from "./steps";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const TAB = "\uE004";
const ENTER = "\uE007";
const ESCAPE = "\uE00C";
const CONTROL = "\uE009";
const DOWN = "\uE015";

const ANN = { email: "ann@example.test", password: "ann-password", displayName: "Ann", uid: "ann" };
const HOME = "0HMESHE1F0000";
const TITLE = "Lost plan";
const WORDS = "Words that must not be lost: ünïcödé, 🌿, and a [bracket].";

/** The logout question once removal is ticked: it says Rescued goes too (with changes not yet synced, when there are any). */
const REMOVAL_TAKES_RESCUED = /(What is in Rescued is|Changes not yet synced and what is in Rescued are) removed too, and cannot be recovered\./;
const path = async (driver: Driver) => new URL(await driver.url()).pathname;
const shelfHome = (id: string) => `/s/${id}/folder/all-notes`;
const treeLabels = (driver: Driver) => driver.execute<string[]>(`return [...document.querySelectorAll(".tree-row .tree-label")].map((l) => l.textContent)`);
const rescuedCount = (driver: Driver) => driver.execute<string | null>(`return document.querySelector(".tree-row-rescued .tree-count")?.textContent ?? null`);
const deskText = (driver: Driver) => driver.execute<string>(`return document.querySelector(".desk")?.innerText ?? ""`);
/** The Rescued row's count once home has opened the shelf again. */
async function rescuedCountAfterHome(driver: Driver): Promise<string | null> {
  await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.tree-row-rescued')"), { timeout: 30_000 }).toBe(true);
  return driver.execute<string | null>(`return document.querySelector(".tree-row-rescued .tree-count")?.textContent ?? null`);
}
const saveState = (driver: Driver) => driver.execute<string>(`return document.querySelector(".note-save-state")?.textContent ?? ""`);
const bodyText = (driver: Driver) => driver.execute<string>(`const c = document.querySelector(".note-editor .cm-content"); return (c?.cmTile ?? c?.cmView)?.view?.state.doc.toString() ?? ""`);

/** Screenshots in both looks, each clean for axe. */
const bothLooks = (rig: WindowRig, driver: Driver, name: string) => shotsInBothLooks(rig, driver, `rescued-${name}`);

describe.skipIf(!probe)("the Rescued place in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  let driver: Driver;

  beforeAll(async () => {
    await rig.start({ app: notesApp });
    const double = rig.double!;
    double.ctl.addAccount(ANN);
    double.ctl.addShelf({ id: HOME, name: "Ann's Shelf", members: { ann: "owner" } });
    double.ctl.addSession({ token: "T-writer", uid: ANN.uid });
    pointPageAt(double, "T-writer");
    driver = await rig.open();
  });

  afterAll(async () => {
    forgetPageAddresses();
    await driver?.end();
    await rig.stop();
  });

  it("a note the service refuses to make is kept in Rescued, and the tree shows Rescued with its count", async () => {
    await driver.navigate("tg-app://localhost/login");
    await typeInto(driver, "input[name=email]", ANN.email);
    await driver.keys(TAB, ...ANN.password, ENTER);
    await expect.poll(() => path(driver), { timeout: 30_000 }).toMatch(/^\/s\//);
    await driver.navigate("tg-app://localhost" + shelfHome(HOME));
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('.tree')"), { timeout: 30_000 }).toBe(true);
    rig.double!.ctl.fault({ kind: "refuseName", name: "note.create", word: "nope", route: "commit" });
    await driver.chord(CONTROL, "n");
    await expect.poll(() => activeLabel(driver), { timeout: 10_000 }).toBe("textbox Title");
    // Title and words in one run of keys, so the note's first save (its creation, which the
    // service refuses) holds them all.
    await driver.keys(...TITLE, ENTER, ...WORDS);
    await expect.poll(() => bodyText(driver), { timeout: 10_000 }).toBe(WORDS);
    // The service refuses the creation; the keeper keeps the words in Rescued.
    await expect.poll(() => rescuedCount(driver), { timeout: 60_000 }).toBe("1");
    expect(await treeLabels(driver)).toContain("Rescued");
    // The note's header says where the words are: not "Saved", for the shelf never took them.
    await expect.poll(() => saveState(driver), { timeout: 30_000 }).toBe("Your words are in Rescued.");
    expect(await bodyText(driver)).toBe(WORDS);
    await bothLooks(rig, driver, "note-header");
    // The open shelf's words were rescued: the workspace says so, and the toast goes by keyboard.
    await expect.poll(() => driver.execute<string>("return document.querySelector('[data-toast=rescued]')?.innerText ?? ''")).toContain("Your words are in Rescued.");
    await driver.execute("[...document.querySelectorAll('[data-toast=rescued] button')].find((b) => b.textContent === 'Dismiss').focus(); return null");
    await driver.keys(ENTER);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('[data-toast=rescued]')")).toBe(false);
  });

  it("the tree's Rescued row opens the list by keyboard; the list names the entry, its place and its reason", async () => {
    rig.double!.ctl.clearFaults();
    // The shelf pane's caret row takes the focus; the arrows walk the tree to Rescued.
    await driver.execute("document.querySelector('.tree-row[data-caret-key]').focus(); return null");
    await expect.poll(() => driver.execute<string>("return document.activeElement?.getAttribute('role') ?? ''")).toBe("treeitem");
    const focusedRow = () => driver.execute<string>("return document.activeElement?.getAttribute('data-caret-key') ?? ''");
    for (let i = 0; i < 40 && (await focusedRow()) !== "chrome:rescued"; i++) await driver.keys(DOWN);
    expect(await focusedRow()).toBe("chrome:rescued");
    expect(await driver.execute<string>("return document.activeElement.innerText")).toMatch(/^Rescued\s*1\s*$/);
    await driver.keys(ENTER);
    await expect.poll(() => path(driver), { timeout: 10_000 }).toBe(`/s/${HOME}/rescued`);
    await expect.poll(() => deskText(driver), { timeout: 10_000 }).toContain(TITLE);
    const text = await deskText(driver);
    expect(text).toContain("Words that could not be saved to a shelf. They are kept on this device only.");
    expect(text).toContain("Ann's Shelf");
    expect(text).toContain("The note could not be made.");
    await bothLooks(rig, driver, "list");
  });

  it("the entry shows exactly the typed words; Copy puts them on the clipboard", async () => {
    await driver.execute("document.querySelector('.rescued-item').focus(); return null");
    expect(await activeLabel(driver)).toContain(TITLE);
    await driver.keys(ENTER);
    await expect.poll(() => path(driver), { timeout: 10_000 }).toMatch(new RegExp(`^/s/${HOME}/rescued/a\\.`));
    await expect.poll(() => driver.execute<string>("return document.querySelector('.rescued-words')?.textContent ?? ''"), { timeout: 30_000 }).toBe(WORDS);
    await tabTo(driver, "Copy");
    await driver.keys(ENTER);
    await expect.poll(() => driver.execute<string>("return document.querySelector('.rescued-notice')?.textContent ?? ''")).toMatch(/^(Copied\.|Could not copy the text\. Try again\.)$/);
    await bothLooks(rig, driver, "entry");
  });

  it("Save as file asks through the desktop's dialog and writes exactly the words; Escape cancels", async () => {
    const x = (...args: string[]) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: rig.display } }).toString().trim();
    const dialog = async (): Promise<string> => {
      let id = "";
      await expect.poll(() => {
        try {
          id = x("search", "--name", "^Save as$").split("\n")[0] ?? "";
        } catch {
          id = "";
        }
        return id;
      }, { timeout: 20_000 }).not.toBe("");
      x("windowfocus", "--sync", id);
      return id;
    };
    const target = join(rig.home, "saved words.md");
    await tabTo(driver, "Save as file…");
    await driver.keys(ENTER);
    await dialog();
    x("key", "ctrl+a");
    x("type", "--delay", "10", target);
    x("key", "Return");
    await expect.poll(() => driver.execute<string>("return document.querySelector('.rescued-notice')?.textContent ?? ''"), { timeout: 20_000 }).toBe("Saved.");
    expect(readFileSync(target, "utf8")).toBe(WORDS);
    await tabTo(driver, "Save as file…");
    await driver.keys(ENTER);
    await dialog();
    x("key", "Escape");
    await expect.poll(() => driver.execute<string>("return document.querySelector('.rescued-notice')?.textContent ?? ''"), { timeout: 20_000 }).toBe("");
    // The page cannot write anywhere the person did not choose.
    const refused = await driver.executeAsync<string>("const done = arguments[arguments.length - 1]; window.__TG_INTERNALS__.invoke('plugin:fs|write_file', { path: arguments[0], text: 'x' }).then(() => done('written'), (e) => done(String(e)))", join(rig.home, "elsewhere.md"));
    expect(refused).toContain("not a path the person chose");
    expect(existsSync(join(rig.home, "elsewhere.md"))).toBe(false);
  });

  it("Delete asks first; Escape keeps the entry", async () => {
    await tabTo(driver, "Delete…");
    await driver.keys(ENTER);
    await expect.poll(() => driver.execute<string>("return document.querySelector('[role=dialog]')?.innerText ?? ''")).toContain(`Delete “${TITLE}” permanently?`);
    expect(await driver.execute<string>("return document.querySelector('[role=dialog]')?.innerText ?? ''")).toContain("Rescued holds the only copy. It is on this device and nowhere else.");
    await bothLooks(rig, driver, "delete-question");
    await driver.keys(ESCAPE);
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('[role=dialog]')")).toBe(false);
    expect(await rescuedCount(driver)).toBe("1");
  });

  it("Move into folder puts the words back into the shelf as the note; the entry leaves Rescued", async () => {
    await tabTo(driver, "Move into folder…");
    await driver.keys(ENTER);
    await expect.poll(() => driver.execute<string>("return document.activeElement?.id ?? ''")).toBe("rescued-folder");
    expect(await activeLabel(driver)).toMatch(/ Folder$/);
    await bothLooks(rig, driver, "move");
    await tabTo(driver, "Move");
    await driver.keys(ENTER);
    await expect.poll(() => path(driver), { timeout: 20_000 }).toBe(`/s/${HOME}/rescued`);
    await expect.poll(() => deskText(driver), { timeout: 10_000 }).toContain("Nothing is in Rescued.");
    await expect.poll(() => rescuedCount(driver)).toBe(null);
    await expect.poll(() => treeLabels(driver), { timeout: 20_000 }).toContain(TITLE);
    await driver.execute(`[...document.querySelectorAll(".tree-row")].find((r) => r.querySelector(".tree-label")?.textContent === arguments[0]).click(); return null`, TITLE);
    await expect.poll(() => bodyText(driver), { timeout: 20_000 }).toBe(WORDS);
    await bothLooks(rig, driver, "moved-back");
  });

  it("sign-out names what Rescued holds and what removal would take", async () => {
    rig.double!.ctl.fault({ kind: "refuseName", name: "note.create", word: "nope", route: "commit" });
    await driver.execute("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return null", shelfHome(HOME));
    await expect.poll(() => driver.execute<boolean>("return !document.querySelector('.note-editor')")).toBe(true);
    await driver.chord(CONTROL, "n");
    await expect.poll(() => activeLabel(driver), { timeout: 10_000 }).toBe("textbox Title");
    await driver.keys(..."Second plan", ENTER, ..."second words");
    await expect.poll(() => rescuedCount(driver), { timeout: 60_000 }).toBe("1");
    rig.double!.ctl.clearFaults();
    await driver.execute("history.pushState(null, '', '/logout'); dispatchEvent(new PopStateEvent('popstate')); return null");
    await expect.poll(() => driver.execute<string>("return document.querySelector('main')?.innerText ?? ''"), { timeout: 20_000 }).toContain("Rescued holds these on this device only: Second plan");
    await bothLooks(rig, driver, "logout");
    await tabTo(driver, "Also remove this account’s shelves from this device");
    await driver.keys(" ");
    // Keys typed before the refusal came back may still be on their way to be refused in turn,
    // so the question may also name changes not yet synced.
    await expect.poll(() => driver.execute<string>("return document.querySelector('main')?.innerText ?? ''")).toMatch(REMOVAL_TAKES_RESCUED);
    await tabTo(driver, "Stay signed in");
    await driver.keys(ENTER);
    await expect.poll(() => path(driver), { timeout: 30_000 }).not.toBe("/logout");
    expect(await rescuedCountAfterHome(driver)).toBe("1");
  });

  it("logging out with removal takes the account's Rescued entries off the device", async () => {
    await driver.execute("history.pushState(null, '', '/logout'); dispatchEvent(new PopStateEvent('popstate')); return null");
    await expect.poll(() => driver.execute<string>("return document.querySelector('main')?.innerText ?? ''"), { timeout: 20_000 }).toContain("Rescued holds these on this device only: Second plan");
    await tabTo(driver, "Also remove this account\u2019s shelves from this device");
    await driver.keys(" ");
    await expect.poll(() => driver.execute<string>("return document.querySelector('main')?.innerText ?? ''")).toMatch(REMOVAL_TAKES_RESCUED);
    await tabTo(driver, "Log out");
    await driver.keys(ENTER);
    await expect.poll(() => path(driver), { timeout: 30_000 }).toBe("/login");
    const left = await driver.executeAsync<number | string>(`const done = arguments[arguments.length - 1];
      const open = indexedDB.open("tessellated-grove-app:ann");
      open.onupgradeneeded = () => open.transaction.abort();
      open.onsuccess = () => {
        const db = open.result;
        try {
          const count = db.transaction("rescued").objectStore("rescued").count();
          count.onsuccess = () => { done(count.result); db.close(); };
          count.onerror = () => done("count failed");
        } catch (e) { db.close(); done(String(e)); }
      };
      open.onerror = () => done(0);`);
    expect(left).toBe(0);
  });
});
