// Opening a 100,000-word note from its row in the shelf tree to a painted, editable editor, in the
// real window, beside its reference on the same page: one IndexedDB `get` of the note's text from
// the shelf's own database plus a bare CodeMirror editor (the Markdown language and line wrapping
// only) made with it and painted. Paired turns, alternating which goes first; each turn is timed
// in the page from its start to the second frame after the editor holds the whole text (the app's
// editable). The notes live on the signed-in account's shelf (its database in IndexedDB, the
// service a double on loopback); they are written through the note page, then the page is loaded
// again, so that no note is open and no editing session kept: every app turn opens a note this
// page has not opened yet, its words read from the database.
// Run by hand on a quiet machine:
//   TG_WINDOW_PROBE=build/release/native/tests/shell_probe npx vitest run --config tests/window/vitest.measure.config.ts tests/window/noteOpen.measure.ts

import { loadavg } from "node:os";
import { resolve } from "node:path";

import { build } from "esbuild";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { MemoryDevice } from "../../shared/src/engine/disk/memory";
import type { DeviceEngine } from "../../shared/src/engine/device";
import { syncEngine } from "../../shared/src/engine/device/sync.test-support";
import { newId } from "../../shared/src/ids";
import { notesApp } from "../../shared/src/notesApp/app";
import { accountTransport } from "../../src/lib/engine/transport/accountTransport";
import { forgetPageAddresses, pointPageAt } from "../service/pageSession.test-support";
import type { Driver } from "./driver";
import { fontsLoaded } from "./pageChecks";
import { WindowRig } from "./session";
import { KEY, typeText } from "./workspaceSteps";

const probe = process.env.TG_WINDOW_PROBE;
const TURNS = Number(process.env.TG_TURNS ?? 6);
const WORDS = Number(process.env.TG_WORDS ?? 100_000);
const ENTER = "\uE007";
const ANN = { email: "ann@example.test", password: "ann-password", displayName: "Ann", uid: "ann" };
const SHELF = { id: "7N0TESHE1F000", name: "Long notes", members: { ann: "owner" } };

/** Where the set-up is, on the terminal (vitest holds a test's own output until it ends). */
const step = (what: string) => process.stderr.write(`[note open] ${new Date().toISOString().slice(11, 19)} ${what}\n`);

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] as number;

/** Plain prose of `words` words: lines of 16 words, a blank line after every fifth, a different text per seed. */
function prose(words: number, seed: number): string {
  const vocabulary = "the grove keeps every word a person writes and brings them back on the next morning when light comes through tall trees over quiet paths".split(" ");
  const lines: string[] = [];
  let line: string[] = [];
  for (let i = 0; i < words; i++) {
    line.push(vocabulary[(i * 7 + seed * 13 + Math.floor(i / 97)) % vocabulary.length] as string);
    if (line.length === 16) {
      lines.push(line.join(" "));
      line = [];
      if (lines.length % 6 === 5) lines.push("");
    }
  }
  if (line.length > 0) lines.push(line.join(" "));
  return lines.join("\n") + "\n";
}

/** The bare editor's code, bundled for the page: the same CodeMirror packages the program uses. */
async function bareEditorScript(): Promise<string> {
  const out = await build({
    stdin: {
      contents: `import { markdown } from "@codemirror/lang-markdown";
                 import { EditorState } from "@codemirror/state";
                 import { EditorView } from "@codemirror/view";
                 window.__bareEditor = (parent, doc) => new EditorView({ parent, state: EditorState.create({ doc, extensions: [markdown(), EditorView.lineWrapping] }) });`,
      resolveDir: resolve("."),
      loader: "ts",
    },
    bundle: true,
    format: "iife",
    target: ["es2022", "safari16"],
    minify: true,
    write: false,
    legalComments: "none",
    logLevel: "warning",
  });
  return out.outputFiles[0]!.text;
}

