// The smallest edit that turns the text an editor shows into a newer version of it, so that a
// version arriving from elsewhere changes only the words that changed and the caret and
// selection stay where the person left them.
//
// Lines are aligned first (equal lines kept), changed lines are paired by the words they share,
// and paired lines are diffed word by word around the words each holds once.
//
// Pure; callable from any thread.

import { lcsHunks, MAX_DP_CELLS, myersHunks, type Hunk } from "../../shared/src/merge/diffHunks";
import { splitLines } from "../../shared/src/merge/lines";

/** A replacement of old[from, to) by `insert`, in the old text's offsets. */
export interface TextChange {
  from: number;
  to: number;
  insert: string;
}

/** Blocks of changed lines up to this many line pairs are paired line by line; larger ones are replaced whole. */
export const PAIRING_MAX_PAIRS = 250_000;

function commonPrefix(a: string, b: string, max: number): number {
  let i = 0;
  while (i < max && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}

function commonSuffix(a: string, b: string, max: number): number {
  let i = 0;
  while (i < max && a.charCodeAt(a.length - 1 - i) === b.charCodeAt(b.length - 1 - i)) i++;
  return i;
}

const isHigh = (c: number): boolean => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number): boolean => c >= 0xdc00 && c <= 0xdfff;

/** The replacement trimmed to its differing middle, never splitting a surrogate pair. */
function trimmed(oldText: string, from: number, to: number, insert: string): TextChange | null {
  const removed = oldText.slice(from, to);
  if (removed === insert) return null;
  let p = commonPrefix(removed, insert, Math.min(removed.length, insert.length));
  if (p > 0 && isHigh(removed.charCodeAt(p - 1))) p--;
  let s = commonSuffix(removed, insert, Math.min(removed.length, insert.length) - p);
  if (s > 0 && isLow(removed.charCodeAt(removed.length - s))) s--;
  return { from: from + p, to: to - s, insert: insert.slice(p, insert.length - s) };
}

// ---- Words ------------------------------------------------------------------------------

// Letters, digits, marks and "_" make words; each Han, kana or Thai character is a word of its own.
const WORD = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Thai}]|[\p{L}\p{N}\p{M}_]+/gu;

interface Word {
  text: string;
  from: number;
  to: number;
}

function wordsOf(line: string): Word[] {
  const out: Word[] = [];
  for (const match of line.matchAll(WORD)) out.push({ text: match[0], from: match.index ?? 0, to: (match.index ?? 0) + match[0].length });
  return out;
}

function countWords(words: readonly Word[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const w of words) counts.set(w.text, (counts.get(w.text) ?? 0) + 1);
  return counts;
}

/** How well two lines pair: shared words × 1,024 plus a closeness fraction; a line that is the other with an insertion, highest. */
function pairScore(a: string, b: string, wa: readonly Word[], wb: readonly Word[]): number {
  const shorter = Math.min(a.length, b.length);
  if (shorter > 0 && commonPrefix(a, b, shorter) + commonSuffix(a, b, shorter) >= shorter) return Number.MAX_SAFE_INTEGER / 4;
  const counts = countWords(wb);
  let shared = 0;
  for (const w of wa) {
    const n = counts.get(w.text) ?? 0;
    if (n > 0) {
      shared++;
      counts.set(w.text, n - 1);
    }
  }
  if (shared === 0) return 0;
  return shared * 1024 + 1 - Math.abs(a.length - b.length) / Math.max(a.length, b.length, 1);
}

/** The longest increasing run of `values`, as indices into it. */
function longestIncreasing(values: readonly number[]): number[] {
  const tails: number[] = [];
  const previous: number[] = new Array<number>(values.length).fill(-1);
  for (let i = 0; i < values.length; i++) {
    const v = values[i] as number;
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if ((values[tails[mid] as number] as number) < v) lo = mid + 1;
      else hi = mid;
    }
    if (lo > 0) previous[i] = tails[lo - 1] as number;
    tails[lo] = i;
  }
  const out: number[] = [];
  for (let i = tails.length > 0 ? (tails[tails.length - 1] as number) : -1; i >= 0; i = previous[i] as number) out.push(i);
  return out.reverse();
}

/** One paired line diffed by words: words held once on each side anchor the alignment. */
function lineChanges(oldText: string, at: number, a: string, b: string, out: TextChange[]): void {
  const wa = wordsOf(a);
  const wb = wordsOf(b);
  const ca = countWords(wa);
  const cb = countWords(wb);
  const positionInB = new Map<string, number>();
  wb.forEach((w, i) => {
    if (cb.get(w.text) === 1) positionInB.set(w.text, i);
  });
  const candidates = wa.map((w, i) => ({ i, j: ca.get(w.text) === 1 ? positionInB.get(w.text) : undefined })).filter((c): c is { i: number; j: number } => c.j !== undefined);
  const anchors = longestIncreasing(candidates.map((c) => c.j)).map((k) => candidates[k] as { i: number; j: number });
  let aFrom = 0;
  let bFrom = 0;
  for (const anchor of [...anchors, null]) {
    const aTo = anchor === null ? a.length : (wa[anchor.i] as Word).from;
    const bTo = anchor === null ? b.length : (wb[anchor.j] as Word).from;
    const change = trimmed(oldText, at + aFrom, at + aTo, b.slice(bFrom, bTo));
    if (change !== null) out.push(change);
    if (anchor !== null) {
      aFrom = (wa[anchor.i] as Word).to;
      bFrom = (wb[anchor.j] as Word).to;
    }
  }
}

