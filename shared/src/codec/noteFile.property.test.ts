import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { isReservedKey } from "../library/definitionKeys";
import type { PropertyMap } from "../merge/properties";
import { readNoteFile, writeNoteFile } from "./noteFile";
import { copyOwn } from "../engine/own";

// Pieces YAML reads as something else when written carelessly.
const HOSTILE = [": ", " #", "-", "- ", "?", "&", "!", "%", "@", "`", "null", "TRUE", "Yes", "~", "0x1F", "1e5", ".inf", "007", "-3", "1.50", "2026-03-04", "2026-03-04 09:30", "2026-03-04T09:30Z",
  "\u2028", "\u0085", "\uFEFF", "\t", "\\", '"', "'", "[", "]", "{", "}", ",", "|", ">", "*", "#", ":", "...", "---", "\n", "\u0001", "\u007F", "é", "😀", "\uD800", " ", "a", "word"];

const piecewise = (max: number): fc.Arbitrary<string> =>
  fc.array(fc.oneof(fc.constantFrom(...HOSTILE), fc.string({ maxLength: 4 })), { maxLength: max }).map((parts) => parts.join(""));

const key = fc
  .oneof({ weight: 5, arbitrary: piecewise(5) }, { weight: 1, arbitrary: fc.constant("k".repeat(1001)) })
  .map((k) => k.trim())
  .filter((k) => k !== "" && !isReservedKey(k));

const day = fc.date({ min: new Date("1900-01-01"), max: new Date("2200-12-31"), noInvalidDate: true }).map((d) => d.toISOString().slice(0, 10));
const time = fc.tuple(fc.integer({ min: 0, max: 23 }), fc.integer({ min: 0, max: 59 })).map(([h, m]) => String(h).padStart(2, "0") + ":" + String(m).padStart(2, "0"));
const date = fc.oneof(
  fc.tuple(day, fc.option(day)).map(([a, b]) => (b === null ? { start: a } : { start: a < b ? a : b, end: a < b ? b : a })),
  fc
    .tuple(day, time, fc.option(time), fc.option(fc.constantFrom("UTC", "Europe/Paris", "America/New_York", "Asia/Tokyo")))
    .map(([d, t, e, zone]) => {
      const value: { start: string; end?: string; zone?: string } = { start: d + "T" + t };
      if (e !== null) value.end = d + "T" + (e < t ? t : e);
      if (zone !== null) value.zone = zone;
      return value;
    }),
);

const value: fc.Arbitrary<unknown> = fc.oneof(
  fc.constant(null),
  fc.boolean(),
  fc.double({ noNaN: true, noDefaultInfinity: true }).map((n) => (Object.is(n, -0) ? 0 : n)),
  fc.integer(),
  piecewise(6),
  fc.array(piecewise(3), { maxLength: 4 }),
  date,
);

const body = fc.string({ maxLength: 40 }).map((s) => s.split("\r").join("").split("\u0000").join(""));

describe("note files as properties", () => {
  it("a map of free keys and values written and read back is the same map and body", () => {
    fc.assert(
      fc.property(fc.dictionary(key, value, { maxKeys: 8 }), fc.oneof(body, fc.constantFrom("---\na: 1\n---\n", "\uFEFFx", "")), (properties, text) => {
        const map: PropertyMap = copyOwn(properties);
        const back = readNoteFile(writeNoteFile(text, map));
        expect(back).toMatchObject({ kind: "document", body: text, malformed: [] });
        if (back.kind === "document") expect(back.properties).toEqual(map);
      }),
      { numRuns: 400 },
    );
  });

  it("kept entries written and read back stay kept, with the same lines", () => {
    const kept = fc.subarray(["meta:\n  owner: me", "tag: !shout hi", "deep:\n  - [a]", "p-due-ab12: 2026-01-01", "rec__end: x", '"": 1', "title: twice"], { minLength: 1 });
    fc.assert(
      fc.property(kept, fc.dictionary(fc.constantFrom("title", "a", "b", "tags"), value, { maxKeys: 3 }), body, (raws, properties, text) => {
        const file = writeNoteFile(text, properties, null, raws.map((raw) => ({ raw })));
        const back = readNoteFile(file);
        if (back.kind !== "document") throw new Error("refused " + JSON.stringify(back) + " for " + JSON.stringify(file));
        const expected = raws.filter((raw) => raw !== "title: twice" || "title" in properties);
        expect(back.malformed.map((m) => m.raw)).toEqual(expected);
        expect(back.body).toBe(text);
      }),
      { numRuns: 300 },
    );
  });

  it("any text reads as a document or a refusal of its own, never a throw", () => {
    const line = fc.oneof(
      fc.constantFrom("---", "a: &x [1, 2]", "b: *x", "c: *nope", "? [a]", ": v", "- x", "  - y", "k: [", "k: {a: 1", "\u0000", "\t", "!!binary x", "&a", "*a", "'", '"', "%YAML 1.1", "...", "<<: *x"),
      fc.integer({ min: 1, max: 300 }).map((n) => "d: " + "[".repeat(n)),
      fc.string({ maxLength: 12 }),
    );
    fc.assert(
      fc.property(fc.array(line, { maxLength: 14 }), (lines) => {
        const got = readNoteFile("---\n" + lines.join("\n"));
        if (got.kind === "refused") expect(["binary", "too_large", "unparseable_frontmatter", "property_too_large"]).toContain(got.reason);
        else expect(got.kind).toBe("document");
      }),
      { numRuns: 400 },
    );
  });
});
