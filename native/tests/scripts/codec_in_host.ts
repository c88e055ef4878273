// The disk value codec inside the helper host: each value's round trip beside the core
// object's structured clone (V8's serializer), each case recorded as "<name>: same" or what
// differed. Bundled by esbuild into native/tests' helper_codec_test.
import { decode, encode } from "../../../src/lib/engine/sqlite/codec";

interface TestCore {
  structuredClone<T>(value: T): T;
  ops: { op_test_record(line: string): void };
}
const hostCore = (globalThis as unknown as { __tgHelper: { core: TestCore } }).__tgHelper.core;

const text = Object.prototype.toString;

// Deep equality as the structured clone defines it, pairs of objects met before taken as equal.
function same(a: unknown, b: unknown, seen = new Map<object, object>()): boolean {
  if (typeof a !== "object" || a === null || typeof b !== "object" || b === null) return Object.is(a, b);
  if (seen.get(a) === b) return true;
  seen.set(a, b);
  if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b) || text.call(a) !== text.call(b)) return false;
  if (a instanceof Date) return Object.is(a.getTime(), (b as Date).getTime());
  if (a instanceof RegExp) return a.source === (b as RegExp).source && a.flags === (b as RegExp).flags;
  if (a instanceof ArrayBuffer) {
    const x = new Uint8Array(a);
    const y = new Uint8Array(b as ArrayBuffer);
    return x.length === y.length && x.every((v, i) => v === y[i]);
  }
  if (ArrayBuffer.isView(a)) {
    const v = b as ArrayBufferView;
    return a.byteOffset === v.byteOffset && a.byteLength === v.byteLength && same(a.buffer, v.buffer, seen);
  }
  if (a instanceof Map) {
    const x = [...a];
    const y = [...(b as Map<unknown, unknown>)];
    return x.length === y.length && x.every(([k, v], i) => same(k, y[i]?.[0], seen) && same(v, y[i]?.[1], seen));
  }
  if (a instanceof Set) {
    const x = [...a];
    const y = [...(b as Set<unknown>)];
    return x.length === y.length && x.every((v, i) => same(v, y[i], seen));
  }
  if (a instanceof Error) {
    const e = b as Error;
    return a.name === e.name && a.message === e.message && same(a.cause, e.cause, seen);
  }
  const keysA = Object.keys(a);
  const keysB = Object.keys(b);
  if (keysA.join("\u0000") !== keysB.join("\u0000")) return false;
  if (Array.isArray(a) && a.length !== (b as unknown[]).length) return false;
  return keysA.every((k) => same((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k], seen));
}

const buffer = new ArrayBuffer(8);
new Uint8Array(buffer).set([1, 2, 3, 4, 5, 6, 7, 8]);
const cyclic: Record<string, unknown> = { n: 1 };
cyclic.self = cyclic;
const sparse = [1, 2, 3];
delete sparse[1];
const cases: [string, unknown][] = [
  ["numbers", [0, -0, NaN, Infinity, -Infinity, 1.5, 2 ** 53 + 2]],
  ["undefined inside", { a: undefined, b: [undefined] }],
  ["bigints", [0n, -123456789012345678901234567890n]],
  ["dates", [new Date(0), new Date(NaN)]],
  ["regexps", [/a+b/giu, /(?<n>x)/s]],
  ["maps and sets", [new Map<unknown, unknown>([[1, "x"], [{}, new Set([1, "1"])]]), new Set()]],
  ["views sharing a buffer", [new Uint8Array(buffer, 2, 4), new DataView(buffer, 1, 3), new Float64Array(buffer)]],
  ["errors", [new RangeError("r", { cause: 1 }), new TypeError("t"), new Error("plain")]],
  ["boxed", [Object(1), Object("s"), Object(false), Object(2n)]],
  ["a sparse array", sparse],
  ["a cycle", cyclic],
  ["dollar keys", { $: 1, $$x: 2, $y: { $: 3 } }],
  ["strings", ["a\u0000b", "\ud800", "é😀", ""]],
];
for (const [name, value] of cases) {
  const { t, d } = encode(value);
  const back = decode(t, d);
  const clone = hostCore.structuredClone(value);
  hostCore.ops.op_test_record(`${name}: ${same(back, clone) ? "same" : `differs (t ${t}, d ${String(d)})`}`);
}
