import fc from "fast-check";
import { describe, expect, it } from "vitest";
import {
  derivedKeys,
  deriveOf,
  DERIVE_REMEMBER_FROM,
  idsParam,
  isRowId,
  lastSeq,
  Refusal,
  RequestError,
  stampsOf,
  valuesBytes,
  valuesCapOf,
  valuesClearlyFit,
  valuesTouched,
  type Kind,
  type Mutation,
  type Row,
  type Touch,
} from "./model";

const row = (over: Partial<Row>): Row => ({ kind: "note", id: "a", values: {}, mrev: 0, texts: {}, ...over });

describe("row ids and revisions", () => {
  it.each([
    { name: "256 ASCII bytes", id: "a".repeat(256), want: true },
    { name: "257 ASCII bytes", id: "a".repeat(257), want: false },
    { name: "85 three-byte letters and a byte (256)", id: "漢".repeat(85) + "a", want: true },
    { name: "85 three-byte letters and two bytes (257)", id: "漢".repeat(85) + "ab", want: false },
    { name: "64 four-byte pairs (256)", id: "😀".repeat(64), want: true },
    { name: "a number", id: 7, want: false },
    { name: "the empty text", id: "", want: true },
    { name: "a NUL", id: "x\0body", want: false },
    { name: "a tab", id: "\t", want: false },
    { name: "DEL", id: "a\u007f", want: false },
    { name: "U+0080 and U+2028", id: "a\u0080\u2028", want: true },
  ])("isRowId: $name", ({ id, want }) => {
    expect(isRowId(id)).toBe(want);
  });

  it("lastSeq is the text's rev when the body changed after the values", () => {
    expect(lastSeq(row({ mrev: 4, texts: { body: { rev: 9, hash: "h" } } }))).toBe(9);
    expect(lastSeq(row({ mrev: 4, texts: { body: { rev: 2, hash: "h" } } }))).toBe(4);
  });
});

describe("stamps and touches", () => {
  const m = (over: Partial<Mutation>): Mutation => ({ id: "d.1", name: "x", args: {}, ...over });
  it.each([
    { name: "none", mutation: m({}), want: undefined },
    { name: "sealed false and group null give nothing", mutation: m({ sealed: false, group: null }), want: undefined },
    { name: "every stamp", mutation: m({ sessionStart: 1, made: 2, sealed: true, group: "g", cause: { k: 1 } }), want: { sessionStart: 1, made: 2, sealed: true, group: "g", cause: { k: 1 } } },
    { name: "a made that is not a number", mutation: m({ made: "soon" as unknown as number, cause: 0 }), want: { cause: 0 } },
  ])("stampsOf: $name", ({ mutation, want }) => {
    expect(stampsOf(mutation)).toEqual(want);
  });

  it.each<[string, Partial<Touch>, boolean]>([
    ["created", { created: true }, true],
    ["a set field", { set: { a: 1 } }, true],
    ["an unset field", { unset: ["a"] }, true],
    ["a patched map", { patch: { p: { set: { k: 1 } } } }, true],
    ["text only", { text: {} }, false],
    ["empty set and unset", { set: {}, unset: [] }, false],
  ])("valuesTouched: %s", (_, over, want) => {
    expect(valuesTouched({ kind: "k", id: "i", mrevBefore: 1, ...over })).toBe(want);
  });
});

describe("weights and caps", () => {
  it("weighs many small numbers by storage weight and long strings by JSON size", () => {
    const numbers = { n: Array.from({ length: 1000 }, () => 1) };
    // JSON 2,007 + 2 for the empty frev; storage 3 + 1 + 1 + (3 + 1,000 × 3) = 3,008 + 3 for the empty frev.
    expect(valuesBytes({ values: numbers })).toBe(3008 + 3);
    const long = { s: "x".repeat(1000) };
    expect(valuesBytes({ values: long })).toBe(JSON.stringify(long).length + 2);
  });

  it("counts frev with the values and skips the exact weighing for clearly small rows", () => {
    const values = { a: "x" };
    const frev = { a: 12 };
    expect(valuesBytes({ values, frev })).toBe(JSON.stringify(values).length + JSON.stringify(frev).length);
    expect(valuesClearlyFit({ values, frev }, 100)).toBe(true);
    expect(valuesClearlyFit({ values: { a: "x".repeat(100) } }, 100)).toBe(false);
  });

  it("says a row clearly fits only when it fits, with revisions of many names written with escapes", () => {
    const name = fc.string({ unit: fc.constantFrom("a", "\"", "\\", "\u0001", "\ud800", "é", "😀"), minLength: 1, maxLength: 30 });
    fc.assert(
      fc.property(fc.dictionary(name, fc.oneof(fc.nat(), fc.constant(Number.MAX_SAFE_INTEGER), fc.constant(-1.5e-300)), { maxKeys: 40 }), fc.nat({ max: 6_000 }), (frev, cap) => {
        const values = { a: "x" };
        if (valuesClearlyFit({ values, frev }, cap)) expect(valuesBytes({ values, frev })).toBeLessThanOrEqual(cap);
      }),
    );
  });

  it("takes the kind's cap only when it is below the engine's", () => {
    expect(valuesCapOf({ valuesMaxBytes: 1000 })).toBe(1000);
    expect(valuesCapOf({ valuesMaxBytes: 10_000_000 })).toBe(384_000);
    expect(valuesCapOf(undefined)).toBe(384_000);
  });

  it("encodes ids for a whole-row read", () => {
    expect(idsParam(["a b", "c,d", "é"])).toBe("a%20b,c%2Cd,%C3%A9");
  });
});

describe("derivation", () => {
  let calls = 0;
  const kind: Kind = {
    text: ["body"],
    derive: (texts) => {
      calls++;
      return { title: (texts.body ?? "").split("\n")[0], size: (texts.body ?? "").length };
    },
  };

  it("works the derived keys out once from empty texts", () => {
    expect(derivedKeys(kind)).toEqual(["title", "size"]);
    expect(derivedKeys({})).toEqual([]);
  });

  it("remembers long words by value, answers copies, and derives short ones every time", () => {
    const long = "Title\n" + "x".repeat(DERIVE_REMEMBER_FROM);
    calls = 0;
    const a = deriveOf(kind, { body: long });
    a.title = "changed";
    const b = deriveOf(kind, { body: long.slice(0) });
    expect(b.title).toBe("Title");
    expect(calls).toBe(1);
    deriveOf(kind, { body: "short" });
    deriveOf(kind, { body: "short" });
    expect(calls).toBe(3);
  });
});

describe("failure types", () => {
  it("a request error's message is its status and code; a refusal's is its word", () => {
    const e = new RequestError(409, "needs_base", { kind: "note" });
    expect(e.message).toBe("409 needs_base");
    expect([e.status, e.code, e.detail]).toEqual([409, "needs_base", { kind: "note" }]);
    const r = new Refusal("no_row");
    expect([r.message, r.reason]).toEqual(["no_row", "no_row"]);
  });
});
