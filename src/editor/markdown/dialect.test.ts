import fc from "fast-check";
import { TreeFragment } from "@lezer/common";
import { describe, expect, it } from "vitest";
import { cardParser, LONG_PARAGRAPH_CHARS, noteParser } from "./index";

const DIALECT_NODES = new Set([
  "Comment", "CommentMark", "InlineMath", "DisplayMath", "MathMark", "MathText", "CalloutMarker", "Highlight", "HighlightMark",
  "Strikethrough", "StrikethroughMark", "Link", "URL", "HTMLElement", "HTMLTag", "QuotedCode", "QuotedCodeMark", "QuotedInline",
  "LongParagraph", "LongParagraphText", "FencedCode", "Table", "TableRow", "SetextHeading1", "SetextHeading2", "BulletList", "LinkReference", "Emphasis", "StrongEmphasis",
]);

function nodes(text: string, parser = noteParser): string[] {
  const out: string[] = [];
  parser.parse(text).iterate({
    enter: (node) => {
      if (DIALECT_NODES.has(node.name)) out.push(`${node.name} ${JSON.stringify(text.slice(node.from, node.to))}`);
    },
  });
  return out;
}

describe("the dialect's syntax tree", () => {
  it.each([
    ["an inline comment, its inside parsed", "a %%c **b**%% d", ['Comment "%%c **b**%%"', 'CommentMark "%%"', 'StrongEmphasis "**b**"', 'CommentMark "%%"']],
    ["an unclosed comment runs to the paragraph's end", "a %%rest\nof it\n\nnext", ['Comment "%%rest\\nof it"', 'CommentMark "%%"']],
    ["a closing dollar before a digit closes nothing", "$x$ and $5 and $6", ['InlineMath "$x$"', 'MathMark "$"', 'MathText "x"', 'MathMark "$"']],
    ["a dollar before a blank opens nothing", "costs $ 5 or $6", []],
    ["$$ within a line", "a $$x^2$$ b", ['InlineMath "$$x^2$$"', 'MathMark "$$"', 'MathText "x^2"', 'MathMark "$$"']],
    ["an escaped dollar", "\\$x$ and $a\\$b$", ['InlineMath "$a\\\\$b$"', 'MathMark "$"', 'MathText "a\\\\$b"', 'MathMark "$"']],
    ["display math ends a paragraph", "para\n$$\nx + y\n$$\nafter", ['DisplayMath "$$\\nx + y\\n$$"', 'MathMark "$$"', 'MathText "\\nx + y\\n"', 'MathMark "$$"']],
    ["highlight; == before > opens nothing", "==hi== ==>no==", ['Highlight "==hi=="', 'HighlightMark "=="', 'HighlightMark "=="']],
    ["an opener with no closer on its line", "==open\nclose==", []],
    ["strikethrough", "a ~~gone~~ b", ['Strikethrough "~~gone~~"', 'StrikethroughMark "~~"', 'StrikethroughMark "~~"']],
    ["a link whose target holds a blank", "[plan](My Folder/The plan.md)", ['Link "[plan](My Folder/The plan.md)"', 'URL "My Folder/The plan.md"']],
    ["[[ never starts such a link (CommonMark reads the inner brackets)", "[[a b]](c d)", ['Link "[a b]"']],
    ["a bare link of a registered scheme, its sentence's stop left out", "mail mailto:a@b.example. now", ['URL "mailto:a@b.example"']],
    ["an unknown scheme is text", "see nope:thing", []],
    ["an inline HTML element", "x <kbd>Ctrl</kbd> y", ['HTMLElement "<kbd>Ctrl</kbd>"', 'HTMLTag "<kbd>"', 'HTMLTag "</kbd>"']],
    ["an angle-bracketed scheme link is not HTML", "<doi:10.1000/1>", ['URL "<doi:10.1000/1>"']],
    ["a callout marker on a quote's first line", "> [!warning-sign]- Careful now\n> body", ['QuotedInline "[!warning-sign]- Careful now\\n> body"', 'CalloutMarker "[!warning-sign]-"']],
    ["no callout marker on a later line", "> first\n>\n> [!note] later", ['QuotedInline "first"', 'QuotedInline "[!note] later"', 'Link "[!note]"']],
    ["a marker followed by ( is none", "> [!x](y)", ['QuotedInline "[!x](y)"', 'Link "[!x](y)"', 'URL "y"']],
    ["a fence in a quote is quoted code", "> ```js\n> x\n> ```", ['QuotedCode "```js\\n> x\\n> ```"', 'QuotedCodeMark "```"', 'QuotedCodeMark "```"']],
    ["[^ lines are footnotes, not link references", "[^1]: the note", ['Link "[^1]"']],
    ["a table", "| a | b |\n| - | -: |\n| 1 | 2 |", ['Table "| a | b |\\n| - | -: |\\n| 1 | 2 |"', 'TableRow "| 1 | 2 |"']],
    ["a header of another cell count is still a table", "| a | b | c |\n| - | - |\n| 1 | 2 |", ['Table "| a | b | c |\\n| - | - |\\n| 1 | 2 |"', 'TableRow "| 1 | 2 |"']],
    ["a line without a bar ends a table; a lone - under it starts a list", "| a | b |\n| - | - |\n| 1 | 2 |\n-", ['Table "| a | b |\\n| - | - |\\n| 1 | 2 |"', 'TableRow "| 1 | 2 |"', 'BulletList "-"']],
    ["== under text: a level-1 heading", "Title\n==", ['SetextHeading1 "Title\\n=="']],
    ["-- under a top-level paragraph: a level-2 heading", "Title\n--", ['SetextHeading2 "Title\\n--"']],
    ["a lone - under text is no underline (the paragraph goes on)", "Title\n-", []],
    ["-- under a quote's paragraph is no underline", "> Title\n> --", ['QuotedInline "Title\\n> --"']],
  ] as const)("%s", (_name, text, expected) => {
    expect(nodes(text)).toEqual(expected);
  });

  it("leaves a paragraph over 64 KiB unparsed inline", () => {
    const long = "**a** ".repeat(Math.ceil(LONG_PARAGRAPH_CHARS / 6)) + "end";
    expect(nodes(long)).toEqual([`LongParagraph ${JSON.stringify(long)}`, `LongParagraphText ${JSON.stringify(long)}`]);
    const fits = "x".repeat(LONG_PARAGRAPH_CHARS);
    expect(nodes(fits)).toEqual([]);
  });

  it("cards read the inline additions and no block additions", () => {
    expect(nodes("==a== $x$\n$$\ny\n$$", cardParser)).not.toContain('DisplayMath "$$\\ny\\n$$"');
    expect(nodes("==a==", cardParser)).toContain('Highlight "==a=="');
  });

  it("never throws, spans the text, and re-parses after edits as a fresh parse does", () => {
    const piece = fc.constantFrom("%%", "$", "$$", "==", "~~", "[", "](", ")", "[[", "]]", "> ", ">", "[!note]", "```", "~~~", "\n", "\n\n", "- ", "1. ", "| a |", "|-|", "<b>", "</b>", "mailto:x", "**", "_", "#", "  ", "\t", "\\", "x", "word ", "[^1]:", "---\n");
    const doc = fc.array(piece, { maxLength: 60 }).map((parts) => parts.join(""));
    fc.assert(
      fc.property(doc, fc.nat(), fc.nat(), fc.array(piece, { maxLength: 5 }).map((p) => p.join("")), (text, a, b, insert) => {
        const tree = noteParser.parse(text);
        expect(tree.length).toBe(text.length);
        const from = Math.min(a % (text.length + 1), b % (text.length + 1));
        const to = Math.max(a % (text.length + 1), b % (text.length + 1));
        const edited = text.slice(0, from) + insert + text.slice(to);
        const fragments = TreeFragment.applyChanges(TreeFragment.addTree(tree), [{ fromA: from, toA: to, fromB: from, toB: from + insert.length }]);
        const incremental = noteParser.parse(edited, fragments);
        expect(incremental.toString()).toBe(noteParser.parse(edited).toString());
      }),
      { numRuns: 500 },
    );
  });
});