/** The body editor's view, as a page script expression (CodeMirror keeps it on its content element). */
const VIEW = `(() => { const c = document.querySelector(".note-editor .cm-content"); return (c?.cmTile ?? c?.cmView)?.view; })()`;

/** Goes to a path inside the page, as a link would. */
const go = (driver: Driver, to: string) => driver.execute("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return null", to);

/** Presses "New note" once the folder's page shows it: the check and the click in one page turn, so a button re-drawn between them is never missed. */
const newNote = (driver: Driver) =>
  expect
    .poll(() => driver.execute<boolean>(`if (document.querySelector(".note-editor")) return false; const b = document.querySelector('button[title="New note (Ctrl+N)"]:not(:disabled)'); if (!b) return false; b.click(); return true;`), { timeout: 30_000 })
    .toBe(true);

/**
 * The focused control's role and name, read from the page: the accessibility tree stays off (a
 * computed label turns it on for the whole run, and the measure is of the page, not of it).
 */
const activeLabel = (driver: Driver) =>
  driver.execute<string>(`const a = document.activeElement; if (!a) return "";
    const role = a.getAttribute("role") ?? (a.tagName === "INPUT" || a.tagName === "TEXTAREA" ? "textbox" : a.tagName === "BUTTON" ? "button" : a.tagName.toLowerCase());
    const label = a.getAttribute("aria-label") ?? a.labels?.[0]?.textContent ?? a.getAttribute("placeholder") ?? a.textContent ?? "";
    return role + " " + label.trim();`);

