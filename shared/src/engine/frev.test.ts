import { describe, expect, it } from "vitest";
import { FREV_FLOOR, FREV_GONE_MAX_BYTES, type Frev, foldRevs, holdsName, revOf } from "./frev";

describe("revOf", () => {
  it.each<{ name: string; frev: Frev | undefined; field: string; want: number }>([
    { name: "no revisions", frev: undefined, field: "title", want: 0 },
    { name: "its own seq", frev: { title: 7, [FREV_FLOOR]: 3 }, field: "title", want: 7 },
    { name: "a name never seen reads the floor", frev: { title: 7, [FREV_FLOOR]: 3 }, field: "body", want: 3 },
    { name: "a name never seen without a floor", frev: { title: 7 }, field: "body", want: 0 },
    { name: "an inherited member is not a name", frev: { [FREV_FLOOR]: 2 }, field: "constructor", want: 2 },
  ])("$name", ({ frev, field, want }) => {
    expect(revOf(frev, field)).toBe(want);
  });
});

describe("holdsName", () => {
  const values = { title: "t", gone: undefined, properties: { due: "2026-01-01", "a.b": 1, empty: undefined }, list: ["x"] };
  it.each([
    ["title", true],
    ["gone", false],
    ["properties", true],
    ["properties.due", true],
    ["properties.a.b", true],
    ["properties.empty", false],
    ["properties.missing", false],
    ["list.0", false],
    ["title.length", false],
    ["properties.constructor", false],
  ])("%s: %s", (name, want) => {
    expect(holdsName(values, name)).toBe(want);
  });
});

describe("foldRevs", () => {
  // Each gone name "properties.kNNNN" at seq s weighs its JSON string (18 bytes) + digits + 2.
  const goneNames = (count: number, seq: (i: number) => number): Frev =>
    Object.fromEntries(Array.from({ length: count }, (_, i) => [`properties.k${String(i).padStart(4, "0")}`, seq(i)]));
  const weight = (frev: Frev): number => Object.keys(frev).reduce((sum, name) => sum + JSON.stringify(name).length + String(frev[name]).length + 2, 0);

  it("answers the same map while gone names weigh at most the limit", () => {
    const frev = { title: 9, ...goneNames(100, (i) => 1000 + i) };
    expect(foldRevs({ title: "t" }, frev)).toBe(frev);
  });

  it("folds the oldest gone names into the floor past the limit", () => {
    const gone = goneNames(1000, (i) => 1000 + i); // 24 bytes each: 24,000 bytes
    const frev: Frev = { title: 5, ...gone, [FREV_FLOOR]: 10 };
    const got = foldRevs({ title: "t" }, frev);
    const kept = Object.keys(got).filter((n) => n.startsWith("properties."));
    const keptWeight = weight(Object.fromEntries(kept.map((n) => [n, got[n] as number])));
    expect(keptWeight).toBeLessThanOrEqual(FREV_GONE_MAX_BYTES);
    expect(keptWeight + 24).toBeGreaterThan(FREV_GONE_MAX_BYTES);
    // The newest stay; the floor is the newest of those that went.
    expect(Math.min(...kept.map((n) => got[n] as number))).toBe(got[FREV_FLOOR] as number + 1);
    expect(got.title).toBe(5);
    for (const n of kept) expect(got[n]).toBe(frev[n]);
  });

  it("breaks ties of seq by name, and never folds names it is told to keep", () => {
    const gone = goneNames(1000, () => 50);
    const frev: Frev = { ...gone, derived: 1 };
    const got = foldRevs({}, frev, (name) => name === "derived");
    expect(got.derived).toBe(1);
    expect(got[FREV_FLOOR]).toBe(50);
    const kept = Object.keys(got).filter((n) => n.startsWith("properties.")).sort();
    expect(kept[0]).toBe("properties.k0000");
    expect(kept).toEqual(Object.keys(gone).slice(0, kept.length));
  });

  it("weighs names written with escapes as their JSON does: short names past the limit still fold", () => {
    // 400 names of 10 units, 6 of them control characters: 42 bytes of JSON each, 48 with the seq.
    const frev: Frev = Object.fromEntries(Array.from({ length: 400 }, (_, i) => ["\u0001".repeat(6) + String(i).padStart(4, "0"), 1000 + i]));
    expect(weight(frev)).toBeGreaterThan(FREV_GONE_MAX_BYTES);
    const got = foldRevs({}, frev);
    expect(got).not.toBe(frev);
    expect(got[FREV_FLOOR]).toBeGreaterThan(1000);
  });

  it("answers the same map when leaving out the names it keeps is enough", () => {
    const frev: Frev = goneNames(900, () => 7); // 21 bytes each: 18,900
    expect(foldRevs({}, frev, (name) => name < "properties.k0200")).toBe(frev);
  });
});
