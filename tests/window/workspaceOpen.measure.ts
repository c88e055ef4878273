// Opening a 10,000-note shelf (200 open folders of 50 notes) to its first painted tree rows, in
// the real window, beside its reference on the same page: one getAll of the rows store of the
// same IndexedDB database plus a bare virtualised list of the 10,000 titles. Paired turns,
// alternating which goes first; each turn is timed in the page from its start to the second
// frame after the rows are in the document. The shelf is the signed-in account's, written by
// another device through the double and read onto this device once before the turns; an app
// turn goes to another shelf first, so the workspace opens the big one again from its database
// (its engine booted, the cache filled, the tree built and drawn). Run by hand on a quiet machine:
//   TG_WINDOW_PROBE=build/release/native/tests/shell_probe npx vitest run --config tests/window/vitest.measure.config.ts tests/window/workspaceOpen.measure.ts

import { loadavg } from "node:os";
import { resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import type { DeviceEngine } from "../../shared/src/engine/device";
import { syncEngine } from "../../shared/src/engine/device/sync.test-support";
import { newId } from "../../shared/src/ids";
import { notesApp } from "../../shared/src/notesApp/app";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { forgetPageAddresses, pointPageAt } from "../service/pageSession.test-support";
import type { Driver } from "./driver";
import { WindowRig } from "./session";
import { KEY, tabTo, typeText } from "./workspaceSteps";

const probe = process.env.TG_WINDOW_PROBE;
const TURNS = Number(process.env.TG_TURNS ?? 7);
const FOLDERS = 200;
const PER_FOLDER = 50;

const ANN = { email: "ann@example.test", password: "ann-password", displayName: "Ann", uid: "ann" };
const BIG = { id: "5B1GSHE1F0000", name: "Big", members: { ann: "owner" } };
const SMALL = { id: "6SMASHE1F0000", name: "Small", members: { ann: "owner" } };

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] as number;

/** Fills the big shelf from another device: the folders, then their notes, sent in requests of 500. Answers the folder ids. */
async function fill(): Promise<string[]> {
  const holder: { engine?: DeviceEngine } = {};
  const net = accountTransport(BIG.id, () => holder.engine?.device ?? "");
  const { engine } = await syncEngine(net, new MemoryDevice(), "shelf", notesApp, newId);
  holder.engine = engine;
  await engine.setActor({ uid: ANN.uid, role: "owner" });
  await engine.pull();
  const folders: string[] = [];
  let made = 0;
  const made1 = async (name: string, args: Record<string, unknown>) => {
    const out = await engine.mutate(name, args);
    if (out.status !== "applied") throw new Error(`${name} was ${out.status}`);
    if (++made % 500 === 0) expect(await engine.push()).toBe("done");
  };
  for (let f = 0; f < FOLDERS; f++) {
    const id = newId();
    folders.push(id);
    await made1("folder.create", { id, name: `Folder ${String(f).padStart(3, "0")}`, parentId: null });
  }
  for (let f = 0; f < FOLDERS; f++) {
    for (let n = 0; n < PER_FOLDER; n++) {
      const title = `Note ${String(f).padStart(3, "0")}-${String(n).padStart(2, "0")}`;
      await made1("note.create", { id: newId(), title, folderId: folders[f], content: title + "\n" });
    }
  }
  expect(await engine.push()).toBe("done");
  return folders;
}

/** Goes to a path inside the page, as a link would. */
const go = (driver: Driver, to: string) => driver.execute("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return null", to);

/** Rows of the tree at level 3 (notes inside the open folders) in the document now. */
const notesShown = (driver: Driver) => driver.execute<number>(`return document.querySelectorAll(".tree [role=treeitem][aria-level='3']").length`);

