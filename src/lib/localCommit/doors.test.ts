import { describe, expect, test } from "vitest";
import { cutParts, fits, memberWireSize } from "./doors";
import { Sittings, SITTING_LONGEST_MS } from "./sittings";
import { inferPropertyType } from "./propertyTypes";

const MIN = 60_000;

describe("door groups", () => {
  test.each([
    { name: "90 members fit", sizes: Array.from({ length: 90 }, () => ({ weight: 1, wire: 10 })), fit: true },
    { name: "91 members do not", sizes: Array.from({ length: 91 }, () => ({ weight: 1, wire: 10 })), fit: false },
    { name: "weights summing to 300,000 fit", sizes: [{ weight: 150_000, wire: 10 }, { weight: 150_000, wire: 10 }], fit: true },
    { name: "weights summing to 300,001 do not", sizes: [{ weight: 150_000, wire: 10 }, { weight: 150_001, wire: 10 }], fit: false },
    { name: "one member fits whatever its weight", sizes: [{ weight: 10_000_000, wire: 100_000_000 }], fit: true },
    { name: "a wire of 64,000,000 bytes fits", sizes: [{ weight: 0, wire: 31_999_998 }, { weight: 0, wire: 31_999_998 }], fit: true },
    { name: "a byte more does not", sizes: [{ weight: 0, wire: 31_999_998 }, { weight: 0, wire: 31_999_999 }], fit: false },
  ])("$name", ({ sizes, fit }) => {
    expect(fits(sizes)).toBe(fit);
  });

  test("parts are cut in order, a new part starting with the member that would break the fit", () => {
    const members = [100_000, 100_000, 100_001, 50_000, 250_000, 1].map((weight) => ({ weight, wire: 10 }));
    expect(cutParts(members)).toEqual(["part0", "part0", "part1", "part1", "part2", "part2"]);
    expect(cutParts(Array.from({ length: 181 }, () => ({ weight: 1, wire: 1 })))).toEqual([...Array(90).fill("part0"), ...Array(90).fill("part1"), "part2"]);
  });

  test("a save's wire size counts its words once and the words before twice", () => {
    const plain = memberWireSize({ name: "note.rename", args: { id: "n", title: "t" } });
    expect(plain).toBe(JSON.stringify({ id: "n", title: "t" }).length + 388_096);
    const save = memberWireSize({ name: "note.edit", args: { id: "n", content: "abc" } }, "xy");
    expect(save).toBe(JSON.stringify({ id: "n", content: "abc" }).length + 5 + 2 * 4 + 388_096);
  });
});

describe("sittings", () => {
  function clocks(): { wall: number; steady: number; c: { wall: () => number; steady: () => number } } {
    const t = { wall: 1_800_000_000_000, steady: 0, c: { wall: () => t.wall, steady: () => t.steady } };
    return t;
  }
  const pass = (t: { wall: number; steady: number }, ms: number): void => {
    t.wall += ms;
    t.steady += ms;
  };

  test("two saves 4 minutes apart share a sitting; 6 minutes after the last a later one starts", () => {
    const t = clocks();
    const s = new Sittings(t.c);
    const first = s.touch("E", "S");
    pass(t, 4 * MIN);
    expect(s.touch("E", "S")).toEqual(first);
    pass(t, 6 * MIN);
    const next = s.touch("E", "S");
    expect(next.start).toBeGreaterThan(first.start);
    expect(next.id).toBe("E:" + next.start);
  });

  test("saves each minute for 61 minutes split once the sitting is an hour old", () => {
    const t = clocks();
    const s = new Sittings(t.c);
    const starts = new Set<number>();
    for (let m = 0; m <= 61; m++) {
      starts.add(s.touch("E", "S").start);
      pass(t, MIN);
    }
    expect([...starts]).toEqual([1_800_000_000_000, 1_800_000_000_000 + SITTING_LONGEST_MS]);
  });

  test("a wall clock set back an hour joins no sitting, and the new one still starts later", () => {
    const t = clocks();
    const s = new Sittings(t.c);
    const first = s.touch("E", "S");
    t.wall -= 60 * MIN;
    t.steady += MIN;
    const next = s.touch("E", "S");
    expect(next.id).not.toBe(first.id);
    expect(next.start).toBe(first.start + 1);
  });

  test("the steady clock says more when the wall clock stood still", () => {
    const t = clocks();
    const s = new Sittings(t.c);
    const first = s.touch("E", "S");
    t.steady += 6 * MIN;
    expect(s.touch("E", "S").id).not.toBe(first.id);
  });
});

test.each([
  [{ start: "2026-01-02" }, "date"],
  [true, "checkbox"],
  [" false ", "checkbox"],
  [3.5, "number"],
  [["a", "b"], "multiselect"],
  ["https://example.org/x", "url"],
  ["http:// no", "text"],
  ["ann@example.org", "email"],
  ["ann@example", "text"],
  ["plain words", "text"],
  [null, "text"],
])("the value %j reads as %s", (value, type) => {
  expect(inferPropertyType(value)).toBe(type);
});
