import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { canonicalJson, equalValue } from "./canonicalJson";

describe("canonicalJson", () => {
  it.each([
    { name: "sorted keys, undefined member left out, undefined element null", value: { b: 1, a: [undefined, 2], c: undefined }, want: '{"a":[null,2],"b":1}' },
    { name: "undefined at the top", value: undefined, want: "null" },
    { name: "non-finite numbers", value: [NaN, Infinity, -0, 1e21], want: "[null,null,0,1e+21]" },
    // Code-unit order: digits before capitals, a surrogate unit before U+FFFF, integer-like keys as text.
    { name: "code-unit key order", value: { "é": 1, z: 2, B: 3, "9": 4, "10": 5, "\uffff": 6, "😀": 7 }, want: '{"10":5,"9":4,"B":3,"z":2,"é":1,"😀":7,"\uffff":6}' },
    { name: "nested maps sorted too", value: { y: { d: [{ f: 1, e: 2 }], c: null } }, want: '{"y":{"c":null,"d":[{"e":2,"f":1}]}}' },
    { name: "functions as undefined", value: { f: () => 1, a: [() => 1] }, want: '{"a":[null]}' },
    { name: "toJSON answers", value: { when: new Date(Date.UTC(2026, 0, 2)) }, want: '{"when":"2026-01-02T00:00:00.000Z"}' },
    { name: "escapes as the standard writer", value: ['q"\\\n\u0001\ud800'], want: '["q\\"\\\\\\n\\u0001\\ud800"]' },
  ])("$name", ({ value, want }) => {
    expect(canonicalJson(value)).toBe(want);
  });

  it("writes what the standard writer writes, up to member order", () => {
    fc.assert(
      fc.property(fc.jsonValue(), (value) => {
        expect(JSON.parse(canonicalJson(value))).toEqual(JSON.parse(JSON.stringify(value)));
        expect(canonicalJson(JSON.parse(canonicalJson(value)))).toBe(canonicalJson(value));
      }),
    );
  });
});

describe("equalValue", () => {
  it.each([
    { name: "undefined and null", a: undefined, b: null, want: true },
    { name: "the same members in another order", a: { a: 1, b: [1, { x: 1, y: 2 }] }, b: { b: [1, { y: 2, x: 1 }], a: 1 }, want: true },
    { name: "an undefined member and a missing one", a: { a: 1, b: undefined }, b: { a: 1 }, want: true },
    { name: "a null member and a missing one", a: { a: 1, b: null }, b: { a: 1 }, want: false },
    { name: "arrays in another order", a: [1, 2], b: [2, 1], want: false },
    { name: "a number and its text", a: 1, b: "1", want: false },
  ])("$name: $want", ({ a, b, want }) => {
    expect(equalValue(a, b)).toBe(want);
  });
});
