// The note editor in the real window: the test build serves the editor's test page (the note
// editor on a fixture text, a bare editor beside it), driven by WebKitWebDriver under Xvfb.
// Screenshots are kept in TG_WINDOW_SHOTS for a person to look at.

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { Driver } from "./driver";
import { buildEditorPage } from "./editorPage/build";
import { axe, fontsLoaded } from "./pageChecks";
import { differingShare, readPng } from "./png";
import { WindowRig } from "./session";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");

const TAB = "\uE004";
const ESCAPE = "\uE00C";
const ENTER = "\uE007";
const CONTROL = "\uE009";
const SHIFT = "\uE008";
const LEFT = "\uE012";
const UP = "\uE013";
const RIGHT = "\uE014";
const DOWN = "\uE015";
const F10 = "\uE03A";
const HOME = "\uE011";
const END = "\uE010";
const ALT = "\uE00A";

/// The text of the note editor's line that holds `needle`, as drawn (hidden marks are not in it).
function lineText(driver: Driver, needle: string): Promise<string | null> {
  return driver.execute<string | null>(
    `const line = [...document.querySelectorAll("#note .cm-line")].find((l) => l.textContent.includes(arguments[0]));
     return line ? line.textContent : null;`,
    needle,
  );
}

/// Puts the caret at the start of the first line holding `needle` and gives the note the focus.
async function caretTo(driver: Driver, needle: string, offset = 0): Promise<void> {
  await driver.execute(
    `const view = window.__note;
     const at = view.state.doc.toString().indexOf(arguments[0]);
     if (at < 0) throw new Error("not in the note: " + arguments[0]);
     view.focus();
     view.dispatch({ selection: { anchor: at + arguments[1] }, scrollIntoView: true });
     return null;`,
    needle,
    offset,
  );
}

/// What the note editor draws now, by kind of construct.
function drawnConstructs(driver: Driver): Promise<Record<string, unknown>> {
  return driver.execute<Record<string, unknown>>(`
    const note = document.querySelector("#note");
    const all = (css) => [...note.querySelectorAll(css)];
    const text = (css) => all(css).map((e) => e.textContent);
    return {
      headings: text(".cm-heading-1, .cm-heading-2"),
      lists: text(".cm-line:not(.cm-yaml-list-item)").filter((t) => /^(- |\\s+- |\\d\\. )/.test(t)).length,
      tasks: all(".cm-task-box").map((b) => b.getAttribute("aria-label")),
      done: text(".cm-task-done").map((t) => t.replace(/^[-\\s]+/, "")),
      table: text(".cm-table-grid .cm-table-cell"),
      tableAligns: all(".cm-table-grid th.cm-table-cell").map((c) => c.style.textAlign),
      inlineMath: all(".cm-math-inline .katex").length,
      displayMath: all(".cm-math-block .katex-display").length,
      callout: text(".cm-callout-note .cm-callout-title"),
      calloutBody: text(".cm-callout-note .cm-callout-body"),
      quote: text(".cm-quote"),
      code: text(".cm-codeblock").length,
      rule: all(".cm-rule").length,
      highlight: text(".cm-highlight"),
      comment: text(".cm-comment"),
      inlineCode: text(".cm-inline-code"),
      boldMarks: note.querySelector(".cm-content").textContent.includes("**bold**"),
      html: text(".cm-html-block b, .cm-html-block i, .cm-html-block span"),
      kbd: text(".cm-html-inline kbd"),
      scripts: note.querySelectorAll("script").length,
      ran: window.__ran === true,
      yaml: all(".cm-yaml-key").length,
      night: document.documentElement.classList.contains("theme-night"),
    };`);
}

/// Clicks the element once it is drawn in the window (tooltips are placed a frame after they are made).
async function clickShown(driver: Driver, css: string): Promise<void> {
  await expect
    .poll(() =>
      driver.execute<boolean>(
        `const e = document.querySelector(arguments[0]); if (!e) return false; const r = e.getBoundingClientRect();
         return r.width > 0 && r.top >= 0 && r.bottom <= innerHeight && getComputedStyle(e.closest(".cm-tooltip") ?? e).visibility !== "hidden";`,
        css,
      ),
    )
    .toBe(true);
  await driver.click(await driver.find(css));
}

function activeName(driver: Driver): Promise<string> {
  return driver.execute<string>("return document.activeElement?.getAttribute('name') ?? ''");
}

