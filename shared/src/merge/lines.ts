// Lines as the three-way merge sees them: split after each "\n" (the break stays with its
// line), compared as small integers, and a few tests on their text.
//
// Pure; every function is callable from any thread of its home.

import { MergeWork } from "./work";

/** Splits after each "\n", keeping it: "a\nb" is "a\n" and "b"; "" has no line. */
export function splitLines(text: string): string[] {
  const out: string[] = [];
  let start = 0;
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", start)) {
    out.push(text.slice(start, i + 1));
    start = i + 1;
  }
  if (start < text.length) out.push(text.slice(start));
  return out;
}

/** True when every "\n" in all the texts follows a "\r", and there is at least one. */
export function crlfOnly(texts: readonly string[]): boolean {
  let seen = false;
  for (const t of texts) {
    for (let i = t.indexOf("\n"); i >= 0; i = t.indexOf("\n", i + 1)) {
      if (i === 0 || t.charCodeAt(i - 1) !== 0x0d) return false;
      seen = true;
    }
  }
  return seen;
}

/**
 * An empty list item, quote or task line: blanks, quote marks, an optional bullet or
 * number, an optional task box, then nothing but blanks and the line break.
 */
export const OPEN_ITEM = /^[ \t]*(?:>[ \t]*)*(?:[-*+]|[0-9]{1,9}[.)])?(?:[ \t]*\[[ xX]?\])?[ \t]*(?:\r\n|\n)?$/;

/** Blanks separate words: space, tab, the line-break characters, form feed, vertical tab. */
export function isBlankCode(c: number): boolean {
  return c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d || c === 0x0c || c === 0x0b;
}

/** The text without its trailing blanks (line break included). */
export function trimEndBlanks(s: string): string {
  let end = s.length;
  while (end > 0 && isBlankCode(s.charCodeAt(end - 1))) end--;
  return end === s.length ? s : s.slice(0, end);
}

function blankOnly(s: string): boolean {
  for (let i = 0; i < s.length; i++) if (!isBlankCode(s.charCodeAt(i))) return false;
  return true;
}

/**
 * Interned lines of one merge (and of the merges it starts inside itself): equal texts get
 * equal ids, numbered in the order they are first seen.
 */
export class LineTable {
  private readonly ids = new Map<string, number>();
  private readonly texts: string[] = [];
  private readonly blanks: boolean[] = [];
  /** The work of the merge that uses this table, nested merges included, and its budget. */
  readonly work = new MergeWork();

  id(text: string): number {
    let id = this.ids.get(text);
    if (id === undefined) {
      id = this.texts.length;
      this.ids.set(text, id);
      this.texts.push(text);
      this.blanks.push(blankOnly(text));
    }
    return id;
  }

  idsOf(lines: readonly string[]): number[] {
    return lines.map((l) => this.id(l));
  }

  /** How many distinct lines the table holds; ids run from 0 below it. */
  get size(): number {
    return this.texts.length;
  }

  text(id: number): string {
    return this.texts[id]!;
  }

  /** True for a line of nothing but blanks (an empty line included). */
  isBlank(id: number): boolean {
    return this.blanks[id]!;
  }
}
