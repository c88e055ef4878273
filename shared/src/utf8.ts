// UTF-8 sizes of JavaScript strings. Every engine limit is counted in the bytes the service
// would store, and these run on every save and every received entry, over texts of several
// megabytes, so the common cases are answered without walking the text.
//
// Pure; callable from any thread.

/** Texts at least this long are first tested for being all ASCII with one pattern. */
export const ASCII_SCAN_FROM = 4096;

const NON_ASCII = /[\u0080-\uffff]/;

/**
 * The UTF-8 size of a text: 1, 2 or 3 bytes per unit, 4 per surrogate pair, and 3 for a lone
 * surrogate (the size of the U+FFFD that replaces it when encoded).
 */
export function utf8Bytes(s: string): number {
  const n = s.length;
  if (n >= ASCII_SCAN_FROM && !NON_ASCII.test(s)) return n;
  let bytes = n;
  for (let i = 0; i < n; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) {
      bytes += 1;
    } else if (c >= 0xd800 && c <= 0xdbff && i + 1 < n && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      // Two units, four bytes.
      bytes += 2;
      i++;
    } else {
      bytes += 2;
    }
  }
  return bytes;
}

/** Whether the UTF-8 size of a text exceeds cap; counted only when the length cannot tell. */
export function utf8Over(s: string, cap: number): boolean {
  const n = s.length;
  if (n * 3 <= cap) return false;
  if (n > cap) return true;
  return utf8Bytes(s) > cap;
}