describe.skipIf(!probe)("opening a 100,000-word note", () => {
  const rig = new WindowRig(probe ?? "", resolve("build/window-shots"));
  let driver: Driver;
  // The notes go into one folder, open in the tree, so their rows are drawn.
  const folderId = newId();
  const shelfPath = `/s/${SHELF.id}/folder/${folderId}`;
  const database = `tg-engine:${ANN.uid}:${SHELF.id}`;
  const notes: { id: string; title: string; length: number; key: string }[] = [];
  const rows: string[] = [];

  beforeAll(async () => {
    await rig.start({ app: notesApp });
    rig.double!.ctl.addAccount(ANN);
    rig.double!.ctl.addShelf(SHELF);
    rig.double!.ctl.addSession({ token: "T-writer", uid: ANN.uid });
    // The shelf's first change made by another device, so the service has it to list.
    pointPageAt(rig.double!, "T-writer");
    const holder: { engine?: DeviceEngine } = {};
    const { engine } = await syncEngine(accountTransport(SHELF.id, () => holder.engine?.device ?? ""), new MemoryDevice(), "shelf", notesApp, newId);
    holder.engine = engine;
    await engine.setActor({ uid: ANN.uid, role: "owner" });
    await engine.pull();
    expect((await engine.mutate("folder.create", { id: folderId, name: "Week", parentId: null })).status).toBe("applied");
    expect(await engine.push()).toBe("done");
    driver = await rig.open();
  }, 180_000);

  afterAll(async () => {
    forgetPageAddresses();
    await driver?.end();
    await rig.stop();
    console.log([`load average at the end: ${loadavg().map((l) => l.toFixed(1)).join(" ")}`, ...rows].join("\n"));
  });

  it(`writes ${TURNS} notes of ${WORDS.toLocaleString("en-US")} words through the note page, then the page is loaded again`, async () => {
    await driver.navigate("tg-app://localhost/login");
    await expect.poll(() => driver.execute<boolean>("return !!document.querySelector('input[name=email]')"), { timeout: 20_000 }).toBe(true);
    await driver.execute("document.querySelector('input[name=email]').focus(); return null");
    await typeText(driver, ANN.email);
    await driver.keys(KEY.TAB, ...ANN.password, KEY.ENTER);
    // Signed in: the page leaves the sign-in form (for the shelves page or a shelf).
    await expect.poll(() => driver.execute<boolean>("return !document.querySelector('input[name=email]') && !location.pathname.startsWith('/login')"), { timeout: 30_000 }).toBe(true);
    await driver.execute("localStorage.setItem('tessellated-grove:shelf-open', JSON.stringify({ [arguments[0]]: arguments[1] })); return null", SHELF.id, ["__library__", folderId]);
    for (let n = 0; n < TURNS; n++) {
      const title = `Long ${n + 1}`;
      step(`writing ${title}`);
      await go(driver, shelfPath);
      await newNote(driver);
      await expect.poll(() => activeLabel(driver), { timeout: 20_000 }).toBe("textbox Title");
      await driver.keys(...title, ENTER);
      await expect.poll(() => activeLabel(driver), { timeout: 20_000 }).toContain("Note body");
      const text = prose(WORDS, n);
      const length = await driver.execute<number>(`const view = ${VIEW}; view.dispatch({ changes: { from: view.state.doc.length, insert: arguments[0] } }); return view.state.doc.length;`, text);
      await expect.poll(() => driver.execute<string>("return document.querySelector('.note-save-state')?.textContent ?? ''"), { timeout: 120_000 }).toBe("Saved");
      const id = (await driver.execute<string>("return location.pathname")).match(/\/note\/([^/?]+)/)?.[1] ?? "";
      expect(id).not.toBe("");
      notes.push({ id, title, length, key: "" });
    }
    // Every long note's words stored under its key (kind, id and field, NUL between them) once the
    // service took them: the reference reads them from there.
    const keyOf = (id: string) => `note\u0000${id}\u0000body`;
    const storedKeys = () =>
      driver.executeAsync<string[]>(
        `const done = arguments[arguments.length - 1];
         const open = indexedDB.open(arguments[0]);
         open.onerror = () => done([]);
         open.onsuccess = () => { const db = open.result; const all = db.transaction("texts").objectStore("texts").getAllKeys(); all.onsuccess = () => { db.close(); done(all.result.map(String)); }; all.onerror = () => { db.close(); done([]); }; };`,
        database,
      );
    await expect.poll(async () => { const keys = await storedKeys(); return notes.filter((n) => keys.includes(keyOf(n.id))).length; }, { timeout: 180_000, interval: 1_000 }).toBe(notes.length);
    for (const note of notes) note.key = keyOf(note.id);
    // The page loaded again: no note open, no editing session kept, no words read yet. Every
    // word is saved, so the page leaves without asking.
    step("loading the page again");
    await driver.execute("addEventListener('beforeunload', (e) => sessionStorage.setItem('tg-left-asking', String(e.defaultPrevented))); return null");
    await driver.refresh();
    expect(await driver.execute<string | null>("return sessionStorage.getItem('tg-left-asking')"), "the page asked to stay").toBe("false");
    await go(driver, shelfPath);
    for (const note of notes) await expect.poll(() => driver.execute<boolean>("return [...document.querySelectorAll('.tree [role=treeitem]')].some((r) => r.querySelector('.tree-label')?.textContent === arguments[0])", note.title), { timeout: 60_000 }).toBe(true);
    await driver.execute(await bareEditorScript());
    await fontsLoaded(driver);
    step("the turns");
  }, 900_000);

  /** The program: a click on the note's tree row, to the second frame after its editor holds the whole text and takes input. */
  async function appTurn(note: { id: string; title: string; length: number; key: string }): Promise<number> {
    await go(driver, shelfPath);
    await expect.poll(() => driver.execute<boolean>("return !document.querySelector('.note-editor') && !!document.querySelector('.tree')"), { timeout: 30_000 }).toBe(true);
    // The turn runs in the page and leaves its time in window.__openTurn, read from outside: a
    // script call would be ended by WebDriver's script timeout under load.
    const started = await driver.execute<boolean>(
      `const [title, id, length] = [arguments[0], arguments[1], arguments[2]];
       window.__openTurn = undefined;
       const row = [...document.querySelectorAll(".tree [role=treeitem]")].find((r) => r.querySelector(".tree-label")?.textContent === title);
       if (!row) return false;
       const start = performance.now();
       row.click();
       const look = () => {
         const content = document.querySelector(".note-editor .cm-content");
         const view = (content?.cmTile ?? content?.cmView)?.view;
         if (!location.pathname.includes("/note/" + id) || !view || content.getAttribute("contenteditable") !== "true" || view.state.doc.length !== length) { requestAnimationFrame(look); return; }
         requestAnimationFrame(() => requestAnimationFrame(() => { window.__openTurn = performance.now() - start; }));
       };
       requestAnimationFrame(look);
       return true;`,
      note.title,
      note.id,
      note.length,
    );
    expect(started, `the row of ${note.title}`).toBe(true);
    const state = `const c = document.querySelector(".note-editor .cm-content"); const v = (c?.cmTile ?? c?.cmView)?.view; return location.pathname + " editable " + c?.getAttribute("contenteditable") + " length " + v?.state.doc.length`;
    await expect.poll(() => driver.execute<number | null>("return window.__openTurn ?? null"), { timeout: 180_000, interval: 250, message: `${note.title} did not open` }).not.toBeNull();
    const t = await driver.execute<number>("return window.__openTurn");
    if (!(t > 0)) throw new Error(`${note.title}: ${await driver.execute<string>(state)}`);
    return t;
  }

  /** The reference: one get of the note's text from the same database, a bare CodeMirror editor made with it where the note's editor stands, painted. */
  async function referenceTurn(note: { key: string; length: number }): Promise<number> {
    return driver.executeAsync<number>(
      `const done = arguments[arguments.length - 1];
       const start = performance.now();
       const open = indexedDB.open(arguments[0]);
       open.onerror = () => done(-1);
       open.onsuccess = () => {
         const db = open.result;
         const get = db.transaction("texts").objectStore("texts").get(arguments[1]);
         get.onerror = () => { db.close(); done(-1); };
         get.onsuccess = () => {
           const text = get.result;
           db.close();
           if (typeof text !== "string") { done(-2); return; }
           const box = document.createElement("div");
           box.style.cssText = "position:fixed;left:300px;top:60px;right:0;bottom:0;overflow:auto;background:white;z-index:9999";
           document.body.appendChild(box);
           const view = window.__bareEditor(box, text);
           requestAnimationFrame(() => requestAnimationFrame(() => {
             const t = performance.now() - start;
             const length = view.state.doc.length;
             view.destroy();
             box.remove();
             done(length === arguments[2] ? t : -3);
           }));
         };
       };`,
      database,
      note.key,
      note.length,
    );
  }

  it("from its tree row to a painted, editable editor, beside one get and a bare CodeMirror editor", async () => {
    const app: number[] = [];
    const reference: number[] = [];
    const load: string[] = [loadavg()[0]!.toFixed(1)];
    for (let i = 0; i < TURNS; i++) {
      const note = notes[i]!;
      const order = i % 2 === 0 ? (["app", "reference"] as const) : (["reference", "app"] as const);
      for (const which of order) {
        step(`turn ${i + 1}: ${which}`);
        const t = which === "app" ? await appTurn(note) : await referenceTurn(note);
        expect(t, `the ${which} turn read the whole note`).toBeGreaterThan(0);
        (which === "app" ? app : reference).push(t);
      }
    }
    load.push(loadavg()[0]!.toFixed(1));
    const ratio = median(app) / median(reference);
    rows.push(
      `load average (1 min) at the turns' start and end: ${load.join(", ")}`,
      `open from the tree row to an editable painted editor: median ${median(app).toFixed(0)} ms (runs ${app.map((t) => t.toFixed(0)).join(", ")})`,
      `one get + bare CodeMirror painted: median ${median(reference).toFixed(0)} ms (runs ${reference.map((t) => t.toFixed(0)).join(", ")})`,
      `ratio ${ratio.toFixed(2)}× (goal at most 2×)`,
    );
  });
});
