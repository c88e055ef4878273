// The word-level work on single lines as first written, kept as a plain model for the tests:
// every word made a string and numbered through a Map, every stretch sliced out before it is
// compared. WordTable in words.ts must answer exactly what this answers, call for call.
//
// Test support only; nothing in the product imports it.

import { isBlankCode, trimEndBlanks } from "./lines";
import type { MergeWork } from "./work";

/** A line's words: each word's text as a number shared by the merge, and where it stands. */
interface LineWords {
  readonly text: string;
  /** Per word: its number, its start and its end in the line. */
  readonly ids: Int32Array;
  readonly starts: Int32Array;
  readonly ends: Int32Array;
  /**
   * By word number: the word's index when it stands once in the line, else below zero. Dense
   * for a line that holds much of the merge's words (a long line), a map for the others.
   */
  readonly single: Int32Array | Map<number, number>;
}

/** The index of word number `id` in the line when it stands there once, else below zero. */
function singleIn(line: LineWords, id: number): number {
  const s = line.single;
  if (s instanceof Map) return s.get(id) ?? -1;
  return id < s.length ? s[id]! : -1;
}

/**
 * Anchors, flat: anchor k's word index in line `which` (0 base, 1.. the others) stands at
 * at[k * stride + which]; stride is the number of lines.
 */
interface Anchors {
  readonly count: number;
  readonly stride: number;
  readonly at: Int32Array;
}

/** Pairs and triples whose answers one merge keeps: a bound on its memory, not on its answers. */
const MAX_KEPT = 65_536;

/**
 * The words of a merge's lines, numbered once, with the relations and combinations built on
 * them: a long line is split into words once, not again for every pair and triple it meets,
 * and a pair or triple met again (the repair rounds lay the same runs out again) answers at
 * once. One per merge: it grows with the lines it sees.
 */
export class ModelWordTable {
  private readonly numbers = new Map<string, number>();
  private readonly lines = new Map<number, LineWords>();
  private readonly relations = new Map<string, 0 | 1 | 2>();
  private readonly combined = new Map<string, string | undefined>();

  /** Over lines known by number: `text` answers a line's text; `work` counts the splits. */
  constructor(
    private readonly text: (line: number) => string,
    private readonly work?: MergeWork,
  ) {}

  private wordsOf(lineId: number): LineWords {
    const known = this.lines.get(lineId);
    if (known !== undefined) return known;
    const line = this.text(lineId);
    if (this.work) this.work.splits++;
    const ids: number[] = [];
    const starts: number[] = [];
    const ends: number[] = [];
    const n = line.length;
    let i = 0;
    while (i < n) {
      while (i < n && isBlankCode(line.charCodeAt(i))) i++;
      if (i >= n) break;
      const start = i;
      while (i < n && !isBlankCode(line.charCodeAt(i))) i++;
      const text = line.slice(start, i);
      let id = this.numbers.get(text);
      if (id === undefined) {
        id = this.numbers.size;
        this.numbers.set(text, id);
      }
      ids.push(id);
      starts.push(start);
      ends.push(i);
    }
    let single: Int32Array | Map<number, number>;
    if (4 * ids.length >= this.numbers.size) {
      const dense = new Int32Array(this.numbers.size).fill(-1);
      for (let w = 0; w < ids.length; w++) dense[ids[w]!] = dense[ids[w]!] === -1 ? w : -2;
      single = dense;
    } else {
      const sparse = new Map<number, number>();
      for (let w = 0; w < ids.length; w++) sparse.set(ids[w]!, sparse.has(ids[w]!) ? -2 : w);
      single = sparse;
    }
    const words = { text: line, ids: Int32Array.from(ids), starts: Int32Array.from(starts), ends: Int32Array.from(ends), single };
    this.lines.set(lineId, words);
    return words;
  }

  /** 0 unrelated, 1 related, 2 strongly related: how far a side's line is an edit of a base line. */
  lineOf(base: number, side: number): 0 | 1 | 2 {
    if (base === side || this.text(base) === this.text(side)) return 2;
    const key = `${base},${side}`;
    let answer = this.relations.get(key);
    if (answer === undefined) {
      answer = relation(this.wordsOf(base), this.wordsOf(side));
      if (this.relations.size < MAX_KEPT) this.relations.set(key, answer);
    }
    return answer;
  }

