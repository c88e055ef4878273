// The one character class of names, shared by the tokenizer and the printer's bare-name test.

const IDENT_START = /[\p{L}_$]/u;
const IDENT_PART = /[\p{L}\p{Nd}_$]/u;
/** A whole identifier: a letter, "_" or "$" first, then letters, digits, "_" or "$". */
export const IDENT_AT = /[\p{L}_$][\p{L}\p{Nd}_$]*/uy;
const WHOLE_IDENT = /^[\p{L}_$][\p{L}\p{Nd}_$]*$/u;

export function isIdentStart(c: string): boolean {
  return IDENT_START.test(c);
}

export function isIdentPart(c: string): boolean {
  return IDENT_PART.test(c);
}

export function isIdentifier(text: string): boolean {
  return WHOLE_IDENT.test(text);
}

export const RESERVED = new Set(["true", "false", "empty", "and", "or", "not", "let", "in", "p"]);

export function isReserved(word: string): boolean {
  return RESERVED.has(word);
}
