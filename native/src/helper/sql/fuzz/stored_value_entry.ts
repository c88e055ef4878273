// The disk value codec's reader, bundled for the stored-value fuzz target: it runs in the same V8
// as the helper host, over values as they come back from a database file. V8's own code carries
// no coverage counters, so the target also learns the shape of each value read (the kinds met in
// it and how deep they go) and counts new shapes as new ground.
import { decode } from "../../../../../src/lib/engine/sqlite/codec";

function shapeOf(value: unknown): string {
  const kinds = new Set<string>();
  let deepest = 0;
  const seen = new Set<unknown>();
  const visit = (v: unknown, depth: number): void => {
    if (depth > deepest) deepest = depth;
    if (typeof v !== "object" || v === null) {
      kinds.add(typeof v);
      return;
    }
    if (seen.has(v) || seen.size > 256) return;
    seen.add(v);
    kinds.add(Object.prototype.toString.call(v));
    if (v instanceof Map) {
      for (const [k, w] of v) {
        visit(k, depth + 1);
        visit(w, depth + 1);
      }
    } else if (v instanceof Set) {
      for (const w of v) visit(w, depth + 1);
    } else if (!ArrayBuffer.isView(v) && !(v instanceof ArrayBuffer)) {
      for (const key of Object.keys(v)) visit((v as Record<string, unknown>)[key], depth + 1);
    }
  };
  visit(value, 0);
  return [...kinds].sort().join(",") + "/" + String(Math.min(deepest, 8));
}

(globalThis as unknown as { tgDecodeShape: (t: number, d: unknown) => string }).tgDecodeShape = (
  t,
  d,
) => shapeOf(decode(t, d));
