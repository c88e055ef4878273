// The formula tokenizer: numbers, strings, identifiers and punctuation, each with its span; the
// list always ends with one `end` token at the source's length.
//
// Pure; callable from any thread.

import { IDENT_AT, isIdentStart } from "./chars";
import { FormulaError, syntaxError, type FormulaErrorRecord } from "./errors";

export type TokenKind = "number" | "string" | "ident" | "punct" | "end";

export type Token =
  | { kind: "number"; value: number; from: number; to: number }
  | { kind: "string" | "ident" | "punct"; value: string; from: number; to: number }
  | { kind: "end"; value: ""; from: number; to: number };

const TWO = new Set(["=>", "==", "!=", "<=", ">=", "&&", "||"]);
const ONE = new Set(["+", "-", "*", "/", "%", "<", ">", "!", "?", ":", ".", ",", "(", ")", "[", "]", "="]);
const ESCAPES: ReadonlyMap<string, string> = new Map([
  ["n", "\n"],
  ["t", "\t"],
  ["r", "\r"],
  ["b", "\b"],
  ["f", "\f"],
]);

function isDigit(c: string | undefined): boolean {
  return c !== undefined && c >= "0" && c <= "9";
}

function isHex(c: string | undefined): boolean {
  return c !== undefined && /^[0-9a-fA-F]$/.test(c);
}

function readNumber(src: string, start: number): { value: number; end: number } {
  let i = start;
  while (isDigit(src[i])) i++;
  if (src[i] === "." && isDigit(src[i + 1])) {
    i++;
    while (isDigit(src[i])) i++;
  }
  if ((src[i] === "e" || src[i] === "E") && (isDigit(src[i + 1]) || src[i + 1] === "+" || src[i + 1] === "-")) {
    i += 2;
    while (isDigit(src[i])) i++;
  }
  const value = Number(src.slice(start, i));
  if (!Number.isFinite(value)) {
    throw syntaxError("unexpected", start, i, "Write a finite number with a complete exponent.");
  }
  return { value, end: i };
}

function readString(src: string, start: number): { value: string; end: number } {
  const quote = src[start];
  const parts: string[] = [];
  let i = start + 1;
  let runFrom = i;
  while (i < src.length) {
    const c = src[i];
    if (c === quote) {
      parts.push(src.slice(runFrom, i));
      return { value: parts.join(""), end: i + 1 };
    }
    if (c === "\n") break;
    if (c === "\\") {
      parts.push(src.slice(runFrom, i));
      const e = src[i + 1];
      if (e === undefined) break;
      if (e === "u") {
        const hex = src.slice(i + 2, i + 6);
        if (hex.length !== 4 || ![...hex].every(isHex)) {
          throw syntaxError("unexpected", i, i + 2 + hex.length, "A Unicode escape needs four hexadecimal digits.");
        }
        parts.push(String.fromCharCode(parseInt(hex, 16)));
        i += 6;
      } else {
        parts.push(ESCAPES.get(e) ?? e);
        i += 2;
      }
      runFrom = i;
      continue;
    }
    i++;
  }
  throw syntaxError("unclosed", start, i, "This text is missing its closing quote.");
}

export type TokenizeResult = { ok: true; tokens: Token[] } | { ok: false; error: FormulaErrorRecord };

/** The token list of a formula text, or its first error (for the editor's assistance). */
export function tokenizeFormula(src: string): TokenizeResult {
  try {
    return { ok: true, tokens: tokenize(src) };
  } catch (e) {
    if (e instanceof FormulaError) return { ok: false, error: e.record };
    throw e;
  }
}

/** The token list, or a thrown FormulaError that the parser's seam turns into a value. */
export function tokenize(src: string): Token[] {
  const tokens: Token[] = [];
  let i = 0;
  while (i < src.length) {
    const c = src[i] as string;
    if (c === " " || c === "\t" || c === "\n" || c === "\r") {
      i++;
      continue;
    }
    if (isDigit(c) || (c === "." && isDigit(src[i + 1]))) {
      const { value, end } = readNumber(src, i);
      tokens.push({ kind: "number", value, from: i, to: end });
      i = end;
      continue;
    }
    if (c === '"' || c === "'") {
      const { value, end } = readString(src, i);
      tokens.push({ kind: "string", value, from: i, to: end });
      i = end;
      continue;
    }
    const cp = String.fromCodePoint(src.codePointAt(i) as number);
    if (isIdentStart(cp)) {
      IDENT_AT.lastIndex = i;
      const m = IDENT_AT.exec(src);
      const word = (m as RegExpExecArray)[0];
      tokens.push({ kind: "ident", value: word, from: i, to: i + word.length });
      i += word.length;
      continue;
    }
    const two = src.slice(i, i + 2);
    if (TWO.has(two)) {
      tokens.push({ kind: "punct", value: two, from: i, to: i + 2 });
      i += 2;
      continue;
    }
    if (ONE.has(c)) {
      tokens.push({ kind: "punct", value: c, from: i, to: i + 1 });
      i++;
      continue;
    }
    throw syntaxError("unexpected", i, i + cp.length, `Unexpected character "${cp}".`);
  }
  tokens.push({ kind: "end", value: "", from: src.length, to: src.length });
  return tokens;
}

/** A token as messages name it: end, a string in double quotes, anything else as its value. */
export function tokenText(t: Token): string {
  if (t.kind === "end") return "end";
  if (t.kind === "string") return `"${t.value}"`;
  return String(t.value);
}
