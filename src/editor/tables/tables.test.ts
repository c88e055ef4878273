import { describe, expect, it } from "vitest";
import { copyCells, pasteCells, readTabSeparated, TABLE_CLIPBOARD_TYPE } from "./clipboard";
import { emptyTable, parseTableLines, splitCells, writeTable, type TableModel } from "./model";
import { applyTableOperation, TABLE_OPERATIONS } from "./operations";

const table = (text: string): TableModel => {
  const model = parseTableLines(text.split("\n"));
  if (model === null) throw new Error("no table");
  return model;
};

describe("table text", () => {
  it.each([
    ["edge pipes dropped, cells trimmed", "| a | b |", ["a", "b"]],
    ["no edge pipes", "a | b", ["a", "b"]],
    ["an escaped bar is a literal bar", "| a \\| b | c |", ["a | b", "c"]],
    ["an empty middle cell kept", "| a || c |", ["a", "", "c"]],
  ])("splits cells: %s", (_name, line, cells) => {
    expect(splitCells(line)).toEqual(cells);
  });

  it("reads alignments and pads short rows; a header of another cell count is still a table", () => {
    expect(table("| a | b | c |\n| :- | :-: | -: |\n| 1 |")).toEqual({ indent: "", rows: [["a", "b", "c"], ["1", "", ""]], aligns: ["left", "center", "right"] });
    expect(table("| a |\n| - | - |").rows).toEqual([["a", ""]]);
    expect(parseTableLines(["a | b", "not a delimiter"])).toBeNull();
  });

  it("writes columns at least three wide, right cells padded on the left, centred split with the extra on the right", () => {
    const model: TableModel = { indent: "", rows: [["a", "b", "c"], ["1", "1", "ab"], ["x|y", "100", "line\nbreak"]], aligns: ["default", "right", "center"] };
    expect(writeTable(model).split("\n")).toEqual([
      "| a    |   b |       c       |",
      "| ---- | --: | :-----------: |",
      "| 1    |   1 |      ab       |",
      "| x\\|y | 100 | line<br>break |",
    ]);
  });

  it("keeps a list item's indentation and reads back what it writes", () => {
    const written = writeTable({ ...emptyTable(2, 2, "  "), rows: [["h1", "h2"], ["", "x"]] });
    expect(written).toBe("  | h1  | h2  |\n  | --- | --- |\n  |     | x   |");
    expect(table(written)).toEqual({ indent: "  ", rows: [["h1", "h2"], ["", "x"]], aligns: ["default", "default"] });
  });
});

