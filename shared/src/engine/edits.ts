// A text field's change travels as splices over the words it replaced, and every text lands
// well-formed (a lone surrogate becomes U+FFFD) so that one string has one hash everywhere.
// diffEdits must give the same splices on every device and at the service: the press makes
// them and the door checks them against the same bounded line diff.
//
// Pure and synchronous; callable from any thread of its home.

import { diffHunks } from "../merge/diffHunks";
import { putOwn } from "./own";

/** [start, remove, insert]: start in UTF-16 code units into the base, remove the exact base text there. */
export type Splice = [start: number, remove: string, insert: string];

/** Changes whose differing middles sum to at most this many units travel as one splice. */
export const WHOLE_SPLICE_MAX = 512;

const LONE_SURROGATE = /[\ud800-\udfff]/u;
const LONE_SURROGATES = /[\ud800-\udfff]/gu;

const SHORT_TEXT = 64;

/** The text with every lone surrogate replaced by U+FFFD; the same string when it holds none. */
export function wellFormedText(s: string): string {
  // Short texts (ids, names, most values) are looked over unit by unit: a call of the regular
  // expression costs more than the look. One with any surrogate goes on to the expression.
  const n = s.length;
  if (n <= SHORT_TEXT) {
    let i = 0;
    while (i < n && (s.charCodeAt(i) & 0xf800) !== 0xd800) i++;
    if (i === n) return s;
  }
  // In full-Unicode mode a pair is one code point, so the class matches only lone units.
  return LONE_SURROGATE.test(s) ? s.replace(LONE_SURROGATES, "\ufffd") : s;
}

/**
 * wellFormedText applied to every string of a JSON-like value, map keys included. Answers the
 * very same value when nothing needed repair, so callers can test identity to learn whether
 * a copy was made.
 */
export function wellFormedValue<T>(value: T): T {
  return repair(value) as T;
}

function repair(value: unknown): unknown {
  if (typeof value === "string") return wellFormedText(value);
  if (typeof value !== "object" || value === null) return value;
  if (Array.isArray(value)) {
    let out: unknown[] | undefined;
    for (let i = 0; i < value.length; i++) {
      const item: unknown = value[i];
      // Lists of ids are the common long lists: their strings are looked at here, without a call each.
      const fixed = typeof item === "string" ? wellFormedText(item) : repair(item);
      if (fixed !== item && out === undefined) out = value.slice(0, i);
      if (out !== undefined) out.push(fixed);
    }
    return out ?? value;
  }
  const proto: unknown = Object.getPrototypeOf(value);
  // Typed arrays and class instances are not JSON maps: leave them as they are.
  if (proto !== Object.prototype && proto !== null) return value;
  const source = value as Record<string, unknown>;
  const keys = Object.keys(source);
  // Nearly every map is well formed: a copy is begun only at the first member that needs repair.
  let out: Record<string, unknown> | undefined;
  for (let i = 0; i < keys.length; i++) {
    const key = keys[i] as string;
    const item = source[key];
    const fixedKey = wellFormedText(key);
    const fixed = repair(item);
    if (out === undefined && (fixedKey !== key || fixed !== item)) {
      out = proto === null ? Object.create(null) : {};
      // Defined, not assigned: a key "__proto__" must stay a member, not a prototype.
      for (let j = 0; j < i; j++) putOwn(out as Record<string, unknown>, keys[j] as string, source[keys[j] as string]);
    }
    if (out !== undefined) putOwn(out, fixedKey, fixed);
  }
  return out ?? value;
}

const isHigh = (c: number): boolean => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number): boolean => c >= 0xdc00 && c <= 0xdfff;

function mismatch(start: number): Error {
  return new Error(`engine: an edit at ${start} does not match its base`);
}

/** Applies splices to a base text; fails when a splice overlaps the one before or does not match the base. */
export function applyEdits(base: string, edits: readonly (readonly [number, string, string])[]): string {
  if (edits.length === 0) return base;
  const parts: string[] = [];
  let pos = 0;
  for (const [start, remove, insert] of edits) {
    // Splices come off the wire: startsWith would read "" past the end as a match and turn
    // anything that is not a string into one, so both are checked first.
    if (typeof remove !== "string" || typeof insert !== "string") throw mismatch(start);
    if (!Number.isInteger(start) || start < pos || start > base.length || !base.startsWith(remove, start)) {
      throw mismatch(start);
    }
    parts.push(base.slice(pos, start), insert);
    pos = start + remove.length;
  }
  parts.push(base.slice(pos));
  return parts.join("");
}

/** Units for the line diff: each run of characters without "\n", and each "\n" on its own. */
export function splitLines(text: string): string[] {
  const units: string[] = [];
  let from = 0;
  for (let nl = text.indexOf("\n"); nl >= 0; nl = text.indexOf("\n", from)) {
    if (nl > from) units.push(text.slice(from, nl));
    units.push("\n");
    from = nl + 1;
  }
  if (from < text.length) units.push(text.slice(from));
  return units;
}

