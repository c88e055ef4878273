import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { type JsonMap, type Patch, applyPatch, emptyPatch, joinPatches, ownPatch, patchBetween, patchKeys } from "./fieldPatch";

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

describe("ownPatch", () => {
  // Patches as callers hand them in: keys set to undefined, a key cleared twice or also set, and
  // lists of clears long enough to be told apart through a set.
  const manyKeys = fc.oneof(key, fc.string({ maxLength: 3 }), fc.constantFrom(...Array.from({ length: 40 }, (_, i) => "k" + i)));
  const loosePatch: fc.Arbitrary<Patch> = fc.record(
    { set: fc.dictionary(manyKeys, fc.option(value, { nil: undefined }), { maxKeys: 30, size: "medium" }), clear: fc.array(manyKeys, { maxLength: 60, size: "large" }) },
    { requiredKeys: [] },
  );

  it("is what joining it onto the empty patch gives, keys in the same order, in a copy of its own", () => {
    fc.assert(
      fc.property(loosePatch, (p) => {
        const own = ownPatch(p);
        const joined = joinPatches({}, p);
        expect(own).toStrictEqual(joined);
        expect(Object.keys(own.set ?? {})).toEqual(Object.keys(joined.set ?? {}));
        expect(patchKeys(own)).toEqual(patchKeys(joined));
        if (p.set !== undefined) expect(own.set).not.toBe(p.set);
        if (p.clear !== undefined) expect(own.clear).not.toBe(p.clear);
      }),
      { numRuns: 500 },
    );
  });

  it("keeps a key named __proto__ a key, set or cleared", () => {
    const p = JSON.parse('{"set": {"__proto__": {"polluted": true}, "a": 1}, "clear": ["__proto__", "b", "b", "constructor"]}') as Patch;
    const own = ownPatch(p);
    expect(Object.keys(own.set ?? {})).toEqual(["__proto__", "a"]);
    expect(Object.getPrototypeOf(own.set)).toBe(Object.prototype);
    expect(own.clear).toEqual(["b", "constructor"]);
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
