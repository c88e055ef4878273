import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { type JsonMap, type Patch, applyPatch, emptyPatch, joinPatches, patchBetween, patchKeys } from "./fieldPatch";

const key = fc.constantFrom("a", "b", "c", "d", "__proto__", "constructor");
const value = fc.oneof(fc.integer({ min: 0, max: 3 }), fc.constantFrom("x", null, [1, { q: 2 }], { z: 1, y: [2] }));
const map = fc.option(fc.dictionary(key, value, { maxKeys: 4 }), { nil: undefined });
const patch: fc.Arbitrary<Patch> = fc.record(
  { set: fc.dictionary(key, value, { minKeys: 1, maxKeys: 3 }), clear: fc.uniqueArray(key, { minLength: 1, maxLength: 3 }) },
  { requiredKeys: [] },
);

describe("applyPatch", () => {
  it.each<{ name: string; map: JsonMap | undefined; patch: Patch; want: JsonMap | undefined }>([
    { name: "clearing the only key leaves nothing", map: { a: 1 }, patch: { clear: ["a"] }, want: undefined },
    { name: "sets and clears", map: { a: 1, b: 2 }, patch: { set: { c: 3, a: 9 }, clear: ["b"] }, want: { a: 9, c: 3 } },
    { name: "starts from nothing", map: undefined, patch: { set: { a: 1 } }, want: { a: 1 } },
    { name: "a key set to undefined is not set", map: { a: 1 }, patch: { set: { b: undefined } }, want: { a: 1 } },
    { name: "the empty patch keeps a copy", map: { a: 1 }, patch: {}, want: { a: 1 } },
  ])("$name", ({ map, patch, want }) => {
    expect(applyPatch(map, patch)).toEqual(want);
  });

  it("holds keys in the order of copying the map, deleting the cleared keys, then setting", () => {
    const byDeleting = (m: JsonMap | undefined, p: Patch): [string, unknown][] => {
      const out = new Map<string, unknown>();
      for (const [k, v] of Object.entries(m ?? {})) if (v !== undefined) out.set(k, v);
      for (const k of p.clear ?? []) out.delete(k);
      for (const [k, v] of Object.entries(p.set ?? {})) if (v !== undefined) out.set(k, v);
      return [...out];
    };
    fc.assert(
      fc.property(map, patch, (m, p) => {
        expect(Object.entries(applyPatch(m, p) ?? {})).toEqual(byDeleting(m, p));
      }),
    );
  });

  it("keeps a key named __proto__ a key", () => {
    const got = applyPatch(undefined, JSON.parse('{"set": {"__proto__": {"polluted": true}}}') as Patch) as JsonMap;
    expect(Object.keys(got)).toEqual(["__proto__"]);
    expect(Object.getPrototypeOf(got)).toBe(Object.prototype);
    expect(applyPatch(got, { clear: ["__proto__"] })).toBeUndefined();
  });
});

describe("joinPatches", () => {
  it.each<{ name: string; a: Patch; b: Patch; want: Patch }>([
    { name: "set x then clear x is clear x", a: { set: { x: 1 } }, b: { clear: ["x"] }, want: { clear: ["x"] } },
    { name: "clear x then set x is set x", a: { clear: ["x"] }, b: { set: { x: 2 } }, want: { set: { x: 2 } } },
    { name: "different keys both kept", a: { set: { x: 1 }, clear: ["y"] }, b: { set: { z: 3 } }, want: { set: { x: 1, z: 3 }, clear: ["y"] } },
    { name: "two empty patches", a: {}, b: {}, want: {} },
  ])("$name", ({ a, b, want }) => {
    expect(joinPatches(a, b)).toEqual(want);
  });

  it("does what a then b do, for random maps and patches", () => {
    fc.assert(
      fc.property(map, patch, patch, (m, a, b) => {
        expect(applyPatch(m, joinPatches(a, b))).toEqual(applyPatch(applyPatch(m, a), b));
      }),
    );
  });
});

describe("patchBetween", () => {
  it("sets changed and new keys, clears lost ones, and compares by canonical JSON", () => {
    const before = { same: { a: 1, b: 2 }, changed: 1, lost: "x" };
    const after = { same: { b: 2, a: 1 }, changed: 2, fresh: null };
    expect(patchBetween(before, after)).toEqual({ set: { changed: 2, fresh: null }, clear: ["lost"] });
    expect(patchBetween(before, undefined)).toEqual({ clear: ["same", "changed", "lost"] });
    expect(patchBetween(undefined, undefined)).toEqual({});
  });

  it("turns before into after, for random maps", () => {
    fc.assert(
      fc.property(map, map, (before, after) => {
        const got = applyPatch(before, patchBetween(before, after));
        expect(got).toEqual(after !== undefined && Object.keys(after).length > 0 ? after : undefined);
      }),
    );
  });
});

describe("patchKeys and emptyPatch", () => {
  it.each<[Patch, string[], boolean]>([
    [{}, [], true],
    [{ set: {}, clear: [] }, [], true],
    [{ set: { a: 1, b: 2 }, clear: ["c"] }, ["a", "b", "c"], false],
    [{ clear: ["c"] }, ["c"], false],
  ])("%j has keys %j and is empty: %s", (p, keys, empty) => {
    expect(patchKeys(p)).toEqual(keys);
    expect(emptyPatch(p)).toBe(empty);
  });
});
