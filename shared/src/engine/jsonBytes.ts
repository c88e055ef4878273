// The exact UTF-8 size of the JSON the standard writer would produce, without producing it.
// Every engine limit (a row's values, an entry, a request) is weighed this way on each save.
//
// Pure; callable from any thread.

import { utf8Bytes } from "../utf8";

// Units that a JSON string cannot carry as they are: quotes, backslashes, controls, surrogates.
// eslint-disable-next-line no-control-regex -- control characters are exactly what is looked for
const NEEDS_ESCAPE = /["\\\u0000-\u001f\ud800-\udfff]/;

/** The size of one string written as a JSON string, quotes included. */
export function jsonStringBytes(s: string): number {
  if (!NEEDS_ESCAPE.test(s)) return utf8Bytes(s) + 2;
  let bytes = 2;
  const n = s.length;
  for (let i = 0; i < n; i++) {
    const c = s.charCodeAt(i);
    if (c === 0x22 || c === 0x5c || c === 0x08 || c === 0x09 || c === 0x0a || c === 0x0c || c === 0x0d) bytes += 2;
    else if (c < 0x20) bytes += 6;
    else if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < n && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4;
      i++;
    } else if (c >= 0xd800 && c <= 0xdfff) bytes += 6;
    else bytes += 3;
  }
  return bytes;
}

/**
 * Size of a value in its parent, or -1 when it has no JSON (undefined, a function, a symbol).
 * A list's index is turned into its key only for a toJSON that asks for it: lists of hundreds of
 * ids are weighed on every change. Past `limit` a list or map stops counting: the answer is then
 * only known to be over it.
 */
function sizeOf(value: unknown, key: string | number, limit = Infinity): number {
  if (value !== null && typeof value === "object" && typeof (value as { toJSON?: unknown }).toJSON === "function") {
    value = (value as { toJSON: (key: string) => unknown }).toJSON(String(key));
  }
  if (value instanceof BigInt) throw new TypeError("jsonBytes: a BigInt has no JSON");
  if (value instanceof Number) value = Number(value);
  else if (value instanceof String) value = String(value);
  else if (value instanceof Boolean) value = value.valueOf();
  switch (typeof value) {
    case "string":
      return jsonStringBytes(value);
    case "number":
      return Number.isFinite(value) ? String(value).length : 4;
    case "boolean":
      return value ? 4 : 5;
    case "bigint":
      throw new TypeError("jsonBytes: a BigInt has no JSON");
    case "object": {
      if (value === null) return 4;
      if (Array.isArray(value)) {
        let bytes = value.length > 0 ? 1 + value.length : 2;
        for (let i = 0; i < value.length && bytes <= limit; i++) {
          const size = sizeOf(value[i], i, limit - bytes);
          bytes += size < 0 ? 4 : size;
        }
        return bytes;
      }
      const map = value as Record<string, unknown>;
      let bytes = 2;
      let kept = 0;
      for (const k of Object.keys(map)) {
        const size = sizeOf(map[k], k, limit - bytes);
        if (size < 0) continue;
        bytes += jsonStringBytes(k) + 1 + size;
        kept++;
        if (bytes > limit) return bytes;
      }
      return kept > 1 ? bytes + kept - 1 : bytes;
    }
    default:
      return -1;
  }
}

/** The UTF-8 size of the value's JSON; 0 when it has none (undefined, a function). */
export function jsonBytes(value: unknown): number {
  return Math.max(0, sizeOf(value, ""));
}

/** The UTF-8 size of the value's JSON when it is at most `limit`; past it, some size over `limit` (counting stops there). */
export function jsonBytesWithin(value: unknown, limit: number): number {
  return Math.max(0, sizeOf(value, "", limit));
}
