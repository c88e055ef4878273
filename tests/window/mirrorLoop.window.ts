// The Markdown Mirror's loop as people and crashes try it, in the real window with no network: a
// shelf made on this device at the first start, its mirror turned on, then
//  - a table of what a person does to the shelf's folder with the usual tools (printf, sed -i, an
//    editor's save by a temporary file and a rename, mv, rm, rm -r, mkdir, cp of a picture, touch,
//    truncate, a node_modules folder, bytes that are not UTF-8, names like `__proto__`), each
//    checked both on disk and in the app's own tree and editor;
//  - rounds of kill -9 while both sides write (lines typed in one note, lines added on disk to
//    another, new files), each killed at a seeded point, then started again: every line the app
//    had saved and every line written on disk is in its note and in its file, no note is there
//    twice, the folder holds exactly the shelf's notes and the staging folder is empty;
//  - seeded clash rounds: a line typed at the end of a note (made on disk) while another program
//    adds one at the end of its file; both lines end in the note, once each, file and editor in step.
// The folder is worked through the FUSE mount where the machine has /dev/fuse, else as plain
// files (the test says which). Every mount the program left is detached when the test ends,
// also on failure; the killed program's dead mount is left for the next start to clear, as it
// would be at home.
// Counts: TG_MIRROR_KILLS (6) and TG_MIRROR_CLASHES (5) keep the test run short; the long runs,
// 50 kills and 100 clashes, go by running this file directly (ctest stops a test at 10 minutes):
//   TG_MIRROR_KILLS=50 TG_MIRROR_CLASHES=100 TG_WINDOW_PROBE=build/release/native/tests/shell_probe \
//     node node_modules/vitest/vitest.mjs run --config tests/window/vitest.config.ts tests/window/mirrorLoop.window.ts

import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { appendFile, readdir, readFile, writeFile } from "node:fs/promises";
import { join, resolve } from "node:path";
import { promisify } from "node:util";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { Driver } from "./driver";
import { deadOrigin, offlineStart, type DeadOrigin } from "./offline";
import { keptLocalStorage } from "./restarts";
import { detachMounts, WindowRig } from "./session";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");
/// How many kill rounds run, and the seed that picks each round's kill point (said in the output).
const ROUNDS = Number(process.env.TG_MIRROR_KILLS ?? 6);
const SEED = Number(process.env.TG_MIRROR_SEED ?? Date.now() % 1_000_000);
/// How many clash rounds run (a line typed in the app while a line is added on disk at the same place).
const CLASHES = Number(process.env.TG_MIRROR_CLASHES ?? 5);

const ENTER = "\uE007";
const SPACE = "\uE00D";
const CONTROL = "\uE009";
const END = "\uE010";

const exec = promisify(execFile);

/** A small seeded generator (mulberry32): the same seed picks the same kill points. */
function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const bodyText = (driver: Driver) => driver.execute<string>(`const c = document.querySelector(".note-editor .cm-content"); return (c?.cmTile ?? c?.cmView)?.view?.state.doc.toString() ?? ""`);
const exists = (driver: Driver, css: string) => driver.execute<boolean>("return !!document.querySelector(arguments[0])", css);
const saveState = (driver: Driver) => driver.execute<string>("return document.querySelector('.note-save-state')?.textContent ?? ''");

async function go(driver: Driver, path: string): Promise<void> {
  await driver.execute("history.pushState({}, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return null", path);
}

/** Runs a shell line in the shelf's folder as a person would, with the system's own tools. */
async function sh(folder: string, line: string): Promise<void> {
  await exec("sh", ["-c", line], { cwd: folder, timeout: 60_000 });
}

// The folder is read only asynchronously, so that a stalled mount fails the test by its time
// limit instead of holding vitest.

/** Every entry below `folder` as "path" (folders end in "/"), hidden ones too, sorted. */
async function listing(folder: string, under = ""): Promise<string[]> {
  const out: string[] = [];
  for (const entry of await readdir(join(folder, under), { withFileTypes: true }).catch(() => [])) {
    const path = under === "" ? entry.name : `${under}/${entry.name}`;
    if (entry.isDirectory()) out.push(path + "/", ...(await listing(folder, path)));
    else out.push(path);
  }
  return out.sort();
}

