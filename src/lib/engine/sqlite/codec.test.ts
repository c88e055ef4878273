import fc from "fast-check";
import { describe, expect, it } from "vitest";

import { DataCloneError, decode, encode, JSON_EXACT, MAX_DEPTH, RAW, TAGGED, UNDEF } from "./codec";

const roundTrip = (value: unknown): unknown => {
  const { t, d } = encode(value);
  return decode(t, d);
};

const nested = (levels: number): unknown => {
  let value: unknown = 1;
  for (let i = 0; i < levels; i++) value = [value];
  return value;
};

describe("encode", () => {
  type Case = { name: string; value: unknown; t: number; d?: string | null };
  const cases: Case[] = [
    { name: "a plain string is raw", value: "a", t: RAW, d: "a" },
    { name: "a string with NUL is JSON with the NUL escaped", value: "a\u0000b", t: JSON_EXACT, d: '"a\\u0000b"' },
    { name: "a lone surrogate goes through JSON", value: "x\ud800", t: JSON_EXACT, d: '"x\\ud800"' },
    { name: "undefined has no data", value: undefined, t: UNDEF, d: null },
    { name: "0 is exact", value: 0, t: JSON_EXACT, d: "0" },
    { name: "-0 is tagged", value: -0, t: TAGGED, d: '{"$":"n","v":"-0"}' },
    { name: "a $ key gets one more $", value: { $x: 1 }, t: TAGGED, d: '{"$$x":1}' },
    { name: "an object that holds itself names number 0", value: (() => { const o: Record<string, unknown> = {}; o.self = o; return o; })(), t: TAGGED, d: '{"self":{"$":"r","i":0}}' },
    { name: "records stay readable", value: { a: [1, "x", null, true] }, t: JSON_EXACT, d: '{"a":[1,"x",null,true]}' },
  ];
  it.each(cases)("$name", ({ value, t, d }) => {
    const got = encode(value);
    expect(got.t).toBe(t);
    if (d !== undefined) expect(got.d).toBe(d);
  });

  it.each([
    ["a symbol", Symbol("s"), "Symbol(s) could not be cloned."],
    ["a function", function named() {}, "function named could not be cloned."],
    ["a SharedArrayBuffer", new SharedArrayBuffer(4), "SharedArrayBuffer could not be cloned."],
    ["a view of one", new Uint8Array(new SharedArrayBuffer(4)), "a view of a SharedArrayBuffer could not be cloned."],
    ["a WeakMap", new WeakMap(), "[object WeakMap] could not be cloned."],
    ["a Promise", Promise.resolve(1), "[object Promise] could not be cloned."],
    ["a value nested too deep", nested(MAX_DEPTH + 1), `a value nested deeper than ${MAX_DEPTH} could not be cloned.`],
  ])("refuses %s", (_name, value, message) => {
    expect(() => encode({ inside: value })).toThrow(DataCloneError);
    expect(() => encode(value)).toThrow(message);
  });

  it("keeps a value nested exactly as deep as allowed", () => {
    expect(roundTrip(nested(MAX_DEPTH))).toStrictEqual(nested(MAX_DEPTH));
  });

  it("is not fooled by a borrowed toStringTag", () => {
    const fake = { [Symbol.toStringTag]: "Map", size: 3 };
    expect(roundTrip(fake)).toStrictEqual({ size: 3 });
    class Point {
      constructor(public x = 1) {}
    }
    expect(Object.getPrototypeOf(roundTrip(new Point()))).toBe(Object.prototype);
  });
});