// Comparing a block at a time is several times faster than a unit loop on long texts.
const BLOCK = 1024;

/** Length of the common prefix of a[aFrom..) and b[bFrom..), at most `max` units. */
function prefixLength(a: string, aFrom: number, b: string, bFrom: number, max: number): number {
  let n = 0;
  while (n + BLOCK <= max && a.substring(aFrom + n, aFrom + n + BLOCK) === b.substring(bFrom + n, bFrom + n + BLOCK)) n += BLOCK;
  while (n < max && a.charCodeAt(aFrom + n) === b.charCodeAt(bFrom + n)) n++;
  return n;
}

/** Length of the common suffix of a[..aEnd) and b[..bEnd), at most `max` units. */
function suffixLength(a: string, aEnd: number, b: string, bEnd: number, max: number): number {
  let n = 0;
  while (n + BLOCK <= max && a.substring(aEnd - n - BLOCK, aEnd - n) === b.substring(bEnd - n - BLOCK, bEnd - n)) n += BLOCK;
  while (n < max && a.charCodeAt(aEnd - n - 1) === b.charCodeAt(bEnd - n - 1)) n++;
  return n;
}

/**
 * The common prefix and suffix of a[aFrom..aEnd) and b[bFrom..bEnd), neither cutting a
 * surrogate pair: a prefix never ends on a high surrogate, a suffix never begins on a low one.
 */
function commonEnds(a: string, aFrom: number, aEnd: number, b: string, bFrom: number, bEnd: number): [number, number] {
  const shorter = Math.min(aEnd - aFrom, bEnd - bFrom);
  let p = prefixLength(a, aFrom, b, bFrom, shorter);
  if (p > 0 && isHigh(a.charCodeAt(aFrom + p - 1))) p--;
  let s = suffixLength(a, aEnd, b, bEnd, shorter - p);
  if (s > 0 && isLow(a.charCodeAt(aEnd - s))) s--;
  return [p, s];
}

/** Splices turning a into b: one splice for a small change, else one per line-diff hunk. */
export function diffEdits(a: string, b: string): Splice[] {
  if (a === b) return [];
  const [p, s] = commonEnds(a, 0, a.length, b, 0, b.length);
  const am = a.slice(p, a.length - s);
  const bm = b.slice(p, b.length - s);
  const whole: Splice[] = [[p, am, bm]];
  if (am.length + bm.length <= WHOLE_SPLICE_MAX || am.length === 0 || bm.length === 0) return whole;

  const ua = splitLines(am);
  const ub = splitLines(bm);
  const offsets = (units: readonly string[]): number[] => {
    const out = [0];
    let at = 0;
    for (const u of units) out.push((at += u.length));
    return out;
  };
  const oa = offsets(ua);
  const ob = offsets(ub);
  const out: Splice[] = [];
  for (const h of diffHunks(ua, ub)) {
    const as = oa[h.aStart] as number;
    const ae = oa[h.aEnd] as number;
    const bs = ob[h.bStart] as number;
    const be = ob[h.bEnd] as number;
    const [hp, hs] = commonEnds(am, as, ae, bm, bs, be);
    const remove = am.slice(as + hp, ae - hs);
    const insert = bm.slice(bs + hp, be - hs);
    if (remove !== "" || insert !== "") out.push([p + as + hp, remove, insert]);
  }
  // The splices must rebuild b exactly; should they ever not, one whole splice is still right.
  try {
    if (applyEdits(a, out) === b) return out;
  } catch {
    // Fall through to the whole splice.
  }
  return whole;
}

/**
 * Splices read against a base that holds U+FFFD where the sender's copy still held a lone
 * surrogate: such a `remove` is replaced by the base's text. The same list when none needs it.
 */
export function editsOver(base: string, edits: readonly Splice[]): readonly Splice[] {
  let out: Splice[] | undefined;
  for (let i = 0; i < edits.length; i++) {
    const edit = edits[i] as Splice;
    const [start, remove, insert] = edit;
    const there = base.slice(start, start + remove.length);
    if (there !== remove && there.length === remove.length && onlyRepairsDiffer(there, remove)) {
      out ??= edits.slice(0, i);
      out.push([start, there, insert]);
    } else if (out !== undefined) {
      out.push(edit);
    }
  }
  return out ?? edits;
}

function onlyRepairsDiffer(base: string, remove: string): boolean {
  for (let i = 0; i < base.length; i++) {
    const c = base.charCodeAt(i);
    const r = remove.charCodeAt(i);
    if (c !== r && !(c === 0xfffd && (isHigh(r) || isLow(r)))) return false;
  }
  return true;
}

/** Whether any splice's remove or insert begins with a low surrogate or ends with a high one. */
export function cutsPair(edits: readonly (readonly [number, string, string])[]): boolean {
  const cut = (t: string): boolean => t.length > 0 && (isLow(t.charCodeAt(0)) || isHigh(t.charCodeAt(t.length - 1)));
  return edits.some(([, remove, insert]) => cut(remove) || cut(insert));
}