  /** One line holding both sides' edits of a base line, or undefined when they cannot be combined. */
  combineLine(base: number, mine: number, theirs: number): string | undefined {
    const key = `${base},${mine},${theirs}`;
    if (this.combined.has(key)) return this.combined.get(key);
    const answer = combination(this.wordsOf(base), this.wordsOf(mine), this.wordsOf(theirs));
    if (this.combined.size < MAX_KEPT) this.combined.set(key, answer);
    return answer;
  }
}

/** Anchors of the base line against the others, in base order while their places rise. */
function anchorsOf(base: LineWords, others: readonly LineWords[]): Anchors {
  const stride = others.length + 1;
  let at = new Int32Array(stride * 16);
  let count = 0;
  for (let w = 0; w < base.ids.length; w++) {
    const id = base.ids[w]!;
    if (singleIn(base, id) !== w) continue;
    if ((count + 1) * stride > at.length) {
      const grown = new Int32Array(at.length * 2);
      grown.set(at);
      at = grown;
    }
    const row = count * stride;
    at[row] = w;
    let rises = true;
    for (let k = 0; k < others.length && rises; k++) {
      const p = singleIn(others[k]!, id);
      if (p < 0 || (count > 0 && p <= at[row - stride + k + 1]!)) rises = false;
      else at[row + k + 1] = p;
    }
    if (rises) count++;
  }
  return { count, stride, at };
}

/** The stretch of a line (`which`: 0 base, 1.. others) before anchor k (k = anchors.length: the tail). */
function stretch(line: LineWords, anchors: Anchors, which: number, k: number): string {
  const { at, stride } = anchors;
  const from = k === 0 ? 0 : line.ends[at[(k - 1) * stride + which]!]!;
  const to = k === anchors.count ? line.text.length : line.starts[at[k * stride + which]!]!;
  return line.text.slice(from, to);
}

/** Anchor k's word, as the base line holds it. */
function anchorText(base: LineWords, anchors: Anchors, k: number): string {
  const w = anchors.at[k * anchors.stride]!;
  return base.text.slice(base.starts[w]!, base.ends[w]!);
}

/** Characters of the side line kept from the base: anchor words and stretches equal to the base's. */
function keptChars(base: LineWords, side: LineWords, anchors: Anchors, which: number): number {
  let kept = 0;
  for (let k = 0; k < anchors.count; k++) {
    const w = anchors.at[k * anchors.stride]!;
    kept += base.ends[w]! - base.starts[w]!;
  }
  for (let k = 0; k <= anchors.count; k++) {
    const s = stretch(side, anchors, which, k);
    if (s === stretch(base, anchors, 0, k)) kept += s.length;
  }
  return kept;
}

function relation(base: LineWords, side: LineWords): 0 | 1 | 2 {
  const anchors = anchorsOf(base, [side]);
  if (anchors.count < 2) return 0;
  if (side.text.startsWith(trimEndBlanks(base.text))) return 2;
  return 2 * keptChars(base, side, anchors, 1) >= side.text.length ? 2 : 1;
}

function combination(base: LineWords, mine: LineWords, theirs: LineWords): string | undefined {
  const anchors = anchorsOf(base, [mine, theirs]);
  if (anchors.count < 2) return undefined;
  const head = trimEndBlanks(base.text);
  for (const [which, side] of [
    [1, mine],
    [2, theirs],
  ] as const) {
    if (2 * keptChars(base, side, anchors, which) < side.text.length && !side.text.startsWith(head)) return undefined;
  }
  const out: string[] = [];
  for (let k = 0; k <= anchors.count; k++) {
    const b = stretch(base, anchors, 0, k);
    const m = stretch(mine, anchors, 1, k);
    const t = stretch(theirs, anchors, 2, k);
    let piece: string | undefined;
    if (m === b) piece = t;
    else if (t === b || t === m) piece = m;
    else piece = insertedApart(b, m, t);
    if (piece === undefined) return undefined;
    out.push(piece);
    if (k < anchors.count) out.push(anchorText(base, anchors, k));
  }
  return out.join("");
}

/**
 * Both sides inserted text at one point of a stretch they otherwise keep whole: theirs' text,
 * then mine's, when blanks keep the two apart; undefined otherwise.
 */
function insertedApart(base: string, mine: string, theirs: string): string | undefined {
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
