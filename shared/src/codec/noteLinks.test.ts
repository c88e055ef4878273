import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { codeRanges, linkIndex, linksToIds, linksToPaths, propertyLinksToIds, type LinkRow } from "./noteLinks";

const id = (n: number): string => "0" + String(n).padStart(25, "0");
const PLAN = id(1);
const MEET_A = id(2);
const MEET_B = id(3);
const PROJECTS = id(4);
const DIAGRAM = id(5);
const VIEW = id(6);
const TOP = id(7);
const SIBLING = id(8);

const ROWS: LinkRow[] = [
  { id: PLAN, kind: "note", path: "Projects/Plan" },
  { id: MEET_A, kind: "note", path: "Projects/Meeting notes" },
  { id: MEET_B, kind: "note", path: "Archive/Meeting notes" },
  { id: PROJECTS, kind: "folder", path: "Projects" },
  { id: DIAGRAM, kind: "file", path: "Projects/diagram.png" },
  { id: VIEW, kind: "view", path: "Books/reading" },
  { id: TOP, kind: "note", path: "Top" },
  { id: SIBLING, kind: "note", path: "Projects/Sub/Sibling" },
];
const INDEX = linkIndex(ROWS);

describe("linksToIds", () => {
  it.each([
    ["an id target is left alone", `[[${PLAN}|x]]`, {}, `[[${PLAN}|x]]`, 0],
    ["a full path, ignoring case", "see [[projects/plan]]", {}, `see [[${PLAN}]]`, 0],
    ["a label, a heading and an embed stay", "![[Projects/Plan#Goals|the plan]]", {}, `![[${PLAN}#Goals|the plan]]`, 0],
    ["an escaped bar inside a table row", "| [[Projects/Plan\\|plan]] |", {}, `| [[${PLAN}\\|plan]] |`, 0],
    ["a base name unique among notes", "[[Plan]]", {}, `[[${PLAN}]]`, 0],
    ["a base name two notes share stays and is counted", "[[Meeting notes]]", {}, "[[Meeting notes]]", 1],
    ["a shared base name inside the note's own folder", "[[Meeting notes]]", { noteFolder: "Archive" }, `[[${MEET_B}]]`, 0],
    ["a folder, a view and a file by path", "[[Projects]] [[Books/reading]] [[Projects/diagram.png]]", {}, `[[${PROJECTS}]] [[${VIEW}]] [[${DIAGRAM}]]`, 0],
    ["a path ending .md relative to the note's folder", "[[Sub/Sibling.md]]", { noteFolder: "Projects" }, `[[${SIBLING}]]`, 0],
    ["./ relative to the note's folder", "[[./Plan]]", { noteFolder: "Projects" }, `[[${PLAN}]]`, 0],
    ["../ only for foreign archives", "[[../Plan]]", { noteFolder: "Projects/Sub" }, "[[../Plan]]", 1],
    ["../ in a foreign archive", "[[../Plan]]", { noteFolder: "Projects/Sub", foreign: true }, `[[${PLAN}]]`, 0],
    ["an unknown target stays and is counted", "[[Nowhere]] and [[Nowhere#x]]", {}, "[[Nowhere]] and [[Nowhere#x]]", 2],
    ["links in inline and fenced code are untouched", "`[[Plan]]` ``a ` [[Plan]]``\n```\n[[Plan]]\n```\n~~~md\n[[Plan]]\n~~~\n[[Plan]]", {}, "`[[Plan]]` ``a ` [[Plan]]``\n```\n[[Plan]]\n```\n~~~md\n[[Plan]]\n~~~\n" + `[[${PLAN}]]`, 0],
    ["Markdown links are read only in foreign archives", "[p](Projects/Plan.md)", {}, "[p](Projects/Plan.md)", 0],
    [
      "Markdown links and images with escapes, angle brackets and anchors",
      '[p](Projects/Plan.md#Goals) ![d](<Projects/diagram.png> "t") [m](Projects/Meeting%20notes.md) [w](https://x.example/a) [h](#top) [s](//host/x)',
      { foreign: true },
      `[p](${PLAN}#Goals) ![d](${DIAGRAM} "t") [m](${MEET_A}) [w](https://x.example/a) [h](#top) [s](//host/x)`,
      0,
    ],
    ["a bad percent escape is left alone", "[x](Projects/Pl%zzan.md)", { foreign: true }, "[x](Projects/Pl%zzan.md)", 0],
  ] as const)("%s", (_name, text, options, expected, unresolved) => {
    expect(linksToIds(text, INDEX, options)).toEqual({ text: expected, unresolved });
  });

  it("rewrites front matter texts and list items", () => {
    expect(propertyLinksToIds({ up: "[[Top]]", see: ["[[Plan]]", "[[Gone]]"], n: 3 }, INDEX)).toEqual({
      properties: { up: `[[${TOP}]]`, see: [`[[${PLAN}]]`, "[[Gone]]"], n: 3 },
      unresolved: 1,
    });
  });
});

describe("linksToPaths", () => {
  it("writes paths for known ids and keeps the rest", () => {
    const pathOf = (x: string): string | null => ROWS.find((row) => row.id === x)?.path ?? null;
    expect(linksToPaths(`[[${PLAN}#Goals|the plan]] \`[[${PLAN}]]\` [[${id(99)}]]`, pathOf)).toBe(`[[Projects/Plan#Goals|the plan]] \`[[${PLAN}]]\` [[${id(99)}]]`);
  });

  it("is undone by linksToIds wherever paths are unique", () => {
    const segment = fc.stringMatching(/^[A-Za-z][A-Za-z0-9 _-]{0,8}$/).filter((s) => s.trim() === s);
    const rows = fc.uniqueArray(fc.array(segment, { minLength: 1, maxLength: 3 }).map((parts) => parts.join("/")), {
      minLength: 1,
      maxLength: 12,
      selector: (path) => path.toLowerCase(),
    });
    fc.assert(
      fc.property(rows, fc.array(fc.tuple(fc.nat(), fc.constantFrom("", "|label", "#Head", "#Head|l"), fc.constantFrom(" x ", "\n", "`c`", "[")), { maxLength: 12 }), (paths, picks) => {
        const table: LinkRow[] = paths.map((path, i) => ({ id: id(i + 1), kind: "note", path }));
        const text = picks.map(([n, rest, glue]) => `[[${id((n % table.length) + 1)}${rest}]]${glue}`).join("");
        const byId = new Map(table.map((row) => [row.id, row.path]));
        const asPaths = linksToPaths(text, (x) => byId.get(x) ?? null);
        expect(linksToIds(asPaths, linkIndex(table))).toEqual({ text, unresolved: 0 });
      }),
    );
  });
});

describe("codeRanges", () => {
  it("finds fences, inline spans and an unclosed fence running to the end", () => {
    const text = "a `x` b\n```\ncode\n```\n``not closed\n\n~~~\nopen";
    const ranges = codeRanges(text).map(([from, to]) => text.slice(from, to));
    expect(ranges).toEqual(["`x`", "```\ncode\n```", "~~~\nopen"]);
  });
});
