// Word-level work on single lines: how closely a side's line follows a base line, and the
// combination of two sides' edits of one line when they touch different words.
//
// A word is a run of non-blank characters; anchors are base words that stand exactly once in
// every line compared, taken in base order while their positions in the other lines rise.
// Everything between two anchors (and before the first, after the last) is a stretch.
//
// Pure; callable from any thread of its home.

import { isBlankCode, trimEndBlanks } from "./lines";

interface Word {
  readonly text: string;
  readonly start: number;
}

function wordsOf(line: string): Word[] {
  const out: Word[] = [];
  let i = 0;
  const n = line.length;
  while (i < n) {
    while (i < n && isBlankCode(line.charCodeAt(i))) i++;
    if (i >= n) break;
    const start = i;
    while (i < n && !isBlankCode(line.charCodeAt(i))) i++;
    out.push({ text: line.slice(start, i), start });
  }
  return out;
}

/** Each word standing exactly once in the line, with its start. */
function singles(words: readonly Word[]): Map<string, number> {
  const seen = new Map<string, number>();
  for (const w of words) seen.set(w.text, seen.has(w.text) ? -1 : w.start);
  for (const [k, v] of seen) if (v < 0) seen.delete(k);
  return seen;
}

/** An anchor: a word's text and its start in the base line and in each other line. */
interface Anchor {
  readonly text: string;
  readonly at: readonly number[];
}

/** Anchors of the base line against the others: the lines' starts, base first. */
function anchorsOf(base: string, others: readonly string[]): Anchor[] {
  const baseWords = wordsOf(base);
  const baseSingles = singles(baseWords);
  const otherSingles = others.map((o) => singles(wordsOf(o)));
  const last = others.map(() => -1);
  const out: Anchor[] = [];
  for (const w of baseWords) {
    if (baseSingles.get(w.text) !== w.start) continue;
    const at = [w.start];
    let rises = true;
    for (let k = 0; k < others.length && rises; k++) {
      const p = otherSingles[k]!.get(w.text);
      if (p === undefined || p <= last[k]!) rises = false;
      else at.push(p);
    }
    if (!rises) continue;
    for (let k = 0; k < others.length; k++) last[k] = at[k + 1]!;
    out.push({ text: w.text, at });
  }
  return out;
}

/** The stretch of line number `which` (0 base, 1.. others) before anchor k (k = anchors.length: the tail). */
function stretch(line: string, anchors: readonly Anchor[], which: number, k: number): string {
  const from = k === 0 ? 0 : anchors[k - 1]!.at[which]! + anchors[k - 1]!.text.length;
  const to = k === anchors.length ? line.length : anchors[k]!.at[which]!;
  return line.slice(from, to);
}

/** Characters of the side line kept from the base: anchor words and stretches equal to the base's. */
function keptChars(base: string, side: string, anchors: readonly Anchor[], which: number): number {
  let kept = 0;
  for (const a of anchors) kept += a.text.length;
  for (let k = 0; k <= anchors.length; k++) {
    const s = stretch(side, anchors, which, k);
    if (s === stretch(base, anchors, 0, k)) kept += s.length;
  }
  return kept;
}

/** 0 unrelated, 1 related, 2 strongly related: how far a side's line is an edit of a base line. */
export function lineOf(base: string, side: string): 0 | 1 | 2 {
  if (base === side) return 2;
  const anchors = anchorsOf(base, [side]);
  if (anchors.length < 2) return 0;
  if (side.startsWith(trimEndBlanks(base))) return 2;
  return 2 * keptChars(base, side, anchors, 1) >= side.length ? 2 : 1;
}

/**
 * Both sides inserted text at one point of a stretch they otherwise keep whole: theirs' text,
 * then mine's, when blanks keep the two apart; undefined otherwise.
 */
export function insertedApart(base: string, mine: string, theirs: string): string | undefined {
  const most = Math.min(base.length, mine.length, theirs.length);
  let p = 0;
  while (p < most && base.charCodeAt(p) === mine.charCodeAt(p) && base.charCodeAt(p) === theirs.charCodeAt(p)) p++;
  let q = 0;
  while (
    q < most - p &&
    base.charCodeAt(base.length - 1 - q) === mine.charCodeAt(mine.length - 1 - q) &&
    base.charCodeAt(base.length - 1 - q) === theirs.charCodeAt(theirs.length - 1 - q)
  ) {
    q++;
  }
  if (p + q !== base.length) return undefined;
  const mineIns = mine.slice(p, mine.length - q);
  const theirsIns = theirs.slice(p, theirs.length - q);
  if (mineIns === "" || theirsIns === "") return undefined;
  const theirsEndsBlank = isBlankCode(theirsIns.charCodeAt(theirsIns.length - 1));
  const mineBeginsBlank = isBlankCode(mineIns.charCodeAt(0));
  const baseBlankAfter = p < base.length && isBlankCode(base.charCodeAt(p));
  const baseBlankBefore = p > 0 && isBlankCode(base.charCodeAt(p - 1));
  if (!(theirsEndsBlank || baseBlankAfter)) return undefined;
  if (!(mineBeginsBlank || baseBlankBefore)) return undefined;
  if (!(theirsEndsBlank || mineBeginsBlank)) return undefined;
  return base.slice(0, p) + theirsIns + mineIns + base.slice(p);
}

/** One line holding both sides' edits of a base line, or undefined when they cannot be combined. */
export function combineLine(base: string, mine: string, theirs: string): string | undefined {
  const anchors = anchorsOf(base, [mine, theirs]);
  if (anchors.length < 2) return undefined;
  const head = trimEndBlanks(base);
  for (const [which, side] of [
    [1, mine],
    [2, theirs],
  ] as const) {
    if (2 * keptChars(base, side, anchors, which) < side.length && !side.startsWith(head)) return undefined;
  }
  let out = "";
  for (let k = 0; k <= anchors.length; k++) {
    const b = stretch(base, anchors, 0, k);
    const m = stretch(mine, anchors, 1, k);
    const t = stretch(theirs, anchors, 2, k);
    let piece: string | undefined;
    if (m === b) piece = t;
    else if (t === b || t === m) piece = m;
    else piece = insertedApart(b, m, t);
    if (piece === undefined) return undefined;
    out += piece;
    if (k < anchors.length) out += anchors[k]!.text;
  }
  return out;
}
