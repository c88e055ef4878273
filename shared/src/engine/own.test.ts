import { describe, expect, it } from "vitest";
import { asMap, copyOwn, objectOf, ownOf, putOwn } from "./own";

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

describe("members named by data", () => {
  const names = ["__proto__", "constructor", "toString", "plain"];

  it.each(names)("putOwn and copyOwn keep %j an own, enumerable member of a plain object", (name) => {
    const map: Record<string, unknown> = {};
    putOwn(map, name, { v: 1 });
    const copy = copyOwn(map);
    for (const m of [map, copy]) {
      expect(Object.getPrototypeOf(m)).toBe(Object.prototype);
      expect(Object.keys(m)).toEqual([name]);
      expect(JSON.stringify(m)).toBe(`{"${name}":{"v":1}}`);
    }
    expect(copy).not.toBe(map);
  });

  it("objectOf keeps the entries' order; asMap answers maps only", () => {
    expect(Object.keys(objectOf(names.map((n, i) => [n, i])))).toEqual(names);
    expect(copyOwn(undefined)).toEqual({});
    expect([{}, [], null, "x", 1].map((v) => asMap(v) !== undefined)).toEqual([true, false, false, false, false]);
  });
});