describe("decode", () => {
  it("gives views their offset, length and shared buffer", () => {
    const buffer = new ArrayBuffer(8);
    new Uint8Array(buffer).set([0, 1, 2, 3, 4, 5, 6, 7]);
    const [a, b] = roundTrip([new Uint8Array(buffer, 2, 4), new DataView(buffer, 1, 3)]) as [Uint8Array, DataView];
    expect(a).toBeInstanceOf(Uint8Array);
    expect([a.byteOffset, a.length, a.buffer.byteLength, [...a]]).toStrictEqual([2, 4, 8, [2, 3, 4, 5]]);
    expect(b.buffer).toBe(a.buffer);
    expect([b.byteOffset, b.byteLength]).toStrictEqual([1, 3]);
  });

  it("keeps holes and extra keys of arrays", () => {
    const sparse: unknown[] = [1, 2, 3];
    delete sparse[1];
    (sparse as unknown as Record<string, unknown>).x = "extra";
    const got = roundTrip(sparse) as unknown[];
    expect(got.length).toBe(3);
    expect(1 in got).toBe(false);
    expect((got as unknown as Record<string, unknown>).x).toBe("extra");
  });

  it("rebuilds errors with their class, message, stack and cause as hidden own fields", () => {
    const error = new RangeError("out", { cause: { why: 1 } });
    const got = roundTrip(error) as RangeError;
    expect(got).toBeInstanceOf(RangeError);
    expect(got.message).toBe("out");
    expect(got.cause).toStrictEqual({ why: 1 });
    expect(got.stack).toBe(error.stack);
    expect(Object.keys(got)).toStrictEqual([]);
    expect(Object.prototype.toString.call(got)).toBe("[object Error]");
    expect(roundTrip(roundTrip(error))).toStrictEqual(structuredClone(error));
  });

  type Hostile = { name: string; t: number; d: unknown; error?: string };
  const hostile: Hostile[] = [
    { name: "an unknown type", t: 7, d: "1", error: "disk codec: unknown type 7" },
    { name: "no data", t: TAGGED, d: null, error: "disk codec: no data for type 2" },
    { name: "an unknown tag", t: TAGGED, d: '{"$":"Z"}', error: "disk codec: unknown tag Z" },
    { name: "a view naming Function", t: TAGGED, d: '{"$":"V","c":"Function","b":{"$":"AB","v":""},"o":0,"n":0}', error: "disk codec: a view of no known class" },
    { name: "a view over a non-buffer", t: TAGGED, d: '{"$":"V","c":"Uint8Array","b":[1],"o":0,"n":0}', error: "disk codec: a view whose buffer is not a buffer" },
    { name: "a view naming constructor", t: TAGGED, d: '{"$":"V","c":"constructor","b":{"$":"AB","v":""},"o":0,"n":0}', error: "disk codec: a view of no known class" },
    { name: "a reference to nothing", t: TAGGED, d: '{"$":"r","i":4}', error: "disk codec: a reference to nothing" },
    { name: "a bad BigInt", t: TAGGED, d: '{"$":"b","v":"1e3"}', error: "disk codec: a BigInt that is not a number" },
    // Built-ins refuse these; the codec must refuse them first, in its own words.
    { name: "JSON that does not parse", t: TAGGED, d: "{", error: "disk codec: data of type 2 that is not JSON" },
    { name: "exact JSON that does not parse", t: JSON_EXACT, d: '{"a":', error: "disk codec: data of type 0 that is not JSON" },
    { name: "a pattern that does not compile", t: TAGGED, d: '{"$":"R","s":"(","f":""}', error: "disk codec: a regular expression that cannot be made" },
    { name: "unknown pattern flags", t: TAGGED, d: '{"$":"R","s":"a","f":"zz"}', error: "disk codec: a regular expression that cannot be made" },
    { name: "a view past its buffer", t: TAGGED, d: '{"$":"V","c":"Uint8Array","b":{"$":"AB","v":"AAAA"},"o":0,"n":9}', error: "disk codec: a view outside its buffer" },
    { name: "a view at a misaligned offset", t: TAGGED, d: '{"$":"V","c":"Uint32Array","b":{"$":"AB","v":"AAAAAAAA"},"o":1,"n":1}', error: "disk codec: a view outside its buffer" },
    { name: "a view before its buffer", t: TAGGED, d: '{"$":"V","c":"DataView","b":{"$":"AB","v":"AAAA"},"o":-1,"n":1}', error: "disk codec: a view outside its buffer" },
    { name: "a view of 1e300 elements", t: TAGGED, d: '{"$":"V","c":"Float64Array","b":{"$":"AB","v":""},"o":0,"n":1e300}', error: "disk codec: a view outside its buffer" },
    { name: "an array entry named length", t: TAGGED, d: '{"$":"a","n":1,"e":[["length",5]]}', error: "disk codec: an array entry named length" },
  ];
  it.each(hostile)("refuses $name with its own Error", ({ t, d, error }) => {
    let thrown: unknown;
    try {
      decode(t, d);
    } catch (e) {
      thrown = e;
    }
    expect(thrown).toBeInstanceOf(Error);
    expect(Object.getPrototypeOf(thrown)).toBe(Error.prototype);
    expect((thrown as Error).message).toBe(error);
  });

  it("makes __proto__ keys own data, never the prototype", () => {
    const got = decode(TAGGED, '{"__proto__":{"polluted":1},"$$__proto__":2,"e":{"$":"E","n":"__proto__","m":"x"}}') as Record<string, unknown>;
    expect(Object.getPrototypeOf(got)).toBe(Object.prototype);
    expect(Object.getOwnPropertyDescriptor(got, "__proto__")?.value).toStrictEqual({ polluted: 1 });
    expect(got.$__proto__).toBe(2);
    expect(Object.getPrototypeOf(got.e)).toBe(Error.prototype);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });

  it("reads 100,000 levels of stored nesting without recursion", () => {
    const deep = "[".repeat(100_000) + "]".repeat(100_000);
    const got = decode(TAGGED, deep);
    let level = 0;
    for (let at: unknown = got; Array.isArray(at) && at.length > 0; at = at[0]) level++;
    expect(level).toBe(99_999);
    const objects = '{"a":'.repeat(100_000) + '{"$":"u"}' + "}".repeat(100_000);
    expect(() => decode(TAGGED, objects)).not.toThrow();
  });
});