const text = (path: string) => readFile(path, "utf8").catch(() => "");

/** The program's FUSE mounts standing at `point` (more than one: a dead one left under a live one). */
async function mountsAt(point: string): Promise<number> {
  const lines = (await readFile("/proc/self/mountinfo", "utf8")).split("\n");
  return lines.filter((line) => {
    const fields = line.split(" ");
    const at = (fields[4] ?? "").replace(/\\([0-7]{3})/g, (_, octal: string) => String.fromCharCode(parseInt(octal, 8)));
    return at === point && fields[fields.indexOf("-") + 1] === "fuse.tesselgrove";
  }).length;
}

/** The mirror page's row of the shelf: its status word and its words. */
async function mirrorRow(driver: Driver, shelfId: string): Promise<{ status: string; words: string }> {
  return driver.execute("const row = document.querySelector(`.settings-mirror-row[data-shelf-id='${arguments[0]}']`); return { status: row?.querySelector('[data-status]')?.dataset.status ?? '', words: row?.textContent ?? '' }", shelfId);
}

/** The tree's row height (the workspace tree's `ROW_HEIGHT`): a row's place is its `top` over it. */
const ROW = 28;

interface TreeView {
  /** Rows the tree holds, drawn or not. */
  total: number;
  /** The view: where it is scrolled to and how high it is. */
  at: number;
  height: number;
  /** The rows drawn: place, then "level kind label". */
  rows: [number, string][];
  /** Closed folders among them, opened now. */
  opened: number;
}

const READ_TREE = `
  const tree = document.querySelector(".tree");
  const space = tree?.querySelector(".tree-space");
  if (!tree || !space) return { total: 0, at: 0, height: 0, rows: [], opened: 0 };
  if (arguments[0] !== null) tree.scrollTop = arguments[0];
  const closed = [...tree.querySelectorAll(".tree-row-folder[aria-expanded=false] .tree-twisty")];
  closed.forEach((t) => t.click());
  const rows = [...tree.querySelectorAll("[role=treeitem]")].map((row) => [
    Math.round(parseFloat(row.style.top) / ${ROW}),
    row.getAttribute("aria-level") + " " + ([...row.classList].find((c) => /^tree-row-(note|folder|file)$/.test(c)) ?? "tree-row-other").slice(9) + " " + row.querySelector(".tree-label")?.textContent,
  ]);
  return { total: Math.round(parseFloat(space.style.height) / ${ROW}), at: tree.scrollTop, height: tree.clientHeight, rows, opened: closed.length };`;

/**
 * The shelf's tree with every folder opened: "level kind label" lines in the order shown (the
 * shelf's own notes and folders stand at level 2, below the row "Shelf"). The tree draws only
 * the rows near its view, so it is read a view at a time from the top down, each view once its
 * rows are drawn, then scrolled back.
 */
async function appTree(driver: Driver): Promise<string[]> {
  const back = await driver.execute<number>("return document.querySelector('.tree')?.scrollTop ?? 0");
  try {
    for (let attempt = 0; attempt < 20; attempt++) {
      const seen = new Map<number, string>();
      let view = await driver.execute<TreeView>(READ_TREE, 0);
      let opened = view.opened;
      for (let reads = 0; opened === 0 && reads < 2_000; reads++) {
        const first = Math.floor(view.at / ROW);
        const end = Math.min(view.total, Math.ceil((view.at + view.height) / ROW));
        const drawn = new Map(view.rows);
        let whole = true;
        for (let i = first; i < end; i++) whole &&= drawn.has(i);
        if (whole) {
          for (let i = first; i < end; i++) seen.set(i, drawn.get(i) as string);
          if (end >= view.total) break;
          view = await driver.execute<TreeView>(READ_TREE, view.at + Math.max(ROW, view.height - ROW));
        } else view = await driver.execute<TreeView>(READ_TREE, null);
        opened += view.opened;
      }
      if (opened > 0) continue;
      const rows: string[] = [];
      for (let i = 0; i < view.total; i++) {
        const row = seen.get(i);
        if (row === undefined) break;
        rows.push(row);
      }
      if (rows.length === view.total) return rows;
    }
    throw new Error("the tree was never read whole");
  } finally {
    await driver.execute("const tree = document.querySelector('.tree'); if (tree) tree.scrollTop = arguments[0]; return null", back);
  }
}

