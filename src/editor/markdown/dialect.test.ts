import fc from "fast-check";
import { TreeFragment } from "@lezer/common";
import { describe, expect, it } from "vitest";
import { syntaxTree } from "@codemirror/language";
import { EditorState } from "@codemirror/state";
import { cardParser, LONG_PARAGRAPH_CHARS, noteParser } from "./index";
import { noteMarkdown } from "../language";
import { parsed } from "../parsed.test-support";

const DIALECT_NODES = new Set([
  "Comment", "CommentMark", "InlineMath", "DisplayMath", "MathMark", "MathText", "CalloutMarker", "Highlight", "HighlightMark",
  "Strikethrough", "StrikethroughMark", "Link", "URL", "HTMLElement", "HTMLTag", "QuotedCode", "QuotedCodeMark", "QuotedInline",
  "LongParagraph", "LongParagraphText", "FencedCode", "Table", "TableRow", "SetextHeading1", "SetextHeading2", "BulletList", "LinkReference", "Emphasis", "StrongEmphasis",
]);

function nodes(text: string, parser = noteParser, names: ReadonlySet<string> = DIALECT_NODES): string[] {
  const out: string[] = [];
  parser.parse(text).iterate({
    enter: (node) => {
      if (names.has(node.name)) out.push(`${node.name} ${JSON.stringify(text.slice(node.from, node.to))}`);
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

  const BLOCKS = new Set(["Blockquote", "QuotedInline", "Paragraph", "ListItem", "CodeBlock", "HorizontalRule", "SetextHeading2", "ATXHeading1"]);
  it.each([
    ["a quote line of only a bullet is text", "> -", ['Paragraph "> -"']],
    ["a quote line of only a number is text, and the next line goes on with it", ">1)\nnext", ['Paragraph ">1)\\nnext"']],
    ["nor does it end the paragraph above", "para\n> 2.  ", ['Paragraph "para\\n> 2.  "']],
    ["a quote of a list item with text is a quote", "> - a", ['Blockquote "> - a"', 'ListItem "- a"', 'Paragraph "a"']],
    ["inside a quote a bullet line is the quote's", "> a\n> -", ['Blockquote "> a\\n> -"', 'QuotedInline "a\\n> -"']],
    ["a rule line right under an item's text goes on as that text", "- item\n---", ['ListItem "- item\\n---"', 'Paragraph "item\\n---"']],
    ["so does one indented into the item, or made of stars or spaced dashes", "1. item\n   ***\n- - -", ['ListItem "1. item\\n   ***\\n- - -"', 'Paragraph "item\\n   ***\\n- - -"']],
    ["after a blank line it is a rule", "- item\n\n---", ['ListItem "- item"', 'Paragraph "item"', 'HorizontalRule "---"']],
    ["--- under a top-level paragraph is a heading, not a rule", "Title\n---", ['SetextHeading2 "Title\\n---"']],
    ["no indented code in a quote", ">     code", ['Blockquote ">     code"', 'QuotedInline "code"']],
    ["nor after a blank line in it", "> a\n>\n>     code", ['Blockquote "> a\\n>\\n>     code"', 'QuotedInline "a"', 'QuotedInline "code"']],
    ["nor in a list inside a quote", "> - x\n>\n>       code", ['Blockquote "> - x\\n>\\n>       code"', 'ListItem "- x\\n>\\n>       code"', 'Paragraph "x"', 'Paragraph "code"']],
    ["no indented code right after a list marker", "-     code\n1.      more", ['ListItem "-     code"', 'Paragraph "code"', 'ListItem "1.      more"', 'Paragraph "more"']],
    ["a heading right after a list marker, however indented", "-     # Title", ['ListItem "-     # Title"', 'ATXHeading1 "# Title"']],
    ["indented code on an item's later lines", "- a\n\n      code", ['ListItem "- a\\n\\n      code"', 'Paragraph "a"', 'CodeBlock "code"']],
    ["indented code at the top level", "    code", ['CodeBlock "code"']],
  ] as const)("%s", (_name, text, expected) => {
    expect(nodes(text, noteParser, BLOCKS)).toEqual(expected);
  });

  it("the editor's language parses as the note parser does", () => {
    const text = "> -\n\n- item\n---\n\n>     code\n\nTitle\n---\n\n-     x\n| a |\n| - |";
    const state = parsed(EditorState.create({ doc: text, extensions: [noteMarkdown()] }));
    expect(syntaxTree(state).toString()).toBe(noteParser.parse(text).toString());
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
    const piece = fc.constantFrom("%%", "$", "$$", "==", "~~", "[", "](", ")", "[[", "]]", "> ", ">", "[!note]", "```", "~~~", "\n", "\n\n", "- ", "1. ", "| a |", "|-|", "<b>", "</b>", "mailto:x", "**", "_", "#", "  ", "\t", "\\", "x", "word ", "[^1]:", "---\n", "> -\n", "    ", "***", "1) ");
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
