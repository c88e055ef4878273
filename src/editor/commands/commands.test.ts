import { EditorSelection, EditorState, type StateCommand, type Transaction } from "@codemirror/state";
import { parsed } from "../parsed.test-support";
import { describe, expect, it } from "vitest";
import { noteMarkdown } from "../language";
import { editorCommand, EDITOR_COMMANDS } from "./index";
import { listEnter, renumberOnBlank } from "./lists";
import { backspaceBesideTable, deleteBesideTable } from "../tables/inState";

// "¦" is the caret, "«" and "»" a selection.
function stateOf(marked: string): EditorState {
  const caret = marked.indexOf("¦");
  const from = marked.indexOf("«");
  const doc = marked.replace(/[¦«»]/g, "");
  const selection = caret >= 0 ? EditorSelection.cursor(caret) : EditorSelection.range(from, marked.indexOf("»") - 1);
  return parsed(EditorState.create({ doc, selection, extensions: [noteMarkdown()] }));
}

function marked(state: EditorState): string {
  const { from, to, empty } = state.selection.main;
  const doc = state.doc.toString();
  return empty ? doc.slice(0, from) + "¦" + doc.slice(from) : doc.slice(0, from) + "«" + doc.slice(from, to) + "»" + doc.slice(to);
}

function run(command: StateCommand, text: string): string {
  let state = stateOf(text);
  command({ state, dispatch: (tr: Transaction) => (state = tr.state) });
  return marked(state);
}

const cmd = (id: string): StateCommand => {
  const found = editorCommand(id);
  if (found === undefined) throw new Error("no command " + id);
  return found.run;
};

describe("block formatting", () => {
  it.each([
    ["heading 2 on a level-3 heading", "editor:set-heading-2", "### Ti¦tle", "## Ti¦tle"],
    ["heading 0 removes it", "editor:set-heading-0", "### Ti¦tle", "Ti¦tle"],
    ["heading 1 on plain text", "editor:set-heading-1", "Ti¦tle", "# Ti¦tle"],
    ["quote added after indentation to lines lacking it", "editor:toggle-blockquote", "«a\n> b»", "> «a\n> b»"],
    ["quote removed when every line has it", "editor:toggle-blockquote", "«> a\n>b»", "«a\nb»"],
    ["code block around the lines", "editor:insert-codeblock", "«x\ny»", "```\n«x\ny»\n```"],
    ["code block on an empty line puts the caret inside", "editor:insert-codeblock", "¦", "```\n¦\n```"],
    ["bullet list replaces numbered markers", "editor:toggle-bullet-list", "«1. a\nb»", "«- a\n- b»"],
    ["bullet list removed when all are bullets", "editor:toggle-bullet-list", "«- a\n* b»", "«a\nb»"],
    [
      "numbered list counts on from an item above and renumbers the rest",
      "editor:toggle-numbered-list",
      "4. four\n«x\ny\nz»\n5. old five\n  1. child\n6. old six",
      "4. four\n5. «x\n6. y\n7. z»\n8. old five\n  1. child\n9. old six",
    ],
    ["checklist on lines without a box", "editor:toggle-checklist", "«- a\nb»", "«- [ ] a\n- [ ] b»"],
    ["checklist removed when all are tasks", "editor:toggle-checklist", "«- [ ] a\n- [x] b»", "«a\nb»"],
    ["cycle: plain to bullet", "editor:cycle-list-checklist", "a¦", "- a¦"],
    ["cycle: bullet to task", "editor:cycle-list-checklist", "- a¦", "- [ ] a¦"],
    ["cycle: task to checked", "editor:cycle-list-checklist", "- [ ] a¦", "- [x] a¦"],
    ["cycle: checked to bullet", "editor:cycle-list-checklist", "- [x] a¦", "- a¦"],
    ["toggle checked: some checked become all checked", "editor:toggle-checklist-status", "«- [x] a\n- [ ] b»", "«- [x] a\n- [x] b»"],
    ["toggle checked: all checked become unchecked", "editor:toggle-checklist-status", "«- [x] a\n- [X] b»", "«- [ ] a\n- [ ] b»"],
    ["math block around the lines", "editor:insert-mathblock", "«x^2»", "$$\n«x^2»\n$$"],
  ])("%s", (_name, id, before, after) => {
    expect(run(cmd(id), before)).toBe(after);
  });
});

