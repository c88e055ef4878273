import { describe, expect, it } from "vitest";
import { ARGS_DEPTH_MAX, deeperThan } from "./jsonDepth";

const nest = (levels: number, wrap: (inner: unknown) => unknown): unknown => {
  let v: unknown = wrap(1);
  for (let i = 1; i < levels; i++) v = wrap(v);
  return v;
};

describe("deeperThan", () => {
  it.each([
    { name: "arrays 64 deep within 64", value: nest(64, (v) => [v]), want: false },
    { name: "arrays 65 deep past 64", value: nest(65, (v) => [v]), want: true },
    { name: "maps 65 deep past 64", value: nest(65, (v) => ({ k: v })), want: true },
    { name: "a scalar", value: "text", want: false },
    { name: "a deep branch beside shallow ones", value: [1, { a: [] }, nest(64, (v) => [v])], want: true },
  ])("$name", ({ value, want }) => {
    expect(deeperThan(value, ARGS_DEPTH_MAX)).toBe(want);
  });

  it("walks a hostile nesting without recursion", () => {
    const hostile = nest(50_000, (v) => [v]);
    expect(deeperThan(hostile, 50_000)).toBe(false);
    expect(deeperThan(hostile, 49_999)).toBe(true);
  });
});