describe("table operations", () => {
  const base = (): TableModel => table("| a | b |\n| - | -: |\n| 1 | 2 |\n| 3 | 4 |");
  it.each([
    ["row-before", { row: 2, col: 0 }, [["a", "b"], ["1", "2"], ["", ""], ["3", "4"]], { row: 2, col: 0 }],
    ["row-before", { row: 0, col: 0 }, [["a", "b"], ["", ""], ["1", "2"], ["3", "4"]], { row: 1, col: 0 }],
    ["row-after", { row: 1, col: 1 }, [["a", "b"], ["1", "2"], ["", ""], ["3", "4"]], { row: 2, col: 1 }],
    ["row-up", { row: 2, col: 0 }, [["a", "b"], ["3", "4"], ["1", "2"]], { row: 1, col: 0 }],
    ["row-down", { row: 1, col: 0 }, [["a", "b"], ["3", "4"], ["1", "2"]], { row: 2, col: 0 }],
    ["row-copy", { row: 1, col: 0 }, [["a", "b"], ["1", "2"], ["1", "2"], ["3", "4"]], { row: 2, col: 0 }],
    ["row-delete", { row: 1, col: 0 }, [["a", "b"], ["3", "4"]], { row: 1, col: 0 }],
    ["col-before", { row: 1, col: 1 }, [["a", "", "b"], ["1", "", "2"], ["3", "", "4"]], { row: 1, col: 1 }],
    ["col-after", { row: 1, col: 0 }, [["a", "", "b"], ["1", "", "2"], ["3", "", "4"]], { row: 1, col: 1 }],
    ["col-left", { row: 1, col: 1 }, [["b", "a"], ["2", "1"], ["4", "3"]], { row: 1, col: 0 }],
    ["col-copy", { row: 0, col: 1 }, [["a", "b", "b"], ["1", "2", "2"], ["3", "4", "4"]], { row: 0, col: 2 }],
    ["col-delete", { row: 1, col: 1 }, [["a"], ["1"], ["3"]], { row: 1, col: 0 }],
  ] as const)("%s at %o", (id, at, rows, focus) => {
    const done = applyTableOperation(base(), id, at);
    expect(done?.model.rows).toEqual(rows);
    expect(done?.focus).toEqual(focus);
  });

  it.each([
    ["row-up", { row: 1, col: 0 }, "never past the header"],
    ["row-down", { row: 3, col: 0 }, "never past the end"],
    ["row-down", { row: 0, col: 0 }, "never the header"],
    ["row-delete", { row: 0, col: 0 }, "never the header"],
    ["col-right", { row: 0, col: 1 }, "never past the last column"],
  ] as const)("refuses %s at %o (%s)", (id, at, _why) => {
    expect(applyTableOperation(base(), id, at)).toBeNull();
  });

  it("moves alignments with their columns, deletes the only body row, refuses deleting the only column", () => {
    expect(applyTableOperation(base(), "col-left", { row: 0, col: 1 })?.model.aligns).toEqual(["right", "default"]);
    expect(applyTableOperation(base(), "col-align-center", { row: 0, col: 0 })?.model.aligns).toEqual(["center", "right"]);
    const one = table("| a |\n| - |\n| 1 |");
    expect(applyTableOperation(one, "row-delete", { row: 1, col: 0 })?.model.rows).toEqual([["a"]]);
    expect(applyTableOperation(one, "col-delete", { row: 0, col: 0 })).toBeNull();
    expect(TABLE_OPERATIONS).toHaveLength(15);
  });
});

describe("table clipboard", () => {
  const model = table('| a | b |\n| - | - |\n| x<br>y | say "hi" |\n| tab | plain |');
  it("copies tab-separated text, HTML and the program's own type", () => {
    const copy = copyCells(model, { from: { row: 1, col: 0 }, to: { row: 2, col: 1 } });
    expect(copy.text).toBe('"x\ny"\t"say ""hi"""\ntab\tplain');
    expect(copy.html).toBe("<table><tr><td>x<br>y</td><td>say &quot;hi&quot;</td></tr><tr><td>tab</td><td>plain</td></tr></table>");
    expect(JSON.parse(copy.json)).toEqual({ cells: [["x<br>y", 'say "hi"'], ["tab", "plain"]] });
    expect(TABLE_CLIPBOARD_TYPE).toBe("application/x-tessel-grove-table+json");
  });

  it("round-trips through either form and grows the table to fit", () => {
    const copy = copyCells(model, { from: { row: 1, col: 0 }, to: { row: 2, col: 1 } });
    const empty = emptyTable(2, 1);
    const viaJson = pasteCells(empty, { row: 1, col: 0 }, { json: copy.json, text: "ignored" });
    const viaText = pasteCells(empty, { row: 1, col: 0 }, { text: copy.text });
    expect(viaJson?.rows).toEqual([["", ""], ["x<br>y", 'say "hi"'], ["tab", "plain"]]);
    expect(viaText?.rows).toEqual(viaJson?.rows);
    expect(readTabSeparated('a\t"b\tc"\r\n"d')).toEqual([["a", "b\tc"], ["d"]]);
    expect(pasteCells(empty, { row: 0, col: 0 }, { json: '{"cells": 3}' })).toBeNull();
  });
});