function noteText(driver: Driver): Promise<string> {
  return driver.execute<string>("return window.__note.state.doc.toString()");
}

describe.skipIf(!probe)("the note editor in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  const pages = mkdtempSync(join(tmpdir(), "tg-editor-page-"));
  let driver: Driver;

  async function load(query: string): Promise<void> {
    await driver.navigate(`tg-app://localhost/probe/pages/editor.html?${query}`);
    await expect.poll(() => driver.execute<string>("return document.documentElement.dataset.ready ?? ''")).toBe("true");
    await expect.poll(() => driver.execute<boolean>("return window.__noteParsed()")).toBe(true);
    // KaTeX is fetched on first use: a formula shows its source until it has arrived.
    await expect
      .poll(() => driver.execute<boolean>(`return [...document.querySelectorAll("#note .cm-math-inline, #note .cm-math-block")].every((e) => e.querySelector(".katex, code"))`))
      .toBe(true);
    await fontsLoaded(driver);
    await fontsLoaded(driver, "16px KaTeX_Main");
  }

  beforeAll(async () => {
    await buildEditorPage(pages);
    await rig.start();
    driver = await rig.open({ env: { TG_PROBE_PAGES: pages } });
  });

  afterAll(async () => {
    await driver?.end();
    await rig.stop();
    rmSync(pages, { recursive: true, force: true });
  });

  it("draws every construct in Paper and Night, each clean for axe", async () => {
    const looks: Buffer[] = [];
    for (const theme of ["paper", "night"]) {
      await load(`theme=${theme}`);
      // The editor draws only what is in view: the top of the note, then its end.
      const top = await drawnConstructs(driver);
      const topPng = await driver.screenshot();
      rig.save(`editor-${theme}.png`, topPng);
      looks.push(topPng);
      await driver.execute("window.__note.dispatch({ effects: window.__note.constructor.scrollIntoView(window.__note.state.doc.length) }); return null");
      await expect.poll(() => driver.execute<boolean>(`return !!document.querySelector("#note .cm-html-block")`)).toBe(true);
      const end = await drawnConstructs(driver);
      rig.save(`editor-${theme}-end.png`, await driver.screenshot());
      const drawn = Object.fromEntries(
        Object.keys(top).map((key) => {
          const [a, b] = [top[key], end[key]];
          if (Array.isArray(a) && Array.isArray(b)) return [key, [...new Set([...(a as unknown[]), ...(b as unknown[])])]];
          if (typeof a === "number" && typeof b === "number") return [key, Math.max(a, b)];
          return [key, a || b];
        }),
      );
      expect(drawn).toEqual({
        headings: ["Field notes", "The beds"],
        lists: 7,
        tasks: ["Task", "Completed task"],
        done: ["Sow the beans"],
        table: ["Bed", "Crop", "Rows", "North", "Beans", "4", "South", "Kale", "2"],
        tableAligns: ["", "center", "right"],
        inlineMath: 1,
        displayMath: 1,
        callout: ["Frost"],
        calloutBody: ["Cover the seedlings tonight."],
        quote: ["> A plain quote from the almanac."],
        code: 3,
        rule: 1,
        highlight: ["marked"],
        comment: ["%%quiet comment%%"],
        inlineCode: ["inline code"],
        boldMarks: false,
        html: ["Safe", "HTML", "kept"],
        kbd: ["Ctrl"],
        scripts: 0,
        ran: false,
        yaml: 2,
        night: theme === "night",
      });
      expect(await axe(driver)).toEqual([]);
    }
    expect(differingShare(readPng(looks[0]!), readPng(looks[1]!))).toBeGreaterThan(0.3);
  });

  it("shows the marks of the line the caret is on: a heading, a table row, a math line", async () => {
    await load("");
    expect(await lineText(driver, "The beds")).toBe("The beds");
    await caretTo(driver, "## The beds");
    await expect.poll(() => lineText(driver, "The beds")).toBe("## The beds");

    await caretTo(driver, "| North");
    await expect.poll(() => lineText(driver, "North")).toBe("| North | Beans | 4 |");

    expect(await lineText(driver, "sits in a line")).not.toContain("$");
    await caretTo(driver, "Inline math");
    await expect.poll(() => lineText(driver, "sits in a line")).toBe("Inline math $e^{i\\pi} + 1 = 0$ sits in a line.");
    await caretTo(driver, "\\int_0");
    await expect.poll(() => driver.execute<number>(`return document.querySelectorAll("#note .cm-math-block").length`)).toBe(0);
    expect(await lineText(driver, "\\int_0")).toBe("\\int_0^1 x^2\\,dx = \\frac{1}{3}");
    rig.save("editor-caret-math.png", await driver.screenshot());
    // The heading's marks are hidden again once the caret left it.
    expect(await lineText(driver, "The beds")).toBe("The beds");
  });

  it("works a table as a grid: cells by pointer and keys, the handles' menus, copy and paste, Enter to edit", async () => {
    const focusedCell = () => driver.execute<string>(`const a = document.activeElement; return a?.classList.contains("cm-table-cell") ? a.textContent : "(" + (a?.className ?? "") + ")"`);
    const tableText = async () => (await noteText(driver)).split("\n").filter((l) => l.startsWith("|"));
    for (const theme of ["paper", "night"]) {
      await load(`theme=${theme}`);
      // By pointer: a cell, then its row's handle and "Insert row below".
      await driver.click(await driver.find("#note td.cm-table-cell"));
      expect(await focusedCell()).toBe("North");
      await driver.click(await driver.find('#note [aria-label="Row 2 actions"]'));
      await expect.poll(() => driver.execute<string[]>(`return [...document.querySelectorAll("#note .cm-popup-menu [role=menuitem]")].map((i) => i.textContent)`)).toEqual([
        "Insert row above", "Insert row below", "Move row up", "Move row down", "Duplicate row", "Delete row",
      ]);
      // Two frames: the menu is painted before the picture is taken.
      await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)))");
      rig.save(`editor-table-menu-${theme}.png`, await driver.screenshot());
      expect(await axe(driver)).toEqual([]);
      await driver.click(await driver.find('#note .cm-popup-menu [role=menuitem]:nth-child(2)'));
      await expect.poll(tableText).toEqual(["| Bed   | Crop  | Rows |", "| ----- | :---: | ---: |", "| North | Beans |    4 |", "|       |       |      |", "| South | Kale  |    2 |"]);
      // The new grid keeps the focus in the new row.
      await expect.poll(focusedCell).toBe("");
    }

    // By keyboard: up to "North", a range over two cells, copy; down to the empty row's start, paste.
    await driver.keys(UP);
    expect(await focusedCell()).toBe("North");
    await driver.chord(SHIFT, RIGHT);
    expect(await driver.execute<number>(`return document.querySelectorAll("#note .cm-table-selected").length`)).toBe(2);
    await driver.chord(CONTROL, "c");
    await driver.keys(DOWN, HOME);
    await driver.chord(CONTROL, "v");
    await expect.poll(tableText).toContain("| North | Beans |      |");
    // Shift+F10 opens both menus for the focused cell; Escape gives the focus back to it.
    await expect.poll(focusedCell).toBe("North");
    await driver.chord(SHIFT, F10);
    await expect.poll(() => driver.execute<number>(`return document.querySelectorAll("#note .cm-popup-menu [role=menuitem]").length`)).toBe(15);
    await driver.keys(ESCAPE);
    await expect.poll(focusedCell).toBe("North");
    // "Delete row" (the sixth) by arrows and Enter.
    await driver.chord(SHIFT, F10);
    await driver.keys(DOWN, DOWN, DOWN, DOWN, DOWN, ENTER);
    await expect.poll(tableText).toEqual(["| Bed   | Crop  | Rows |", "| ----- | :---: | ---: |", "| North | Beans |    4 |", "| South | Kale  |    2 |"]);
    // Enter puts the caret in the cell's text: the table is text again while the caret is in it.
    await expect.poll(focusedCell).toBe("South");
    await driver.keys(RIGHT, ENTER);
    await expect.poll(() => driver.execute<number>(`return document.querySelectorAll("#note .cm-table-grid").length`)).toBe(0);
    expect(await driver.execute<string>("const s = window.__note.state; return s.doc.lineAt(s.selection.main.head).text.slice(s.selection.main.head - s.doc.lineAt(s.selection.main.head).from)")).toBe("Kale  |    2 |");
  });

  it("shows the selection toolbar over a selection: pointer and keyboard, its menus, in Paper and Night", async () => {
    const toolbar = () => driver.execute<string[] | null>(`const bar = document.querySelector("#note .cm-selection-toolbar"); return bar ? [...bar.querySelectorAll(":scope > button")].map((b) => b.title) : null`);
    for (const theme of ["paper", "night"]) {
      await load(`theme=${theme}`);
      await caretTo(driver, "The end.");
      expect(await toolbar()).toBeNull();
      await driver.chord(SHIFT, RIGHT);
      await driver.chord(SHIFT, RIGHT);
      await driver.chord(SHIFT, RIGHT);
      await expect.poll(toolbar).toEqual(["Bold", "Italic", "Strikethrough", "Highlight", "Inline code", "Link", "Turn into", "Lists", "More formatting"]);
      await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)))");
      rig.save(`editor-selection-toolbar-${theme}.png`, await driver.screenshot());
      expect(await axe(driver)).toEqual([]);
      // A pointer: Italic, and the selection stays for the next.
      await clickShown(driver, '#note .cm-selection-toolbar button[title="Italic"]');
      await expect.poll(() => noteText(driver)).toContain("*The* end.");
      await clickShown(driver, '#note .cm-selection-toolbar button[title="Turn into"]');
      await clickShown(driver, "#note .cm-popup-menu [role=menuitem]:nth-child(3)");
      await expect.poll(() => noteText(driver)).toContain("## *The* end.");
    }
    // The keyboard: Alt+F10 to the toolbar, arrows along it, Enter; Escape back to the note.
    await load("");
    await caretTo(driver, "The end.");
    await driver.chord(SHIFT, RIGHT);
    await driver.chord(SHIFT, RIGHT);
    await driver.chord(SHIFT, RIGHT);
    await expect.poll(toolbar).not.toBeNull();
    await driver.chord(ALT, F10);
    await expect.poll(() => driver.execute<string>("return document.activeElement?.title ?? ''")).toBe("Bold");
    await driver.keys(RIGHT, RIGHT, RIGHT);
    expect(await driver.execute<string>("return document.activeElement?.title ?? ''")).toBe("Highlight");
    await driver.keys(ENTER);
    await expect.poll(() => noteText(driver)).toContain("==The== end.");
    await driver.chord(ALT, F10);
    await driver.keys(ESCAPE);
    await expect.poll(() => driver.execute<boolean>("return window.__note.hasFocus")).toBe(true);
  });

  it("toggles a task in the text by a click on its box", async () => {
    await load("");
    await driver.click(await driver.find("#note .cm-task-box:not(:checked)"));
    await expect.poll(() => noteText(driver)).toContain("- [x] Water the beds");
    await expect.poll(() => driver.execute<number>(`return document.querySelectorAll("#note .cm-task-box:checked").length`)).toBe(2);
    await driver.click(await driver.find("#note .cm-task-box"));
    await expect.poll(() => noteText(driver)).toContain("- [ ] Water the beds");
  });

  it("bolds a selection with Mod-b and replaces through find and replace", async () => {
    await load("");
    await caretTo(driver, "list item", 4);
    for (let i = 0; i < 4; i += 1) await driver.chord(SHIFT, LEFT);
    await driver.chord(CONTROL, "b");
    await expect.poll(() => noteText(driver)).toContain("- A **list** item");

    await caretTo(driver, "The end.");
    await driver.chord(CONTROL, "h");
    await expect.poll(() => activeName(driver)).toBe("search");
    await driver.keys(..."almanac");
    // The panel's controls in order, by Tab, up to the replace field.
    for (let i = 0; i < 10 && (await activeName(driver)) !== "replace"; i += 1) await driver.keys(TAB);
    expect(await activeName(driver)).toBe("replace");
    await driver.keys(..."calendar");
    for (let i = 0; i < 3 && (await activeName(driver)) !== "replaceAll"; i += 1) await driver.keys(TAB);
    expect(await activeName(driver)).toBe("replaceAll");
    await driver.keys(ENTER);
    await expect.poll(() => noteText(driver)).toContain("A plain quote from the calendar.");
    rig.save("editor-find-replace.png", await driver.screenshot());
    await driver.keys(ESCAPE);

    // Mod-f opens the same panel.
    await caretTo(driver, "The end.");
    await driver.chord(CONTROL, "f");
    await expect.poll(() => activeName(driver)).toBe("search");
    await driver.keys(ESCAPE);
  });

  it("moves a list item with its children by Alt+ArrowUp and Alt+ArrowDown, and a table's row inside the table", async () => {
    await load("");
    await caretTo(driver, "Another item", 4);
    await driver.chord(ALT, UP);
    await expect.poll(() => noteText(driver)).toContain("- Another item\n    - A nested item\n- A list item\n1. First");
    // As drawn: the item and its child above the item they passed.
    const drawnLines = () => driver.execute<string[]>(`return [...document.querySelectorAll("#note .cm-line")].map((l) => l.textContent).filter((t) => /item/.test(t))`);
    expect(await drawnLines()).toEqual(["- Another item", "    - A nested item", "- A list item"]);
    await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)))");
    rig.save("editor-move-item.png", await driver.screenshot());
    await driver.chord(ALT, DOWN);
    await expect.poll(() => noteText(driver)).toContain("- A list item\n- Another item\n    - A nested item\n1. First");
    // In a table the row moves, and the table stays a table.
    await caretTo(driver, "North", 1);
    await driver.chord(ALT, DOWN);
    await expect.poll(() => noteText(driver)).toMatch(/\| Bed +\| +Crop +\| Rows \|\n\| -+ \| :-+: \| -+: \|\n\| South .*\n\| North /);
  });

  it("on a narrow window pins the command toolbar below the note: pointer and keyboard, in Paper and Night", async () => {
    const titles = () => driver.execute<string[] | null>(`const bar = document.querySelector("#note .cm-command-toolbar"); return bar ? [...bar.querySelectorAll("button")].map((b) => b.title) : null`);
    // The window manager-less display may leave the document without the window's focus after a
    // resize, so the note's focus is asked of the document's active element.
    const noteHasFocus = () => driver.execute<boolean>("return document.activeElement === window.__note.contentDOM");
    const activeTitle = () => driver.execute<string>("return document.activeElement?.title ?? ''");
    const EXPECTED = ["Decrease indent", "Increase indent", "Move line up", "Move line down", "Checklist", "Bullet list", "Numbered list", "Heading 1", "Heading 2", "Heading 3", "Bold", "Italic", "Strikethrough", "Highlight", "Inline code", "Link", "Quote", "Code block", "Inline math", "Clear formatting"];
    await load("only=note");
    expect(await titles()).toBeNull();
    await driver.setWindowRect({ width: 540, height: 760 });
    // With no window manager on the display, the resized window loses the input focus (and the
    // page its focus rings): it is handed back, as a window manager would on a resize.
    execFileSync("xdotool", ["search", "--name", "^Tessel Grove$", "windowfocus", "--sync"], { env: { ...process.env, DISPLAY: rig.display } });
    try {
      // The window crossing the small-screen width brings the toolbar to the open note (once the
      // window manager-less display has passed the new size on: a loaded machine takes a while).
      await expect.poll(titles, { timeout: 60_000 }).toEqual(EXPECTED);
      for (const theme of ["paper", "night"]) {
        await load(`only=note&theme=${theme}`);
        await caretTo(driver, "The end.");
        await expect.poll(titles).toEqual(EXPECTED);
        // Pinned to the bottom of the note's frame, wider than it and scrolled sideways.
        const place = await driver.execute<{ bottomGap: number; scrolls: boolean }>(`
          const bar = document.querySelector("#note .cm-command-toolbar");
          const frame = document.querySelector("#note").getBoundingClientRect();
          return { bottomGap: Math.round(frame.bottom - bar.getBoundingClientRect().bottom), scrolls: bar.scrollWidth > bar.clientWidth };`);
        expect(place.bottomGap).toBeLessThanOrEqual(2);
        expect(place.scrolls).toBe(true);
        await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)))");
        rig.save(`editor-command-toolbar-${theme}.png`, await driver.screenshot());
        expect(await axe(driver)).toEqual([]);
        // A pointer: the list buttons work on the caret's line and leave the focus in the note.
        await clickShown(driver, '#note .cm-command-toolbar button[title="Checklist"]');
        await expect.poll(() => noteText(driver)).toContain("- [ ] The end.");
        expect(await noteHasFocus()).toBe(true);
      }
      // The keyboard alone: Alt+F10 to the toolbar, arrows and End along it, Enter runs and
      // hands the note the focus back, Alt+F10 returns to the same button, Escape leaves.
      await load("only=note");
      await caretTo(driver, "The end.");
      await driver.chord(ALT, F10);
      await expect.poll(activeTitle).toBe("Decrease indent");
      await driver.keys(END);
      expect(await activeTitle()).toBe("Clear formatting");
      // The button the keys reached is scrolled into the row's view.
      expect(
        await driver.execute<boolean>(`const b = document.activeElement.getBoundingClientRect(); const r = document.activeElement.parentElement.getBoundingClientRect(); return b.left >= r.left - 1 && b.right <= r.right + 1;`),
      ).toBe(true);
      expect(await driver.execute<string>("return getComputedStyle(document.activeElement).outlineStyle")).toBe("solid");
      await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)))");
      rig.save("editor-command-toolbar-keys.png", await driver.screenshot());
      await driver.keys(HOME, ...Array<string>(10).fill(RIGHT));
      expect(await activeTitle()).toBe("Bold");
      await driver.keys(ENTER);
      await expect.poll(() => noteText(driver)).toContain("**The** end.");
      expect(await noteHasFocus()).toBe(true);
      await driver.chord(ALT, F10);
      await expect.poll(activeTitle).toBe("Bold");
      await driver.keys(LEFT, LEFT, ENTER);
      await expect.poll(() => noteText(driver)).toContain("## **The** end.");
      await driver.chord(ALT, F10);
      await expect.poll(activeTitle).toBe("Heading 2");
      await driver.keys(...Array<string>(7).fill(LEFT), " ");
      await expect.poll(() => noteText(driver)).toContain("\n    ## **The** end.");
      await driver.chord(ALT, F10);
      await driver.keys(ESCAPE);
      await expect.poll(() => noteHasFocus()).toBe(true);
      // Wide again: no toolbar.
      await driver.setWindowRect({ width: 1100, height: 760 });
      await expect.poll(titles, { timeout: 60_000 }).toBeNull();
    } finally {
      await driver.setWindowRect({ width: 1100, height: 760 });
    }
  });

  it("reading view draws the note and takes no typing, in Paper and Night", async () => {
    for (const theme of ["paper", "night"]) {
      await load(`preview=1&theme=${theme}`);
      const before = await noteText(driver);
      const state = await driver.execute<Record<string, unknown>>(`
        const note = document.querySelector("#note");
        return {
          editable: note.querySelector(".cm-content").getAttribute("contenteditable"),
          preview: note.querySelector(".cm-editor").classList.contains("cm-preview-mode"),
          boxes: [...note.querySelectorAll(".cm-task-box")].map((b) => b.disabled),
          comments: note.querySelectorAll(".cm-comment").length,
        };`);
      expect(state).toEqual({ editable: "false", preview: true, boxes: [true, true], comments: 0 });
      await driver.click(await driver.find("#note .cm-content"));
      await driver.keys(..."typed", ENTER);
      await driver.chord(CONTROL, "b");
      expect(await noteText(driver)).toBe(before);
      await caretTo(driver, "## The beds");
      expect(await lineText(driver, "The beds")).toBe("The beds");
      rig.save(`editor-reading-${theme}.png`, await driver.screenshot());
      expect(await axe(driver)).toEqual([]);
    }
  });

  it("reaches the note, its task boxes and the bare editor by keyboard; Space toggles a task", async () => {
    await load("");
    await driver.execute("document.activeElement?.blur(); return null");
    const focused = async () => {
      const active = await driver.active();
      return `${await driver.computedRole(active)} ${await driver.computedLabel(active)}`;
    };
    await driver.keys(TAB);
    expect(await focused()).toBe("textbox Note text");
    // Tab in the note indents; Escape first hands Tab back to the page.
    await driver.keys(ESCAPE, TAB);
    expect(await focused()).toBe("checkbox Task");
    expect(await driver.execute<string>("return getComputedStyle(document.activeElement).outlineStyle")).not.toBe("none");
    rig.save("editor-focus-task.png", await driver.screenshot());
    await driver.keys(" ");
    await expect.poll(() => noteText(driver)).toContain("- [x] Water the beds");
    const seen: string[] = [];
    for (let i = 0; i < 6 && seen.at(-1) !== "textbox Bare editor text"; i += 1) {
      await driver.keys(TAB);
      seen.push(await focused());
    }
    expect(seen.at(-1)).toBe("textbox Bare editor text");
  });
});
