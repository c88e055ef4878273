// The workspace of a cloud shelf in the real window, signed in against the service double, by
// keyboard alone: a note another device writes appears in the tree; a folder made and renamed
// reaches the service and the footer says "Synced just now"; with the service stopped a rename
// waits ("1 pending · Offline") and lands once it is back; a rename the service refuses shows its
// notice, which is reviewed (its Rename opens the name field) and dismissed; a refused folder is
// asked for again from its notice, which then goes; after a restart, in
// Night, the open folder and the pane's width are back. Screenshots in Paper and Night are kept in
// TG_WINDOW_SHOTS, and each state is clean for axe.

import { resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { notesApp } from "../../shared/src/notesApp/app";
import { forgetPageAddresses, pointPageAt } from "../service/pageSession.test-support";
import type { Driver } from "./driver";
import { axe, fontsLoaded } from "./pageChecks";
import { keptLocalStorage, shot } from "./restarts";
import { WindowRig } from "./session";
import { activeLabel, bothLooks, caretTo, focusedRow, footer, KEY, paneWidth, tabTo, treeRows, typeText, writeElsewhere } from "./workspaceSteps";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const { TAB, ENTER, ESCAPE, RIGHT, F2, CONTROL } = KEY;

const ANN = { email: "ann@example.test", password: "ann-password", displayName: "Ann", uid: "ann" };
const SHELF = { id: "4NTSSHE1F0000", name: "Ann's Notes", members: { ann: "owner" } };

const path = async (driver: Driver) => new URL(await driver.url()).pathname;
/** The rows of the shelf section (level 2 and deeper), as "level label". */
const shelfRows = async (driver: Driver) => (await treeRows(driver)).filter((row) => !row.startsWith("1 "));
const notices = (driver: Driver) => driver.execute<string>(`return [...document.querySelectorAll(".sync-notice")].map((n) => n.innerText).join("\\n---\\n")`);
/** The titles of the shelf's live notes and the names of its folders, as the service holds them. */
const served = (rig: WindowRig) => rig.double!.ctl.log({ shelf: SHELF.id }).rows;

/** Brings the focus to the tree's caret row (the tree is one stop of the Tab order). */
async function intoTree(driver: Driver): Promise<void> {
  await driver.execute("document.activeElement?.blur(); return null");
  for (let i = 0; i < 30; i++) {
    if ((await focusedRow(driver)) !== "") return;
    await driver.keys(TAB);
  }
  expect(await focusedRow(driver)).not.toBe("");
}

async function rename(driver: Driver, from: string, to: string): Promise<void> {
  await intoTree(driver);
  await driver.keys(KEY.HOME);
  await caretTo(driver, from);
  await driver.keys(F2);
  await expect.poll(() => activeLabel(driver)).toBe("textbox Rename " + from);
  await driver.chord(CONTROL, "a");
  await typeText(driver, to);
  await driver.keys(ENTER);
}

describe.skipIf(!probe)("the workspace of a cloud shelf in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  let driver: Driver;
  let widthBefore = 0;

  beforeAll(async () => {
    await rig.start({ app: notesApp, snapshot: true });
    const double = rig.double!;
    double.ctl.addAccount(ANN);
    double.ctl.addShelf(SHELF);
    double.ctl.addSession({ token: "T-writer", uid: ANN.uid });
    pointPageAt(double, "T-writer");
    driver = await rig.open();
  });

  afterAll(async () => {
    forgetPageAddresses();
    await driver?.end();
    await rig.stop();
  });

  it("signing in opens the cloud shelf, and a note another device writes appears in its tree", async () => {
    await driver.navigate("tg-app://localhost/login");
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('input[name=email]')"), { timeout: 20_000 }).toBe(true);
    await tabTo(driver, "Email");
    await typeText(driver, ANN.email);
    await driver.keys(TAB, ...ANN.password, ENTER);
    await expect.poll(() => path(driver), { timeout: 20_000 }).toBe(`/s/${SHELF.id}/folder/all-notes`);
    await expect.poll(() => treeRows(driver), { timeout: 20_000 }).toEqual(["1 All notes", "1 Bookmarks", "1 Recent", "1 Shelf (open)", "1 Trash"]);
    await writeElsewhere(SHELF.id, ANN.uid, "Groceries");
    await expect.poll(() => shelfRows(driver), { timeout: 20_000 }).toEqual(["2 Groceries"]);
  });

  it("a folder made as Plans and renamed Plans 2026 reaches the service, and the footer says Synced just now", async () => {
    await driver.execute("document.activeElement?.blur(); return null");
    await tabTo(driver, "New folder");
    await driver.keys(ENTER);
    await expect.poll(() => activeLabel(driver)).toBe("textbox New folder name");
    await typeText(driver, "Plans");
    await driver.keys(ENTER);
    await expect.poll(() => focusedRow(driver)).toBe("Plans");
    await driver.keys(F2);
    await expect.poll(() => activeLabel(driver)).toBe("textbox Rename Plans");
    await driver.chord(CONTROL, "a");
    await typeText(driver, "Plans 2026");
    await driver.keys(ENTER);
    await expect.poll(() => shelfRows(driver)).toEqual(["2 Groceries", "2 Plans 2026"]);
    await expect.poll(() => served(rig), { timeout: 30_000 }).toContain("Plans 2026");
    await expect.poll(() => footer(driver), { timeout: 30_000 }).toBe("Synced just now");
    // The folder opened and the pane widened, for the restart to bring back.
    await expect.poll(() => focusedRow(driver)).toBe("Plans 2026");
    await driver.keys(RIGHT);
    await expect.poll(() => treeRows(driver)).toContain("2 Plans 2026 (open)");
    widthBefore = await paneWidth(driver);
    await tabTo(driver, "Resize shelf");
    await driver.keys(RIGHT, RIGHT, RIGHT);
    await expect.poll(() => paneWidth(driver)).toBe(widthBefore + 30);
    await bothLooks(rig, driver, "workspace-signed-in-synced");
  });

  it("with the service stopped a rename waits as 1 pending · Offline, and lands when the service is back", async () => {
    await rig.stopDouble();
    try {
      await rename(driver, "Groceries", "Groceries list");
      await expect.poll(() => shelfRows(driver)).toContain("2 Groceries list");
      await expect.poll(() => footer(driver), { timeout: 60_000 }).toBe("1 pending · Offline");
      await bothLooks(rig, driver, "workspace-signed-in-offline");
    } finally {
      await rig.startDouble({ accounts: [ANN], shelves: [SHELF] });
    }
    await expect.poll(() => footer(driver), { timeout: 90_000 }).toBe("Synced just now");
    expect(served(rig)).toContain("Groceries list");
  });

  it("a rename the service refuses shows its notice; Review items offers Rename, and Dismiss lets it go", async () => {
    rig.double!.ctl.fault({ route: "commit", kind: "refuseName", name: "note.rename", word: "no_grant" });
    await rename(driver, "Groceries list", "Shopping");
    await expect.poll(() => notices(driver), { timeout: 60_000 }).toContain("Rename — The change did not sync.");
    expect(await notices(driver)).toContain("This change was not allowed.");
    // The refused name is not kept: the note reads as the service has it.
    await expect.poll(() => shelfRows(driver)).toContain("2 Groceries list");
    rig.double!.ctl.clearFaults();
    // A kept refusal is not owed: the line says the shelf is in step.
    await expect.poll(() => footer(driver), { timeout: 30_000 }).toBe("Synced just now");

    await driver.execute("document.activeElement?.blur(); return null");
    await tabTo(driver, "Review items");
    await driver.keys(ENTER);
    await expect.poll(() => notices(driver)).toMatch(/Groceries list\s*Rename/);
    await bothLooks(rig, driver, "workspace-signed-in-notice");
    await tabTo(driver, "Rename");
    await driver.keys(ENTER);
    await expect.poll(() => activeLabel(driver)).toBe("textbox Rename Groceries list");
    await driver.keys(ESCAPE);
    await tabTo(driver, "Dismiss");
    await driver.keys(ENTER);
    await expect.poll(() => notices(driver), { timeout: 20_000 }).toBe("");
    await expect.poll(() => footer(driver), { timeout: 30_000 }).toBe("Synced just now");
  });

  it("a folder the service refused to make is asked for again from its notice, filled in, and the notice goes", async () => {
    rig.double!.ctl.fault({ route: "commit", kind: "refuseName", name: "folder.create", word: "no_grant" });
    await intoTree(driver);
    await driver.keys(KEY.HOME);
    await tabTo(driver, "New folder");
    await driver.keys(ENTER);
    await expect.poll(() => activeLabel(driver)).toBe("textbox New folder name");
    await typeText(driver, "Trips");
    await driver.keys(ENTER);
    await expect.poll(() => notices(driver), { timeout: 60_000 }).toContain("Create folder — The change did not sync.");
    await expect.poll(() => shelfRows(driver)).not.toContain("2 Trips");
    rig.double!.ctl.clearFaults();

    await driver.execute("document.activeElement?.blur(); return null");
    await tabTo(driver, "Review items");
    await driver.keys(ENTER);
    await tabTo(driver, "Review folder creation");
    await bothLooks(rig, driver, "workspace-signed-in-folder-notice");
    await driver.keys(ENTER);
    await expect.poll(() => activeLabel(driver)).toBe("textbox New folder name");
    expect(await driver.execute<string>("return document.activeElement.value")).toBe("Trips");
    await driver.keys(ENTER);
    await expect.poll(() => shelfRows(driver)).toContain("2 Trips");
    await expect.poll(() => notices(driver), { timeout: 20_000 }).toBe("");
    await expect.poll(() => served(rig), { timeout: 30_000 }).toContain("Trips");
    await expect.poll(() => footer(driver), { timeout: 30_000 }).toBe("Synced just now");
  });

  it("after a restart, in Night, the shelf opens signed in with its open folder and the pane's width", async () => {
    const kept = await keptLocalStorage(rig, driver);
    await rig.close(driver);
    driver = await rig.open({ scenario: [kept, rig.themeScript("night")] });
    await expect.poll(() => treeRows(driver), { timeout: 30_000 }).toEqual(["1 All notes", "1 Bookmarks", "1 Recent", "1 Shelf (open)", "2 Groceries list", "2 Plans 2026 (open)", "2 Trips", "1 Trash"]);
    expect(await paneWidth(driver)).toBe(widthBefore + 30);
    await expect.poll(() => footer(driver), { timeout: 30_000 }).toMatch(/^Synced /);
    await fontsLoaded(driver);
    await shot(rig, driver, "workspace-signed-in-restarted-night.png");
    expect(await axe(driver)).toEqual([]);
  });
});