describe("inline formatting", () => {
  it.each([
    ["bold on the word at the caret", "editor:toggle-bold", "a wo¦rd b", "a **wo¦rd** b"],
    ["bold across a list item and the next line keeps the marker outside", "editor:toggle-bold", "- «one\ntwo»", "- **«one**\n**two»**"],
    ["bold comes off a selection inside a bold span", "editor:toggle-bold", "a **«word»** b", "a «word» b"],
    ["the caret inside bold steps over the closing delimiter", "editor:toggle-bold", "a **wo¦rd** b", "a **word**¦ b"],
    ["italic", "editor:toggle-italics", "«x»", "*«x»*"],
    ["italic inside *** … ** takes one star from each side", "editor:toggle-italics", "***«x»***", "**«x»**"],
    ["strikethrough and highlight", "editor:toggle-strikethrough", "«x»", "~~«x»~~"],
    ["highlight", "editor:toggle-highlight", "«x»", "==«x»=="],
    ["inline code", "editor:toggle-code", "«x»", "`«x»`"],
    ["code blocks are never formatted", "editor:toggle-bold", "```\nco¦de\n```", "```\nco¦de\n```"],
    ["tables are never formatted", "editor:toggle-bold", "| a | b |\n| - | - |\n| c¦ | d |", "| a | b |\n| - | - |\n| c¦ | d |"],
    ["insert link with an empty selection", "editor:insert-link", "a ¦b", "a [¦]()b"],
    ["insert link around a selection", "editor:insert-link", "«site»", "[site](¦)"],
    ["inline math around a selection", "editor:toggle-inline-math", "«x»", "$«x»$"],
    ["inline math off inside it", "editor:toggle-inline-math", "a $x¦y$ b", "a x¦y b"],
    ["comment around a selection", "editor:toggle-comments", "«x»", "%%«x»%%"],
    ["clear formatting removes marks and block markers", "editor:clear-formatting", "«# **a** ~~b~~ [c](d)»", "«a b c»"],
  ])("%s", (_name, id, before, after) => {
    expect(run(cmd(id), before)).toBe(after);
  });
});

describe("list keys", () => {
  it.each([
    ["Enter continues a bullet item", "- one¦", "- one\n- ¦"],
    ["Enter continues a numbered item with the next number", "3. one¦", "3. one\n4. ¦"],
    ["Enter continues a task unchecked", "- [x] done¦", "- [x] done\n- [ ] ¦"],
    ["Enter on an empty indented item outdents it", "- a\n  - ¦", "- a\n- ¦"],
    ["Enter on an empty top-level item ends the list", "- a\n- ¦", "- a\n¦"],
    ["Enter at the start of a non-empty line makes a line above", "¦text", "\n¦text"],
    ["Enter in an indented plain line keeps the indentation", "    code¦", "    code\n    ¦"],
    ["Enter on a line of blanks clears it", "   ¦", "¦"],
    ["Enter on a line of tabs keeps one tab fewer", "\t\t¦", "\t¦"],
  ])("%s", (_name, before, after) => {
    expect(run(listEnter, before)).toBe(after);
  });
});

