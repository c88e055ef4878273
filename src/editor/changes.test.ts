import { ChangeSet, EditorSelection, EditorState } from "@codemirror/state";
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { changesBetween, type TextChange } from "./changes";

function apply(text: string, changes: readonly TextChange[]): string {
  let out = "";
  let at = 0;
  for (const c of changes) {
    out += text.slice(at, c.from) + c.insert;
    at = c.to;
  }
  return out + text.slice(at);
}

describe("changesBetween", () => {
  it.each([
    ["equal texts give nothing", "a\nb", "a\nb", []],
    ["a paragraph's middle word replaced changes only that word", "one two three\nnext", "one TWO three\nnext", [{ from: 4, to: 7, insert: "TWO" }]],
    ["a word added at a line's end", "alpha beta\n", "alpha beta gamma\n", [{ from: 10, to: 10, insert: " gamma" }]],
    ["a line inserted between unchanged lines", "a\nc\n", "a\nb\nc\n", [{ from: 2, to: 2, insert: "b\n" }]],
    ["a line removed", "a\nb\nc", "a\nc", [{ from: 2, to: 4, insert: "" }]],
    ["two lines edited apart", "keep one\nmid\nkeep two", "kept one\nmid\nkeep 2", [{ from: 2, to: 4, insert: "pt" }, { from: 18, to: 21, insert: "2" }]],
    ["words moved keep their longest in-order run", "a b c d", "a c b d", [{ from: 2, to: 4, insert: "" }, { from: 6, to: 6, insert: "b " }]],
    ["han characters are words of their own", "我喜欢猫", "我喜欢狗", [{ from: 3, to: 4, insert: "狗" }]],
  ] as const)("%s", (_name, a, b, expected) => {
    const got = changesBetween(a, b);
    expect(got).toEqual(expected);
    expect(apply(a, got)).toBe(b);
  });

  it("never splits a surrogate pair", () => {
    const got = changesBetween("x😀y", "x😃y");
    expect(got).toEqual([{ from: 1, to: 3, insert: "😃" }]);
  });

  it("keeps a caret after a replaced word after it", () => {
    const doc = "we walked home late";
    const state = EditorState.create({ doc, selection: EditorSelection.cursor(doc.indexOf("home") + 4) });
    const next = "we walked house late";
    const changes = ChangeSet.of(changesBetween(doc, next), doc.length);
    const after = state.update({ changes }).state;
    expect(after.doc.toString()).toBe(next);
    expect(after.selection.main.head).toBe(next.indexOf("house") + 5);
  });

  it("turns the old text into the new exactly, with sorted apart changes, never splitting a pair", () => {
    const piece = fc.constantFrom("a", "b", "word", " ", "\n", "😀", "é", "我", "_x", "\t", "--");
    const text = fc.array(piece, { maxLength: 40 }).map((p) => p.join(""));
    fc.assert(
      fc.property(text, text, (a, b) => {
        const got = changesBetween(a, b);
        expect(apply(a, got)).toBe(b);
        if (a === b) expect(got).toEqual([]);
        for (let i = 0; i < got.length; i++) {
          const c = got[i] as TextChange;
          if (i > 0) expect(c.from).toBeGreaterThan((got[i - 1] as TextChange).to);
          for (const edge of [c.from, c.to]) {
            const before = a.charCodeAt(edge - 1);
            const after = a.charCodeAt(edge);
            expect(before >= 0xd800 && before <= 0xdbff && after >= 0xdc00 && after <= 0xdfff).toBe(false);
          }
        }
      }),
      { numRuns: 1000 },
    );
  });
});