describe.skipIf(!probe)("the Markdown Mirror's loop under a person's tools and crashes", () => {
  const rig = new WindowRig(probe ?? "", shots);
  const root = join(rig.home, "TesselGrove");
  let driver: Driver;
  let origin: DeadOrigin;
  let folder = "";
  let shelfId = "";
  let workspace = "/";
  let kept = "";
  const paths: Record<string, string> = {};
  const offline = (scenario: string[] = []) => ({ ...offlineStart(origin), ...(scenario.length > 0 ? { scenario } : {}) });

  /** Opens the workspace and answers its tree once `ready` holds of it. */
  async function treeWhen(ready: (rows: string[]) => boolean): Promise<string[]> {
    if ((await driver.execute<string>("return location.pathname")) !== workspace) await go(driver, workspace);
    let rows: string[] = [];
    try {
      await expect
        .poll(async () => {
          rows = await appTree(driver);
          return ready(rows) ? "ready" : rows.join(" | ");
        }, { timeout: 30_000 })
        .toBe("ready");
    } catch (error) {
      // What the folder and the mirror said meanwhile, for whoever reads the failure.
      await go(driver, "/markdown-mirror");
      await expect.poll(() => exists(driver, ".settings-mirror-row")).toBe(true);
      throw new Error(`${String(error)}\nthe tree: ${rows.join(" | ")}\nthe folder: ${(await listing(folder)).join(", ")}\nthe mirror: ${JSON.stringify(await mirrorRow(driver, shelfId))}\nthe page's warnings: ${(await driver.execute<string[]>('return (window.__warnings ?? []).filter((w) => w.startsWith("[mirror]"))')).join("\n")}`);
    }
    return rows;
  }

  /** A note's words as the app's editor shows them, the note found by its title in the tree. */
  async function noteBody(title: string, level = 2): Promise<string> {
    const at = (await treeWhen((rows) => rows.includes(`${level} note ${title}`))).indexOf(`${level} note ${title}`);
    // The row is scrolled into the view, drawn, then clicked.
    await expect
      .poll(() => driver.execute<boolean>("const tree = document.querySelector('.tree'); if (tree && (tree.scrollTop > arguments[1] * arguments[2] || tree.scrollTop + tree.clientHeight < (arguments[1] + 1) * arguments[2])) tree.scrollTop = arguments[1] * arguments[2]; const row = [...document.querySelectorAll('.tree .tree-row-note')].find((r) => r.querySelector('.tree-label')?.textContent === arguments[0]); row?.click(); return row !== undefined", title, at, ROW))
      .toBe(true);
    await expect.poll(() => driver.execute<string>("return document.querySelector('.note-title')?.value ?? null")).toBe(title);
    return bodyText(driver);
  }

  /** Waits for the shelf's pass to settle on the mirror page. */
  async function settled(...statuses: string[]): Promise<{ status: string; words: string }> {
    await go(driver, "/markdown-mirror");
    let row = { status: "", words: "" };
    await expect
      .poll(async () => (row = await mirrorRow(driver, shelfId)).status, { timeout: 60_000 })
      .toSatisfy((s: string) => (statuses.length > 0 ? statuses : ["up-to-date"]).includes(s));
    return row;
  }

  /** Writes a new note with Ctrl+N from the workspace; answers its page's path. */
  async function newNote(title: string, body: string): Promise<string> {
    await go(driver, workspace);
    // The workspace's own tree, focused (the note page left behind may still be drawing it).
    await expect
      .poll(() => driver.execute<boolean>("const row = document.querySelector('.tree [role=treeitem]'); row?.focus(); return location.pathname === arguments[0] && row !== null && document.activeElement === row", workspace), { timeout: 20_000 })
      .toBe(true);
    await driver.chord(CONTROL, "n");
    // A new note's page comes once the shelf has made it: slow on a loaded machine.
    await expect.poll(() => driver.execute<string>("return location.pathname"), { timeout: 20_000 }).toMatch(/\/note\//);
    await expect.poll(() => exists(driver, ".note-title"), { timeout: 20_000 }).toBe(true);
    await driver.keys(...title.split(""), ENTER, ...body.split(""));
    await expect.poll(() => saveState(driver), { timeout: 20_000 }).toBe("Saved");
    return driver.execute<string>("return location.pathname");
  }

  async function start(): Promise<void> {
    driver = await rig.open(offline(kept === "" ? [warnings] : [warnings, kept]));
    await expect.poll(() => exists(driver, ".tree"), { timeout: 60_000 }).toBe(true);
  }

  // The page's warnings (the mirror loop logs what it could not do), kept for a failure's words.
  const warnings = join(rig.home, "warnings.js");
  beforeAll(async () => {
    await writeFile(warnings, "window.__warnings = []; const warn = console.warn; console.warn = (...a) => { window.__warnings.push(a.map(String).join(' ')); warn(...a); };\n");
    origin = await deadOrigin();
    await rig.start();
  });

  afterAll(async () => {
    try {
      await driver?.end();
    } finally {
      await rig.stop();
      expect(detachMounts(rig.home)).toEqual([]);
      await origin.close();
    }
  });

  it("turns the mirror on for the shelf made at the first start", async () => {
    await start();
    workspace = await driver.execute<string>("return location.pathname");
    paths.App = await newNote("App", "app line 0");
    paths.Disk = await newNote("Disk", "disk line 0");
    await go(driver, "/markdown-mirror");
    await expect.poll(() => exists(driver, ".settings-mirror-row input[role=switch]"), { timeout: 30_000 }).toBe(true);
    shelfId = await driver.execute<string>("return document.querySelector('.settings-mirror-row[data-shelf-id]').dataset.shelfId");
    await driver.execute("document.querySelector(`[data-shelf-id='${arguments[0]}'] input[role=switch]`).focus(); return null", shelfId);
    await driver.keys(SPACE);
    await expect.poll(async () => (await readdir(root).catch(() => [])).filter((n) => !n.startsWith(".")).length, { timeout: 30_000 }).toBe(1);
    folder = join(root, (await readdir(root)).filter((n) => !n.startsWith("."))[0] as string);
    await expect.poll(() => text(join(folder, "Disk.md")), { timeout: 30_000 }).toContain("disk line 0");
    await settled();
    const mounted = (await mountsAt(root)) === 1;
    console.log(`[mirror loop] the folder is worked ${mounted ? "through the FUSE mount" : "as plain files (no mount here)"}; kill seed ${SEED}`);
    expect(mounted).toBe(existsSync("/dev/fuse"));
    kept = await keptLocalStorage(rig, driver);
  });

  it("takes in what the usual tools do to the folder, and leaves alone what it must not take", async () => {
    // printf into a new file: a new note named by the file.
    await sh(folder, "printf 'ripe plums\\n' > Plums.md");
    await expect.poll(() => noteBody("Plums")).toContain("ripe plums");
    // sed -i writes a new file and renames it over the old one.
    await sh(folder, "sed -i 's/ripe/sweet/' Plums.md");
    await expect.poll(() => noteBody("Plums")).toMatch(/^sweet plums/);
    // An editor's save: the words to a hidden temporary file, renamed over the note's file.
    await sh(folder, "printf 'sweet plums\\nand pears\\n' > .Plums.md.swp && mv .Plums.md.swp Plums.md");
    await expect.poll(() => noteBody("Plums")).toContain("and pears");
    // The same keeping a backup beside it: the backup is never taken for a note.
    await sh(folder, "cp Plums.md Plums.md~ && printf 'sweet plums\\nand figs\\n' > Plums.md.tmp && mv Plums.md.tmp Plums.md");
    await expect.poll(() => noteBody("Plums")).toContain("and figs");
    // touch changes no words: still one note, the same words.
    await sh(folder, "touch Plums.md");
    // mkdir, then mv into it under another name.
    await sh(folder, "mkdir Fruit && mv Plums.md Fruit/Figs.md");
    let rows = await treeWhen((r) => r.includes("3 note Figs"));
    expect(rows).toContain("2 folder Fruit");
    expect(rows.filter((r) => / (Plums|Figs)/.test(r))).toEqual(["3 note Figs"]);
    await expect.poll(() => noteBody("Figs", 3)).toBe("sweet plums\nand figs\n");
    // Into the folder's trash and back out: trashed, restored, and writable again.
    await sh(folder, "mkdir -p .trash && mv Fruit/Figs.md .trash/Figs.md");
    await treeWhen((r) => !r.some((x) => x.endsWith(" Figs")));
    await sh(folder, "mv .trash/Figs.md Fruit/Figs.md && printf 'and dates\\n' >> Fruit/Figs.md");
    await expect.poll(() => noteBody("Figs", 3)).toContain("and dates");
    // truncate empties the note.
    await sh(folder, "truncate -s 0 Fruit/Figs.md");
    await expect.poll(() => noteBody("Figs", 3)).toBe("");
    // rm, and rm -r of a folder with a note in a folder of its own.
    await sh(folder, "rm Fruit/Figs.md");
    await treeWhen((r) => !r.some((x) => x.endsWith(" Figs")));
    await sh(folder, "mkdir -p Veg/Roots && printf 'carrots\\n' > Veg/Roots/Carrots.md");
    await treeWhen((r) => r.includes("4 note Carrots"));
    await sh(folder, "rm -r Veg");
    rows = await treeWhen((r) => !r.some((x) => / (Veg|Roots|Carrots)$/.test(x)));
    // A picture copied in becomes one of the shelf's files, and reads back the same.
    const png = Buffer.concat([Buffer.from("89504e470d0a1a0a", "hex"), Buffer.alloc(4096, 0x5a)]);
    await writeFile(join(rig.home, "pic.png"), png);
    await sh(folder, `cp ${JSON.stringify(join(rig.home, "pic.png"))} Pic.png`);
    // (Its row is asked for by its stem: the name shown is not this check's subject.)
    await treeWhen((r) => r.some((x) => / file Pic(\.png)*$/.test(x)));
    expect((await readFile(join(folder, "Pic.png"))).equals(png)).toBe(true);
    // Names an object would inherit are plain names here.
    await sh(folder, "printf 'proto words\\n' > __proto__.md && printf 'builder words\\n' > constructor.md");
    await expect.poll(() => noteBody("__proto__")).toBe("proto words\n");
    await expect.poll(() => noteBody("constructor")).toBe("builder words\n");
    // A package folder is left out; bytes that are not UTF-8 are held and left as they are.
    await sh(folder, "mkdir -p node_modules/left && printf '{}' > node_modules/left/package.json && printf 'bad \\377 bytes\\n' > Bad.md");
    const row = await settled("held");
    expect(row.words).toContain("One file has changes the app cannot read: Bad.md.");
    rows = await treeWhen(() => true);
    expect(rows.filter((r) => / (Bad|node_modules|left|package\.json)$/.test(r))).toEqual([]);
    expect((await readFile(join(folder, "Bad.md"))).toString("hex")).toBe(Buffer.from("bad \xff bytes\n", "latin1").toString("hex"));
    expect(await text(join(folder, "node_modules/left/package.json"))).toBe("{}");
    expect(await text(join(folder, "Plums.md~"))).toBe("sweet plums\nand pears\n");
    expect(rows.filter((r) => r.includes("Plums"))).toEqual([]);
  });

  it("app edits reach the folder: a new note, its words and a new title", async () => {
    paths.Apples = await newNote("Apples", "crisp apples");
    await expect.poll(() => text(join(folder, "Apples.md")), { timeout: 30_000 }).toContain("crisp apples");
    await driver.execute("document.querySelector('.note-title').focus(); document.querySelector('.note-title').select(); return null");
    await driver.keys(..."Pears".split(""));
    await expect.poll(() => saveState(driver), { timeout: 20_000 }).toBe("Saved");
    await expect.poll(async () => (await listing(folder)).filter((p) => /^(Apples|Pears)\.md$/.test(p)), { timeout: 30_000 }).toEqual(["Pears.md"]);
    expect(await text(join(folder, "Pears.md"))).toContain("crisp apples");
  });

  it(`kill -9 while both sides write (${ROUNDS} rounds): no word the app saved or the disk holds is lost`, { timeout: 120_000 + ROUNDS * 90_000 }, async () => {
    const random = seeded(SEED);
    const points = ["at once", "app saved", "written out", "random"] as const;
    const diskLines = ["disk line 0"];
    const appSaved = ["app line 0"];
    const appTyped: string[] = [];
    const files: string[] = [];
    const before = new Set((await listing(folder)).filter((p) => !/^(App|Disk|r\d+)\.md$/.test(p)));
    for (let k = 1; k <= ROUNDS; k++) {
      const point = points[Math.floor(random() * points.length)] as (typeof points)[number];
      const line = `app line ${k}`;
      // The app's side: a line typed at the end of "App".
      await go(driver, paths.App as string);
      await expect.poll(() => bodyText(driver), { timeout: 30_000 }).toContain(appSaved[appSaved.length - 1]);
      await driver.execute("document.querySelector('.note-editor .cm-content').focus(); return null");
      await driver.chord(CONTROL, END);
      await driver.keys(ENTER, ...line.split(""));
      appTyped.push(line);
      // The disk's side at the same time: a line added to "Disk" and a new file.
      diskLines.push(`disk line ${k}`);
      files.push(`r${k}`);
      await Promise.all([appendFile(join(folder, "Disk.md"), `disk line ${k}\n`), writeFile(join(folder, `r${k}.md`), `file line ${k}\n`)]);
      if (point === "app saved" || point === "written out") await expect.poll(() => saveState(driver), { timeout: 20_000 }).toBe("Saved");
      if (point === "written out") await expect.poll(() => text(join(folder, "App.md")), { timeout: 30_000 }).toContain(line);
      if (point === "random") await new Promise((done) => setTimeout(done, Math.floor(random() * 1500)));
      if (point !== "at once" && point !== "random") appSaved.push(line);
      console.log(`[mirror loop] round ${k}: killed ${point}`);
      await rig.kill(driver);

      await start();
      // Only Bad.md (not UTF-8, from the table above) may be held.
      const row = await settled("up-to-date", "held");
      // The killed program's mount was detached and the root mounted again: registered and
      // connected without a word, one live mount, a file read through it.
      expect(await driver.execute<string[]>('return (window.__warnings ?? []).filter((w) => /mirror_(register|connect) failed/.test(w))')).toEqual([]);
      expect(await mountsAt(root)).toBe(existsSync("/dev/fuse") ? 1 : 0);
      if (row.status === "held") expect(row.words).toContain("One file has changes the app cannot read: Bad.md.");
      // The folder: exactly the notes the rounds made (and what was there before), each once.
      const names = await listing(folder);
      const whole = `the mirror root: ${(await listing(root)).join(", ")}; the tree: ${(await treeWhen(() => true)).join(" | ")}; the page's warnings: ${(await driver.execute<string[]>('return (window.__warnings ?? []).filter((w) => w.startsWith("[mirror]"))')).join("\n")}`;
      expect(names.filter((p) => !before.has(p)), whole).toEqual(["App.md", "Disk.md", ...files.map((f) => `${f}.md`)].sort());
      const onDisk = await text(join(folder, "Disk.md"));
      for (const l of diskLines) expect(onDisk).toContain(l);
      const appOnDisk = await text(join(folder, "App.md"));
      for (const l of appSaved) expect(appOnDisk).toContain(l);
      // A line typed but not yet saved when the program was killed may be gone; one that came is there once.
      // Whole lines are counted: "app line 1" is also the start of "app line 10".
      const appLines = appOnDisk.split("\n");
      for (const l of appTyped) expect(appLines.filter((x) => x === l).length, l).toBeLessThanOrEqual(1);
      for (const [i, f] of files.entries()) expect(await text(join(folder, `${f}.md`))).toBe(`file line ${i + 1}\n`);
      // The app: each note once, with the same words.
      const rows = await treeWhen((r) => files.every((f) => r.includes(`2 note ${f}`)));
      for (const title of ["App", "Disk", ...files]) expect(rows.filter((r) => r === `2 note ${title}`)).toHaveLength(1);
      // The editor shows the title before the words: each is waited for.
      for (const l of diskLines) await expect.poll(() => noteBody("Disk")).toContain(l);
      await expect.poll(() => noteBody("App")).toBe(appOnDisk);
      // Nothing is left in the shelf's staging folder.
      expect(await driver.execute<unknown>("return window.__TG_INTERNALS__.invoke('mirror_staging', { shelf: arguments[0] })", folder.slice(root.length + 1))).toEqual([]);
    }
  });

  it(`clashes (${CLASHES} rounds): a line typed at the end of a note while a line is added to its file's end both end in the note`, { timeout: 60_000 + CLASHES * 60_000 }, async () => {
    const random = seeded(SEED + 1);
    // The note comes from the folder and is opened from the tree.
    const file = join(folder, "Clash.md");
    await writeFile(file, "clash line 0\n");
    await noteBody("Clash");
    const lines = ["clash line 0"];
    let onDisk = "";
    let shown = "";
    // In step: the file and the editor hold the same words, every line so far among them.
    const inStep = async (): Promise<string> => {
      [onDisk, shown] = await Promise.all([text(file), bodyText(driver)]);
      const has = new Set(onDisk.split("\n"));
      return onDisk === shown && lines.every((l) => has.has(l)) ? "in step" : `the file: ${JSON.stringify(onDisk)}, the editor: ${JSON.stringify(shown)}`;
    };
    await expect.poll(inStep, { timeout: 30_000 }).toBe("in step");
    const started = Date.now();
    for (let k = 1; k <= CLASHES; k++) {
      const app = `app clash ${k}`;
      const disk = `disk clash ${k}`;
      await driver.execute("document.querySelector('.note-editor .cm-content').focus(); return null");
      await driver.chord(CONTROL, END);
      // The disk's line lands at a seeded moment while the app's is typed, as another program's would.
      const lag = Math.floor(random() * 400);
      await Promise.all([driver.keys(ENTER, ...app.split("")), new Promise((done) => setTimeout(done, lag)).then(() => appendFile(file, `\n${disk}\n`))]);
      lines.push(app, disk);
      try {
        await expect.poll(inStep, { timeout: 40_000 }).toBe("in step");
      } catch (error) {
        throw new Error(`clash round ${k} (seed ${SEED}): ${String(error)}\nthe file: ${JSON.stringify(onDisk)}\nthe editor: ${JSON.stringify(shown)}\nthe page's warnings: ${(await driver.execute<string[]>('return (window.__warnings ?? []).filter((w) => w.startsWith("[mirror]"))')).join("\n")}`);
      }
      // Each line once: a merge that took a side twice would show here.
      for (const l of lines) expect(onDisk.split("\n").filter((x) => x === l), l).toEqual([l]);
      await expect.poll(() => saveState(driver), { timeout: 20_000 }).toBe("Saved");
    }
    console.log(`[mirror loop] ${CLASHES} clash rounds in ${((Date.now() - started) / 1000).toFixed(1)} s (seed ${SEED})`);
  });
});
