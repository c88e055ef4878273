import { readFileSync } from "node:fs";
import { syntaxTree } from "@codemirror/language";
import { EditorState } from "@codemirror/state";
import { classHighlighter, highlightTree } from "@lezer/highlight";
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { highlightRanges } from "./highlight";
import { noteMarkdown } from "./language";
import { parsed } from "./parsed.test-support";

const fixture = readFileSync(new URL("../../tests/window/editorPage/fixture.md", import.meta.url), "utf8");

describe("highlighting block by block", () => {
  // Every construct, many times over, with prose between: a top node with hundreds of children.
  const doc = Array.from({ length: 12 }, (_, i) => `Paragraph ${i} with **bold** and a [link](x y).\n\n${fixture}`).join("\n\n");
  const tree = syntaxTree(parsed(EditorState.create({ doc, extensions: [noteMarkdown()] })));

  function pieces(walk: (put: (from: number, to: number, cls: string) => void) => void): string[] {
    const out: string[] = [];
    walk((from, to, cls) => out.push(`${from}-${to} ${cls}`));
    return out;
  }

  it("styles any window of the note as a walk from the top node does", () => {
    fc.assert(
      fc.property(fc.nat(doc.length), fc.nat(4000), (from, size) => {
        const to = Math.min(doc.length, from + size);
        const byBlock = pieces((put) => highlightRanges(tree, [{ from, to }], classHighlighter, put));
        const whole = pieces((put) => highlightTree(tree, classHighlighter, put, from, to));
        expect(byBlock).toEqual(whole);
      }),
      { numRuns: 300 },
    );
  });

  it("styles several visible ranges (text around a drawn block) in order", () => {
    const ranges = [
      { from: 0, to: 900 },
      { from: 1500, to: 2600 },
      { from: doc.length - 700, to: doc.length },
    ];
    const byBlock = pieces((put) => highlightRanges(tree, ranges, classHighlighter, put));
    const whole = pieces((put) => ranges.forEach((r) => highlightTree(tree, classHighlighter, put, r.from, r.to)));
    expect(byBlock.length).toBeGreaterThan(50);
    expect(byBlock).toEqual(whole);
  });
});
