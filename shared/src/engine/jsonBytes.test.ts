import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { jsonBytes, jsonBytesWithin, jsonStringBytes } from "./jsonBytes";

const encoder = new TextEncoder();
const standardBytes = (value: unknown): number => {
  const text = JSON.stringify(value) as string | undefined;
  return text === undefined ? 0 : encoder.encode(text).length;
};

const unit = fc.constantFrom("a", '"', "\\", "\n", "\b", "\u0001", "\u001f", "\u007f", "é", "漢", "😀", "\ud800", "\udfff", "\u2028");
const text = fc.string({ unit, maxLength: 12 });

// JSON-like values with what the standard writer treats specially: undefined members and
// elements, functions, toJSON, non-finite numbers, nested arrays and lone surrogates in keys.
const { value } = fc.letrec<{ value: unknown; array: unknown[]; map: Record<string, unknown>; withToJSON: unknown }>((tie) => ({
  value: fc.oneof(
    { depthSize: "small", withCrossShrink: true },
    fc.constantFrom(null, true, false, undefined, NaN, -Infinity, -0, () => 1),
    fc.double(),
    fc.integer(),
    text,
    tie("array"),
    tie("map"),
    tie("withToJSON"),
  ),
  array: fc.array(tie("value"), { maxLength: 5 }),
  map: fc.dictionary(text, tie("value"), { maxKeys: 5 }),
  withToJSON: tie("value").map((inner) => ({ toJSON: () => inner, hidden: "not written" })),
}));

describe("jsonBytes", () => {
  it("equals the UTF-8 size of the standard writer's output", () => {
    fc.assert(
      fc.property(fc.oneof(value, fc.anything({ withBoxedValues: true, withDate: true, withSparseArray: true, withNullPrototype: true })), (v) => {
        expect(jsonBytes(v)).toBe(standardBytes(v));
      }),
      { numRuns: 1000 },
    );
  });

  it("within a limit: exact up to it, and over it past it", () => {
    fc.assert(
      fc.property(value, fc.nat({ max: 200 }), (v, limit) => {
        const exact = jsonBytes(v);
        const within = jsonBytesWithin(v, limit);
        if (exact <= limit) expect(within).toBe(exact);
        else expect(within).toBeGreaterThan(limit);
      }),
      { numRuns: 2000 },
    );
  });

  it.each([
    ["quotes, backslashes and controls", ['"\\\b\t\n\f\r\u0000\u001f']],
    ["pairs and lone surrogates", { "k\ud800": "😀\udc00x\ud83d" }],
    ["nested arrays holding undefined", [[undefined, [undefined]], [], [[]]]],
    ["objects with undefined members", { a: undefined, b: { c: undefined }, d: 1, e: undefined }],
    ["a toJSON given its key", { k: { toJSON: (key: string) => `key ${key}` }, l: [{ toJSON: (key: string) => key }] }],
    ["a date", new Date(0)],
  ])("matches for %s", (_, v) => {
    expect(jsonBytes(v)).toBe(standardBytes(v));
  });

  it("answers 0 for a value with no JSON and refuses a BigInt", () => {
    expect(jsonBytes(undefined)).toBe(0);
    expect(jsonBytes(() => 1)).toBe(0);
    expect(() => jsonBytes({ a: 1n })).toThrow(new TypeError("jsonBytes: a BigInt has no JSON"));
    expect(() => jsonBytes(Object(1n))).toThrow("jsonBytes: a BigInt has no JSON");
  });

  it("sizes a string as the writer writes it", () => {
    expect(jsonStringBytes("")).toBe(2);
    expect(jsonStringBytes("😀")).toBe(6);
    expect(jsonStringBytes("\ud800")).toBe(8);
    expect(jsonStringBytes("a\u0007")).toBe(9);
  });
});