describe("round trip against the structured clone", () => {
  const special = fc.oneof(
    fc.constantFrom(-0, NaN, Infinity, -Infinity, undefined, 0),
    fc.bigInt(),
    fc.date({ noInvalidDate: false }),
    fc.string(),
    fc.uint8Array().map((bytes) => bytes),
    fc.uint8Array({ minLength: 4 }).map((bytes) => new Int16Array(bytes.buffer, 2, 1)),
    // V8's serializer drops an empty message; the codec keeps it (both read back "").
    fc.string({ minLength: 1 }).map((message) => new TypeError(message)),
    fc.array(fc.integer()).map((items) => new Set(items)),
    fc.array(fc.tuple(fc.string(), fc.double())).map((pairs) => new Map(pairs)),
    fc.array(fc.integer(), { minLength: 2 }).map((items) => {
      const sparse = [...items];
      delete sparse[1];
      return sparse;
    }),
  );
  const value = fc.letrec((tie) => ({
    node: fc.oneof({ depthSize: "small" }, special, fc.array(tie("node")), fc.dictionary(fc.string(), tie("node"))),
  })).node;

  it("decodes to what structuredClone makes", () => {
    fc.assert(
      fc.property(value, (v) => {
        expect(roundTrip(v)).toStrictEqual(structuredClone(v));
      }),
      { numRuns: 300 },
    );
  });

  it("keeps shared and cyclic references", () => {
    const shared = { n: 1 };
    const buffer = new ArrayBuffer(4);
    const top: Record<string, unknown> = { a: shared, b: shared, views: [new Uint8Array(buffer), new Uint16Array(buffer)] };
    top.me = top;
    const got = roundTrip(top) as typeof top & { views: [Uint8Array, Uint16Array] };
    expect(got.a).toBe(got.b);
    expect(got.me).toBe(got);
    expect(got.views[0].buffer).toBe(got.views[1].buffer);
    expect(got).toStrictEqual(structuredClone(top));
  });
});
