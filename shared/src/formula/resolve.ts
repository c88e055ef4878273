// Resolving written property references (and function names) with near names for the unknown.

import type { FormulaSchema, SchemaProperty } from "./schema";

export type Resolution =
  | { status: "ok"; property: SchemaProperty }
  | { status: "ambiguous"; matches: SchemaProperty[] }
  | { status: "unknown"; near: string[] };

const collator = new Intl.Collator();

/** Levenshtein distance, or Infinity as soon as it must exceed `cap`. */
export function distance(a: string, b: string, cap: number): number {
  if (Math.abs(a.length - b.length) > cap) return Infinity;
  let prev = new Array<number>(b.length + 1);
  let cur = new Array<number>(b.length + 1);
  for (let j = 0; j <= b.length; j++) prev[j] = j;
  for (let i = 1; i <= a.length; i++) {
    cur[0] = i;
    let rowMin = i;
    for (let j = 1; j <= b.length; j++) {
      const cost = a.charCodeAt(i - 1) === b.charCodeAt(j - 1) ? 0 : 1;
      const v = Math.min((prev[j] as number) + 1, (cur[j - 1] as number) + 1, (prev[j - 1] as number) + cost);
      cur[j] = v;
      if (v < rowMin) rowMin = v;
    }
    if (rowMin > cap) return Infinity;
    [prev, cur] = [cur, prev];
  }
  return prev[b.length] as number;
}

/** Texts longer than this are compared by containment only: distance costs their product. */
const DISTANCE_MAX_LENGTH = 256;

/** Up to three names near a written text, by distance then locale order. */
export function nearNames(written: string, names: Iterable<string>): string[] {
  const w = written.trim().toLowerCase();
  const cap = Math.max(2, Math.floor(w.length / 2));
  const found: { name: string; d: number }[] = [];
  const seen = new Set<string>();
  for (const name of names) {
    if (seen.has(name)) continue;
    seen.add(name);
    const n = name.toLowerCase();
    const d = w.length > DISTANCE_MAX_LENGTH || n.length > DISTANCE_MAX_LENGTH ? Infinity : distance(w, n, cap);
    const contains = w !== "" && (n.includes(w) || w.includes(n));
    if (d <= cap || contains) found.push({ name, d: d <= cap ? d : Math.abs(n.length - w.length) });
  }
  found.sort((a, b) => a.d - b.d || collator.compare(a.name, b.name));
  return found.slice(0, 3).map((f) => f.name);
}

/** The property a written name or key means in a schema. */
export function resolveProperty(schema: FormulaSchema, written: string): Resolution {
  const w = written.trim();
  const props = schema.properties;
  const exact = props.find((p) => p.key === w);
  if (exact) return { status: "ok", property: exact };
  const lower = w.toLowerCase();
  const byKey = props.find((p) => p.key.toLowerCase() === lower);
  if (byKey) return { status: "ok", property: byKey };
  const byName = props.filter((p) => p.name.trim().toLowerCase() === lower);
  if (byName.length === 1) return { status: "ok", property: byName[0] as SchemaProperty };
  if (byName.length > 1) return { status: "ambiguous", matches: byName };
  return { status: "unknown", near: nearNames(w, props.map((p) => p.name)) };
}