/** Changed lines paired in order by the best total score. */
function pairLines(a: readonly string[], b: readonly string[]): [number, number][] {
  const wa = a.map(wordsOf);
  const wb = b.map(wordsOf);
  const n = a.length;
  const m = b.length;
  const best = new Float64Array((n + 1) * (m + 1));
  const at = (i: number, j: number): number => i * (m + 1) + j;
  const score = new Float64Array(n * m);
  for (let i = 0; i < n; i++) for (let j = 0; j < m; j++) score[i * m + j] = pairScore(a[i] as string, b[j] as string, wa[i] as Word[], wb[j] as Word[]);
  for (let i = 1; i <= n; i++) {
    for (let j = 1; j <= m; j++) {
      const s = score[(i - 1) * m + j - 1] as number;
      best[at(i, j)] = Math.max(best[at(i - 1, j)] as number, best[at(i, j - 1)] as number, s > 0 ? (best[at(i - 1, j - 1)] as number) + s : 0);
    }
  }
  const pairs: [number, number][] = [];
  for (let i = n, j = m; i > 0 && j > 0; ) {
    const s = score[(i - 1) * m + j - 1] as number;
    if (s > 0 && best[at(i, j)] === (best[at(i - 1, j - 1)] as number) + s) {
      pairs.push([i - 1, j - 1]);
      i--;
      j--;
    } else if (best[at(i, j)] === best[at(i - 1, j)]) i--;
    else j--;
  }
  return pairs.reverse();
}

function lineHunks(a: readonly number[], b: readonly number[]): Hunk[] {
  if (a.length * b.length <= MAX_DP_CELLS) return lcsHunks(a, 0, a.length, b, 0, b.length, () => true);
  return myersHunks(a, 0, a.length, b, 0, b.length) ?? [{ aStart: 0, aEnd: a.length, bStart: 0, bEnd: b.length }];
}

function merged(changes: TextChange[]): TextChange[] {
  const out: TextChange[] = [];
  for (const c of changes.sort((x, y) => x.from - y.from || x.to - y.to)) {
    const last = out[out.length - 1];
    if (last !== undefined && c.from <= last.to) {
      last.insert += c.insert;
      last.to = Math.max(last.to, c.to);
    } else out.push({ ...c });
  }
  return out;
}

/** The minimal changes that turn `oldText` into `newText`, in old offsets, sorted and apart. */
export function changesBetween(oldText: string, newText: string): TextChange[] {
  if (oldText === newText) return [];
  const shorter = Math.min(oldText.length, newText.length);
  let prefix = commonPrefix(oldText, newText, shorter);
  // lastIndexOf reads a negative start as 0, where a line break would be found.
  prefix = prefix === 0 ? 0 : oldText.lastIndexOf("\n", prefix - 1) + 1;
  let suffix = commonSuffix(oldText, newText, shorter - prefix);
  let oldEnd = oldText.length - suffix;
  if (oldEnd < oldText.length && oldEnd > 0 && oldText.charCodeAt(oldEnd - 1) !== 10) {
    const lf = oldText.indexOf("\n", oldEnd);
    oldEnd = lf < 0 ? oldText.length : lf + 1;
  }
  suffix = oldText.length - oldEnd;
  const newEnd = newText.length - suffix;
  const a = splitLines(oldText.slice(prefix, oldEnd));
  const b = splitLines(newText.slice(prefix, newEnd));
  const ids = new Map<string, number>();
  const id = (line: string): number => {
    let n = ids.get(line);
    if (n === undefined) ids.set(line, (n = ids.size));
    return n;
  };
  const aIds = a.map(id);
  const bIds = b.map(id);
  const aOffsets: number[] = [prefix];
  for (const line of a) aOffsets.push((aOffsets[aOffsets.length - 1] as number) + line.length);
  const out: TextChange[] = [];
  for (const h of lineHunks(aIds, bIds)) {
    const from = aOffsets[h.aStart] as number;
    const to = aOffsets[h.aEnd] as number;
    const aBlock = a.slice(h.aStart, h.aEnd);
    const bBlock = b.slice(h.bStart, h.bEnd);
    if (aBlock.length === 0 || bBlock.length === 0 || aBlock.length * bBlock.length > PAIRING_MAX_PAIRS) {
      const change = trimmed(oldText, from, to, bBlock.join(""));
      if (change !== null) out.push(change);
      continue;
    }
    // Paired lines are diffed by words; the lines between pairs are replaced as they stand.
    let ai = 0;
    let bi = 0;
    for (const [pa, pb] of [...pairLines(aBlock, bBlock), [aBlock.length, bBlock.length] as [number, number]]) {
      const gapFrom = aOffsets[h.aStart + ai] as number;
      const gapTo = aOffsets[h.aStart + pa] as number;
      const gap = trimmed(oldText, gapFrom, gapTo, bBlock.slice(bi, pb).join(""));
      if (gap !== null) out.push(gap);
      if (pa < aBlock.length) lineChanges(oldText, aOffsets[h.aStart + pa] as number, aBlock[pa] as string, bBlock[pb] as string, out);
      ai = pa + 1;
      bi = pb + 1;
    }
  }
  return merged(out.filter((c) => c.from !== c.to || c.insert !== ""));
}
