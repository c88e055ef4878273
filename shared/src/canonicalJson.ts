// One JSON text per value: every comparison of two values the engine makes (a field changed
// or not, a patch's keys, a merge's sides) is a comparison of these texts, so they must not
// depend on member order or on how an absent value was spelled.
//
// Pure; callable from any thread.

function hasNoJson(value: unknown): boolean {
  return value === undefined || typeof value === "function" || typeof value === "symbol";
}

function write(value: unknown, key: string, out: string[]): void {
  if (value !== null && typeof value === "object" && typeof (value as { toJSON?: unknown }).toJSON === "function") {
    value = (value as { toJSON: (key: string) => unknown }).toJSON(key);
  }
  if (value === null || typeof value !== "object") {
    // Numbers, strings, booleans and null as the standard writer writes them; a non-finite
    // number becomes null, a BigInt fails as it does there.
    out.push(hasNoJson(value) ? "null" : (JSON.stringify(value) as string));
    return;
  }
  if (value instanceof Number || value instanceof String || value instanceof Boolean) {
    out.push(JSON.stringify(value));
    return;
  }
  if (Array.isArray(value)) {
    out.push("[");
    for (let i = 0; i < value.length; i++) {
      if (i > 0) out.push(",");
      const item: unknown = value[i];
      if (hasNoJson(item)) out.push("null");
      else write(item, String(i), out);
    }
    out.push("]");
    return;
  }
  const map = value as Record<string, unknown>;
  // The default sort compares UTF-16 code units, which is the order every home agrees on.
  const keys = Object.keys(map).sort();
  out.push("{");
  let first = true;
  for (const k of keys) {
    const item = map[k];
    if (hasNoJson(item)) continue;
    if (!first) out.push(",");
    first = false;
    out.push(JSON.stringify(k), ":");
    write(item, k, out);
  }
  out.push("}");
}

/**
 * JSON with no blanks and every object's keys sorted by code unit; undefined members left out,
 * an undefined array element and an undefined value written null.
 */
export function canonicalJson(value: unknown): string {
  const out: string[] = [];
  write(value, "", out);
  return out.length === 1 ? (out[0] as string) : out.join("");
}

/** Whether two values have the same canonical JSON; undefined counts as null. */
export function equalValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  return canonicalJson(a) === canonicalJson(b);
}
