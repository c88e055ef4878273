import { describe, expect, it } from "vitest";

import { folderName, parsePlanText, parseTrayRows } from "./rows";

describe("the tray panel's rows", () => {
  it("reads the rows the page sends and leaves out what is out of shape", () => {
    const text = JSON.stringify([
      { shelfId: "A", name: "Notes", on: true, folder: "/h/TesselGrove/Notes", status: "held", held: 2, heldFiles: ["a.md"], tooLarge: 0, tooLargeFiles: [], problem: null, transfers: 0 },
      { shelfId: "", name: "x" },
      { shelfId: "B", name: "Work", on: false, folder: null, status: "bogus" },
      7,
    ]);
    const rows = parseTrayRows(text);
    expect(rows.map((r) => [r.shelfId, r.on, r.state.status, r.state.held])).toEqual([
      ["A", true, "held", 2],
      ["B", false, "off", 0],
    ]);
    expect(parseTrayRows("not json")).toEqual([]);
    expect(parseTrayRows('{"shelfId":"A"}')).toEqual([]);
    expect(parseTrayRows(undefined)).toEqual([]);
  });

  it("the folder's own name, and plans as text", () => {
    expect(folderName("/h/TesselGrove/Notes 2")).toBe("Notes 2");
    expect(folderName(null)).toBeNull();
    expect(parsePlanText("null")).toBeNull();
    expect(parsePlanText('{"only":1}')).toEqual({ only: 1 });
    expect(parsePlanText("{")).toBeNull();
  });
});