describe.skipIf(!probe)("opening a 10,000-note shelf", () => {
  const rig = new WindowRig(probe ?? "", resolve("build/window-shots"));
  let driver: Driver;
  let folders: string[] = [];
  const rows: string[] = [];

  beforeAll(async () => {
    await rig.start({ app: notesApp });
    const double = rig.double!;
    double.ctl.addAccount(ANN);
    double.ctl.addShelf(BIG);
    double.ctl.addShelf(SMALL);
    double.ctl.addSession({ token: "T-writer", uid: ANN.uid });
    pointPageAt(double, "T-writer");
    folders = await fill();
    driver = await rig.open();
  }, 900_000);

  it("signed in, the big shelf comes onto this device with its folders open", async () => {
    await driver.navigate("tg-app://localhost/login");
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('input[name=email]')"), { timeout: 20_000 }).toBe(true);
    await tabTo(driver, "Email");
    await typeText(driver, ANN.email);
    await driver.keys(KEY.TAB, ...ANN.password, KEY.ENTER);
    await expect.poll(async () => new URL(await driver.url()).pathname, { timeout: 30_000 }).toMatch(/^\/s\//);
    // Every folder of the big shelf open, as a person who left them open would find them.
    await driver.execute("localStorage.setItem('tessellated-grove:shelf-open', JSON.stringify({ [arguments[0]]: arguments[1] })); return null", BIG.id, ["__library__", ...folders]);
    await go(driver, `/s/${BIG.id}/folder/all-notes`);
    // The whole shelf on this device before the turns: its notes in the database, the tree drawn.
    const database = `tg-engine:${ANN.uid}:${BIG.id}`;
    await expect
      .poll(
        () =>
          driver.executeAsync<number>(
            `const done = arguments[arguments.length - 1];
             const open = indexedDB.open(arguments[0]);
             open.onerror = () => done(-1);
             open.onsuccess = () => { const db = open.result; const count = db.transaction("rows").objectStore("rows").count(); count.onsuccess = () => { db.close(); done(count.result); }; count.onerror = () => { db.close(); done(-1); }; };`,
            database,
          ),
        { timeout: 300_000, interval: 1_000 },
      )
      .toBeGreaterThanOrEqual(FOLDERS * (PER_FOLDER + 1));
    await expect.poll(() => notesShown(driver), { timeout: 60_000 }).toBeGreaterThan(0);
  });

  afterAll(async () => {
    forgetPageAddresses();
    await driver?.end();
    await rig.stop();
    console.log([`load average at the end: ${loadavg().map((l) => l.toFixed(1)).join(" ")}`, ...rows].join("\n"));
  });

  /** The workspace opening the big shelf again from another shelf: start to the second frame after its note rows are in. */
  async function appTurn(): Promise<number> {
    await go(driver, `/s/${SMALL.id}/folder/all-notes`);
    await expect.poll(() => driver.execute<string>("return document.querySelector('.shelf-menu-button')?.textContent ?? ''"), { timeout: 60_000 }).toContain("Small");
    await expect.poll(() => notesShown(driver), { timeout: 60_000 }).toBe(0);
    return driver.executeAsync<number>(
      `const done = arguments[arguments.length - 1];
       const start = performance.now();
       history.pushState(null, "", arguments[0]);
       dispatchEvent(new PopStateEvent("popstate"));
       const look = () => {
         if (document.querySelector(".tree [role=treeitem][aria-level='3']") === null) { requestAnimationFrame(look); return; }
         requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
       };
       requestAnimationFrame(look);`,
      `/s/${BIG.id}/folder/all-notes`,
    );
  }

  /** The reference: one getAll of the same database's rows, the notes' titles, and a bare virtualised list of them drawn. */
  async function referenceTurn(): Promise<number> {
    return driver.executeAsync<number>(
      `const done = arguments[arguments.length - 1];
       const start = performance.now();
       const open = indexedDB.open(arguments[0]);
       open.onsuccess = () => {
         const db = open.result;
         const all = db.transaction("rows").objectStore("rows").getAll();
         all.onsuccess = () => {
           const titles = [];
           // A row is kept as {m, v, ...} under its key; only notes have a title.
           for (const row of all.result) if (row && row.v && typeof row.v.title === "string") titles.push(row.v.title);
           db.close();
           const box = document.createElement("div");
           box.style.cssText = "position:fixed;left:0;top:0;width:300px;height:700px;overflow:auto;background:white;z-index:9999";
           const inner = document.createElement("div");
           inner.style.height = titles.length * 28 + "px";
           inner.style.position = "relative";
           for (let i = 0; i < Math.min(titles.length, 30); i++) {
             const row = document.createElement("div");
             row.style.cssText = "position:absolute;left:0;height:28px;top:" + i * 28 + "px";
             row.textContent = titles[i];
             inner.appendChild(row);
           }
           box.appendChild(inner);
           document.body.appendChild(box);
           requestAnimationFrame(() => requestAnimationFrame(() => { const t = performance.now() - start; box.remove(); done(titles.length === ${FOLDERS * PER_FOLDER} ? t : -titles.length); }));
         };
       };`,
      `tg-engine:${ANN.uid}:${BIG.id}`,
    );
  }

  it("to its first painted tree rows, beside one getAll and a bare virtualised list", async () => {
    const app: number[] = [];
    const reference: number[] = [];
    for (let i = 0; i < TURNS; i++) {
      const order = i % 2 === 0 ? (["app", "reference"] as const) : (["reference", "app"] as const);
      for (const which of order) {
        if (which === "app") app.push(await appTurn());
        else {
          const t = await referenceTurn();
          expect(t, "the reference read every note").toBeGreaterThan(0);
          reference.push(t);
        }
      }
    }
    const ratio = median(app) / median(reference);
    rows.push(
      `open to first painted rows: median ${median(app).toFixed(0)} ms (runs ${app.map((t) => t.toFixed(0)).join(", ")})`,
      `getAll + bare virtualised list: median ${median(reference).toFixed(0)} ms (runs ${reference.map((t) => t.toFixed(0)).join(", ")})`,
      `ratio ${ratio.toFixed(2)}× (goal at most 2×)`,
    );
  });
});
