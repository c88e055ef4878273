// Word-level work on single lines: how closely a side's line follows a base line, and the
// combination of two sides' edits of one line when they touch different words.
//
// A word is a run of non-blank characters; anchors are base words that stand exactly once in
// every line compared, taken in base order while their positions in the other lines rise.
// Everything between two anchors (and before the first, after the last) is a stretch.
//
// A note may be one line of megabytes. So words are numbered from their characters where they
// stand, without a string made per word; a long side line takes the words it shares at its
// head and tail with a long line split before (its base, mostly) instead of reading them again;
// and stretches are compared where they stand. None of this changes an answer: the words, their
// places and the anchors are exactly those a plain split finds (words.model.test-support.ts, and the tests
// that hold this file to it). Cutting the shared head and tail off the lines before finding
// anchors would not be: a word standing once in the middle may stand again in the head.
//
// Pure; callable from any thread of its home.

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
 * Lines at least this long are split reusing the words they share, at their head and at their
 * tail, with a long line split before (a side's line that changed a few words of a base line).
 */
const LONG_LINE = 256;
/** Long lines already split that a new long line is compared with. */
const RECENT_LONG = 4;

/** A growing list of 32-bit integers. */
class IntList {
  private items: Int32Array;
  length = 0;

  constructor(capacity: number) {
    this.items = new Int32Array(Math.max(16, capacity));
  }

  private reserve(more: number): void {
    if (this.length + more <= this.items.length) return;
    const grown = new Int32Array(Math.max(this.items.length * 2, this.length + more));
    grown.set(this.items.subarray(0, this.length));
    this.items = grown;
  }

  push(value: number): void {
    if (this.length === this.items.length) this.reserve(1);
    this.items[this.length++] = value;
  }

  /** Appends from[start..end), each plus `shift`. */
  append(from: Int32Array, start: number, end: number, shift: number): void {
    if (end <= start) return;
    this.reserve(end - start);
    if (shift === 0) this.items.set(from.subarray(start, end), this.length);
    else for (let k = start; k < end; k++) this.items[this.length + k - start] = from[k]! + shift;
    this.length += end - start;
  }

  done(): Int32Array {
    return this.items.slice(0, this.length);
  }
}

/**
 * Words numbered by their text without making a string per word: an open-addressed table over
 * a hash of the word's characters, each number remembering where its word first stood. Two
 * words get one number exactly when their characters are equal; the hash only finds them.
 */
class WordNumbers {
  private slots = new Int32Array(1024).fill(-1);
  private hashes = new Int32Array(512);
  /** Per number: the index of the text it first stood in, its start and its end there. */
  private places = new Int32Array(512 * 3);
  private readonly texts: string[] = [];
  size = 0;
  /**
   * Varies the slots from run to run, as the engine's own string hashing does, so that no text
   * written in advance makes every word land on one slot. Numbers are given in the order words
   * are first met, so the seed never changes a number or an answer.
   */
  readonly seed = (Math.random() * 0x1_0000_0000) | 0;

  /** Makes `text` the one new words are looked up in; answers its index. */
  addText(text: string): number {
    this.texts.push(text);
    return this.texts.length - 1;
  }

  /** The number of text[start..end), whose hash is `hash`; text is the text at index `at`. */
  numberOf(at: number, text: string, start: number, end: number, hash: number): number {
    const mask = this.slots.length - 1;
    let slot = hash & mask;
    for (;;) {
      const n = this.slots[slot]!;
      if (n < 0) break;
      if (this.hashes[n] === hash && this.sameWord(n, text, start, end)) return n;
      slot = (slot + 1) & mask;
    }
    const n = this.size++;
    if (n === this.hashes.length) {
      const hashes = new Int32Array(n * 2);
      hashes.set(this.hashes);
      this.hashes = hashes;
      const places = new Int32Array(n * 6);
      places.set(this.places);
      this.places = places;
    }
    this.hashes[n] = hash;
    this.places[3 * n] = at;
    this.places[3 * n + 1] = start;
    this.places[3 * n + 2] = end;
    this.slots[slot] = n;
    if (2 * this.size > this.slots.length) this.rehash();
    return n;
  }

  private sameWord(n: number, text: string, start: number, end: number): boolean {
    const from = this.places[3 * n + 1]!;
    if (this.places[3 * n + 2]! - from !== end - start) return false;
    const other = this.texts[this.places[3 * n]!]!;
    for (let i = 0; i < end - start; i++) if (other.charCodeAt(from + i) !== text.charCodeAt(start + i)) return false;
    return true;
  }

  private rehash(): void {
    const slots = new Int32Array(this.slots.length * 2).fill(-1);
    const mask = slots.length - 1;
    for (let n = 0; n < this.size; n++) {
      let slot = this.hashes[n]! & mask;
      while (slots[slot]! >= 0) slot = (slot + 1) & mask;
      slots[slot] = n;
    }
    this.slots = slots;
  }
}

/** The blanks of isBlankCode (tab to carriage return, and space), one comparison for most characters. */
function isBlank(c: number): boolean {
  return c <= 0x20 && (c === 0x20 || (c >= 0x09 && c <= 0x0d));
}

/** The index of the first of the rising `values` that is above `limit` (values.length when none). */
function firstAbove(values: Int32Array, limit: number): number {
  let lo = 0;
  let hi = values.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (values[mid]! > limit) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

function commonHead(a: string, b: string): number {
  const most = Math.min(a.length, b.length);
  let i = 0;
  while (i + 4096 <= most && a.slice(i, i + 4096) === b.slice(i, i + 4096)) i += 4096;
  while (i < most && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}

function commonTail(a: string, b: string, most: number): number {
  let i = 0;
  while (i + 4096 <= most && a.slice(a.length - i - 4096, a.length - i) === b.slice(b.length - i - 4096, b.length - i)) i += 4096;
  while (i < most && a.charCodeAt(a.length - 1 - i) === b.charCodeAt(b.length - 1 - i)) i++;
  return i;
}

/**
 * The words of a merge's lines, numbered once, with the relations and combinations built on
 * them: a long line is split into words once, not again for every pair and triple it meets,
 * and a pair or triple met again (the repair rounds lay the same runs out again) answers at
 * once. One per merge: it grows with the lines it sees.
 */
export class WordTable {
  private readonly numbers = new WordNumbers();
  private readonly lines = new Map<number, LineWords>();
  private readonly recentLong: LineWords[] = [];
  private readonly relations = new Map<string, 0 | 1 | 2>();
  private readonly combined = new Map<string, string | undefined>();

  /** Over lines known by number: `text` answers a line's text; `work` counts the splits. */
  constructor(
    private readonly text: (line: number) => string,
    private readonly work?: MergeWork,
  ) {}

  /** The long line split before that shares the most characters at its head and tail with `line`. */
  private likeOf(line: string): { words: LineWords; head: number; tail: number } | undefined {
    let best: { words: LineWords; head: number; tail: number } | undefined;
    for (const words of this.recentLong) {
      const head = commonHead(words.text, line);
      const tail = commonTail(words.text, line, Math.min(words.text.length, line.length) - head);
      if (head + tail > (best === undefined ? 0 : best.head + best.tail)) best = { words, head, tail };
    }
    return best;
  }

  private wordsOf(lineId: number): LineWords {
    const known = this.lines.get(lineId);
    if (known !== undefined) return known;
    const line = this.text(lineId);
    if (this.work) this.work.splits++;
    const n = line.length;
    const numbers = this.numbers;
    const at = numbers.addText(line);
    const seed = numbers.seed;

    // Where the words must be found by reading the line; a long line takes the words standing
    // wholly inside what it shares with a line split before, at its head and at its tail.
    let from = 0;
    let to = n;
    const like = n >= LONG_LINE ? this.likeOf(line) : undefined;
    let headWords = 0;
    let tailWords = 0;
    let shift = 0;
    if (like !== undefined) {
      const w = like.words;
      // A word ending before the shared head's end is followed by a shared blank.
      headWords = firstAbove(w.ends, like.head - 1);
      if (headWords > 0) from = w.ends[headWords - 1]!;
      // A word starting after the shared tail's first character follows a shared blank.
      const tailFirst = firstAbove(w.starts, w.text.length - like.tail);
      tailWords = w.ids.length - tailFirst;
      shift = n - w.text.length;
      if (tailWords > 0) to = w.starts[tailFirst]! + shift - 1;
    }
    const capacity = headWords + tailWords + Math.ceil((to - from) / 4);
    const ids = new IntList(capacity);
    const starts = new IntList(capacity);
    const ends = new IntList(capacity);
    if (like !== undefined) {
      ids.append(like.words.ids, 0, headWords, 0);
      starts.append(like.words.starts, 0, headWords, 0);
      ends.append(like.words.ends, 0, headWords, 0);
    }
    let i = from;
    while (i < to) {
      while (i < to && isBlank(line.charCodeAt(i))) i++;
      if (i >= to) break;
      const start = i;
      let hash = seed;
      for (let c = line.charCodeAt(i); i < to && !isBlank(c); c = line.charCodeAt(++i)) {
        hash = Math.imul(hash ^ c, 0x5bd1e995);
        hash ^= hash >>> 15;
      }
      ids.push(numbers.numberOf(at, line, start, i, hash));
      starts.push(start);
      ends.push(i);
    }
    if (like !== undefined && tailWords > 0) {
      const w = like.words;
      const first = w.ids.length - tailWords;
      ids.append(w.ids, first, w.ids.length, 0);
      starts.append(w.starts, first, w.ids.length, shift);
      ends.append(w.ends, first, w.ids.length, shift);
    }

    const wordIds = ids.done();
    let single: Int32Array | Map<number, number>;
    if (4 * wordIds.length >= numbers.size) {
      const dense = new Int32Array(numbers.size).fill(-1);
      for (let w = 0; w < wordIds.length; w++) dense[wordIds[w]!] = dense[wordIds[w]!] === -1 ? w : -2;
      single = dense;
    } else {
      const sparse = new Map<number, number>();
      for (let w = 0; w < wordIds.length; w++) sparse.set(wordIds[w]!, sparse.has(wordIds[w]!) ? -2 : w);
      single = sparse;
    }
    const words = { text: line, ids: wordIds, starts: starts.done(), ends: ends.done(), single };
    this.lines.set(lineId, words);
    if (n >= LONG_LINE) {
      this.recentLong.push(words);
      if (this.recentLong.length > RECENT_LONG) this.recentLong.shift();
    }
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

/** Where the stretch of a line (`which`: 0 base, 1.. others) before anchor k begins (k = anchors.count: the tail). */
function stretchFrom(line: LineWords, anchors: Anchors, which: number, k: number): number {
  return k === 0 ? 0 : line.ends[anchors.at[(k - 1) * anchors.stride + which]!]!;
}

/** Where the stretch of a line before anchor k ends. */
function stretchTo(line: LineWords, anchors: Anchors, which: number, k: number): number {
  return k === anchors.count ? line.text.length : line.starts[anchors.at[k * anchors.stride + which]!]!;
}

/** True when stretch k of line `which` holds the same characters as the base's stretch k. */
function keepsBase(base: LineWords, side: LineWords, anchors: Anchors, which: number, k: number): boolean {
  return sameText(
    base.text,
    stretchFrom(base, anchors, 0, k),
    stretchTo(base, anchors, 0, k),
    side.text,
    stretchFrom(side, anchors, which, k),
    stretchTo(side, anchors, which, k),
  );
}

/** True when a[aFrom..aTo) and b[bFrom..bTo) hold the same characters. */
function sameText(a: string, aFrom: number, aTo: number, b: string, bFrom: number, bTo: number): boolean {
  const length = aTo - aFrom;
  if (bTo - bFrom !== length) return false;
  for (let i = 0; i < length; i++) if (a.charCodeAt(aFrom + i) !== b.charCodeAt(bFrom + i)) return false;
  return true;
}

/** Characters of the side line kept from the base: anchor words and stretches equal to the base's. */
function keptChars(base: LineWords, side: LineWords, anchors: Anchors, which: number): number {
  const { at, stride, count } = anchors;
  let kept = 0;
  let baseFrom = 0;
  let sideFrom = 0;
  for (let k = 0; k <= count; k++) {
    const bw = k < count ? at[k * stride]! : -1;
    const sw = k < count ? at[k * stride + which]! : -1;
    const baseTo = bw < 0 ? base.text.length : base.starts[bw]!;
    const sideTo = sw < 0 ? side.text.length : side.starts[sw]!;
    if (sameText(base.text, baseFrom, baseTo, side.text, sideFrom, sideTo)) kept += sideTo - sideFrom;
    if (bw >= 0) {
      kept += base.ends[bw]! - baseTo;
      baseFrom = base.ends[bw]!;
      sideFrom = side.ends[sw]!;
    }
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
  // Base text written as it stands collects into one slice until something else is written.
  const out: string[] = [];
  let keptFrom = -1;
  let keptTo = -1;
  const flush = (): void => {
    if (keptTo > keptFrom) out.push(base.text.slice(keptFrom, keptTo));
    keptFrom = keptTo = -1;
  };
  const writeBase = (from: number, to: number): void => {
    if (from === keptTo) {
      keptTo = to;
    } else {
      flush();
      keptFrom = from;
      keptTo = to;
    }
  };
  const write = (piece: string): void => {
    flush();
    out.push(piece);
  };
  const slice = (line: LineWords, which: number, k: number): string =>
    line.text.slice(stretchFrom(line, anchors, which, k), stretchTo(line, anchors, which, k));
  for (let k = 0; k <= anchors.count; k++) {
    const mineKept = keepsBase(base, mine, anchors, 1, k);
    const theirsKept = keepsBase(base, theirs, anchors, 2, k);
    if (mineKept && theirsKept) writeBase(stretchFrom(base, anchors, 0, k), stretchTo(base, anchors, 0, k));
    else if (mineKept) write(slice(theirs, 2, k));
    else if (theirsKept) write(slice(mine, 1, k));
    else {
      const m = slice(mine, 1, k);
      const t = slice(theirs, 2, k);
      const piece = t === m ? m : insertedApart(slice(base, 0, k), m, t);
      if (piece === undefined) return undefined;
      write(piece);
    }
    if (k < anchors.count) {
      const w = anchors.at[k * anchors.stride]!;
      writeBase(base.starts[w]!, base.ends[w]!);
    }
  }
  flush();
  return out.join("");
}

/** 0 unrelated, 1 related, 2 strongly related: how far a side's line is an edit of a base line. */
export function lineOf(base: string, side: string): 0 | 1 | 2 {
  const lines = [base, side];
  return new WordTable((k) => lines[k]!).lineOf(0, 1);
}

/** One line holding both sides' edits of a base line, or undefined when they cannot be combined. */
export function combineLine(base: string, mine: string, theirs: string): string | undefined {
  const lines = [base, mine, theirs];
  return new WordTable((k) => lines[k]!).combineLine(0, 1, 2);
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
