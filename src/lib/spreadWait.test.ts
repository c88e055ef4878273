import fc from "fast-check";
import { describe, expect, test } from "vitest";
import { spreadWait } from "./spreadWait";

describe("spreadWait", () => {
  test("lies in [ms/2, ms] and is 0 below 0", () => {
    fc.assert(
      fc.property(fc.double({ min: -1e9, max: 1e9, noNaN: true }), fc.double({ min: 0, max: 1, maxExcluded: true, noNaN: true }), (ms, r) => {
        const w = spreadWait(ms, () => r);
        if (ms <= 0) return w === 0;
        return w >= ms / 2 && w <= ms;
      }),
    );
  });

  test("a spread wait of 1,000 ms lies between 500 and 1,000 ms, rounded up", () => {
    expect(spreadWait(1_000, () => 0)).toBe(500);
    expect(spreadWait(1_000, () => 0.9999)).toBe(1_000);
    expect(spreadWait(1_000, () => 0.3331)).toBe(667);
    for (let i = 0; i < 200; i++) {
      const w = spreadWait(1_000);
      expect(w).toBeGreaterThanOrEqual(500);
      expect(w).toBeLessThanOrEqual(1_000);
      expect(Number.isInteger(w)).toBe(true);
    }
  });

  test("a broken random source gives the shortest wait, not a wrong one", () => {
    expect(spreadWait(1_000, () => Number.NaN)).toBe(500);
    expect(spreadWait(1_000, () => 7)).toBe(500);
    expect(spreadWait(Number.NaN)).toBe(0);
  });
});