describe("the command table", () => {
  it("has unique ids, a label for each, and the formatting keys", () => {
    const ids = EDITOR_COMMANDS.map((c) => c.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(EDITOR_COMMANDS.find((c) => c.keys?.includes("Mod-b"))?.label).toBe("Bold");
    expect(run(cmd("editor:insert-table"), "text¦")).toBe("text\n| «   » |     |\n| --- | --- |\n|     |     |");
  });
});

describe("table operations at the caret", () => {
  const t = "Before\n\n| Bed | Crop |\n| --- | ---: |\n| North | Be¦ans |\n| South | Kale |\n\nAfter";
  it.each([
    ["a row below, the caret in its new cell", "editor:table-row-after", t, "Before\n\n| Bed   |  Crop |\n| ----- | ----: |\n| North | Beans |\n|       | ¦      |\n| South |  Kale |\n\nAfter"],
    ["a column after keeps the alignments", "editor:table-col-after", t, "Before\n\n| Bed   |  Crop |     |\n| ----- | ----: | --- |\n| North | Beans | ¦    |\n| South |  Kale |     |\n\nAfter"],
    ["moving the row down", "editor:table-row-down", t, "Before\n\n| Bed   |  Crop |\n| ----- | ----: |\n| South |  Kale |\n| North | ¦Beans |\n\nAfter"],
    ["in a list item, its indentation kept", "editor:table-col-align-center", "- item\n\n  | a | b¦ |\n  | - | - |\n  | 1 | 2 |", "- item\n\n  | a   |  ¦b  |\n  | --- | :-: |\n  | 1   |  2  |"],
  ])("%s", (_name, id, before, after) => {
    expect(run(cmd(id), before)).toBe(after);
  });

  it.each([
    ["outside a table", "editor:table-row-after", "Plain ¦text"],
    ["the header cannot move", "editor:table-row-up", "| a¦ | b |\n| - | - |\n| 1 | 2 |"],
    ["the only column cannot go", "editor:table-col-delete", "| a¦ |\n| - |\n| 1 |"],
  ])("refused %s: nothing changes", (_name, id, text) => {
    expect(run(cmd(id), text)).toBe(text);
  });
});

describe("Backspace and Delete beside a table", () => {
  const table = "| a | b |\n| - | - |\n| 1 | 2 |";
  it.each([
    ["Backspace on the blank line before a table goes to the paragraph's end", backspaceBesideTable, `Words\n¦\n${table}`, `Words¦\n\n${table}`],
    ["Delete at a paragraph's end before a blank line and a table does nothing", deleteBesideTable, `Words¦\n\n${table}`, `Words¦\n\n${table}`],
  ])("%s", (_name, command, before, after) => {
    expect(run(command, before)).toBe(after);
  });

  it.each([
    ["Backspace on a blank line before a paragraph", backspaceBesideTable, "Words\n¦\nMore"],
    ["Backspace on a blank line after a blank line", backspaceBesideTable, `Words\n\n¦\n${table}`],
    ["Delete mid-paragraph", deleteBesideTable, `Wo¦rds\n\n${table}`],
    ["Delete before a blank line and a paragraph", deleteBesideTable, "Words¦\n\nMore"],
  ])("left to the usual keys: %s", (_name, command, text) => {
    expect(command({ state: stateOf(text), dispatch: () => undefined })).toBe(false);
  });
});

describe("numbers typed by hand", () => {
  const typeBlank = (text: string): string => {
    const start = stateOf(text);
    const state = EditorState.create({ doc: start.doc, selection: start.selection, extensions: [noteMarkdown(), renumberOnBlank] });
    const at = state.selection.main.head;
    return marked(state.update({ changes: { from: at, insert: " " }, selection: { anchor: at + 1 }, userEvent: "input.type" }).state);
  };
  it.each([
    ["a blank after N. below item 4 makes it 5", "3. a\n4. b\n1.¦", "3. a\n4. b\n5. ¦"],
    ["N) counts on as well", "7) a\n2)¦", "7) a\n8) ¦"],
    ["nested at the same indentation", "1. a\n    2. b\n    9.¦", "1. a\n    2. b\n    3. ¦"],
    ["already the next number", "1. a\n2.¦", "1. a\n2. ¦"],
    ["a different indentation is left alone", "1. a\n    1.¦", "1. a\n    1. ¦"],
    ["not right below a numbered item", "1. a\n\n1.¦", "1. a\n\n1. ¦"],
    ["not at the end of the line", "1. a\n5.¦x", "1. a\n5. ¦x"],
  ])("%s", (_name, before, after) => {
    expect(typeBlank(before)).toBe(after);
  });
});

describe("moving lines", () => {
  const up = cmd("editor:swap-line-up");
  const down = cmd("editor:swap-line-down");
  it.each([
    ["a plain line up", up, "a\nb¦", "b¦\na"],
    ["a line with a NUL and a control character keeps them", down, "a\u0000¦\u0007\nb", "b\na\u0000¦\u0007"],
    ["an item with its children above the item before, with its own", up, "- a\n  - a1\n- b¦\n  - b1\n    - b2", "- b¦\n  - b1\n    - b2\n- a\n  - a1"],
    ["an item with its children below the item after, with its own", down, "- a¦\n  - a1\n- b\n  - b1\n- c", "- b\n  - b1\n- a¦\n  - a1\n- c"],
    ["a child among its siblings", up, "- p\n  - a\n  - b¦\n    - b1\n- q", "- p\n  - b¦\n    - b1\n  - a\n- q"],
    ["from an item's continuation line, the whole item", up, "- a\n- b\n  more¦", "- b\n  more¦\n- a"],
    ["an item's lazy continuation goes with it", down, "- a¦\nlazy\n- b", "- b\n- a¦\nlazy"],
    ["the first child above its parent's line", up, "- a\n  - a1¦\n- b", "  - a1¦\n- a\n- b"],
    ["the last child below the next line outside its parent", down, "- a\n  - a1¦\n- b\n- c", "- a\n- b\n  - a1¦\n- c"],
    ["numbers stay with their places", up, "1. one\n2. two¦\n   - x\n3. three", "1. two¦\n   - x\n2. one\n3. three"],
    ["numbers of different widths", down, "9. a¦\n10. b\n11. c", "9. b\n10. a¦\n11. c"],
    ["blank lines between items stay between them", up, "- a\n\n- b¦\n\n- c", "- b¦\n\n- a\n\n- c"],
    ["two selected items, with the caret's selection kept", down, "- a\n«- b\n- c»\n- d", "- a\n- d\n«- b\n- c»"],
    ["whole lines selected up to the next line's start", down, "«a\n»b\nc", "b\n«a\n»c"],
    ["items in a quote", up, "> - a\n>   - a1\n> - b¦", "> - b¦\n> - a\n>   - a1"],
    ["items in a quote, down", down, "> 1. a¦\n>    - a1\n> 2. b\n> 3. c", "> 1. b\n> 2. a¦\n>    - a1\n> 3. c"],
    ["an item of another list is one line", up, "- a\n* b¦", "* b¦\n- a"],
    ["a table's row moves inside the table", up, "| a | b |\n| - | - |\n| 1 | 2 |\n| 3¦ | 4 |", "| a   | b   |\n| --- | --- |\n| ¦3   | 4   |\n| 1   | 2   |"],
    ["a table's header stays", up, "Text\n| a¦ | b |\n| - | - |\n| 1 | 2 |", "Text\n| a¦ | b |\n| - | - |\n| 1 | 2 |"],
  ])("%s", (_name, command, before, after) => {
    expect(run(command, before)).toBe(after);
  });

  it.each([
    ["the first line up", up, "¦a\nb"],
    ["the last line down", down, "a\nb¦"],
    ["the last item with its children down", down, "- a\n- b¦\n  - b1"],
  ])("refused at an end: %s", (_name, command, text) => {
    expect(command({ state: stateOf(text), dispatch: () => undefined })).toBe(false);
  });
});
