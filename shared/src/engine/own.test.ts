import { describe, expect, it } from "vitest";
import { ownOf } from "./own";

describe("ownOf", () => {
  const table: Record<string, number> = { note: 1, folder: 2 };
  it.each([
    ["note", 1],
    ["constructor", undefined],
    ["__proto__", undefined],
    ["toString", undefined],
    ["hasOwnProperty", undefined],
  ])("looks up %j by own member only", (name, want) => {
    expect(ownOf(table, name)).toBe(want);
  });

  it("finds nothing in no table, and an own member named __proto__ in a parsed one", () => {
    expect(ownOf(undefined, "note")).toBeUndefined();
    expect(ownOf(JSON.parse('{"__proto__": 7}') as Record<string, number>, "__proto__")).toBe(7);
  });
});
