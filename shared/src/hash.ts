// The engine's own SHA-256 over the UTF-8 of a string. Every device and the service must name
// a text by the same digest, synchronously (it runs inside transactions), whatever the platform
// offers; so the digest is ours, and the platform's UTF-8 encoder is used only after it has
// proved, on probes that include lone surrogates and characters split at the buffer's end, to
// write exactly the bytes our own writer writes.
//
// Single-threaded: one working state, one schedule and one buffer serve every call, and no
// call yields while hashing. Callable from the thread that owns the engine.

import { utf8Bytes } from "./utf8";

/** Bytes hashed per pass; the buffer has 128 spare bytes behind it for overflow and padding. */
export const CHUNK = 65_536;
/** Texts at least this long are remembered with their digest. */
export const REMEMBER_FROM = 16_384;
/** How many long texts are remembered. */
export const REMEMBERED_MAX = 8;

const K = Int32Array.from([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
  0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
  0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
  0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
  0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
  0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
  0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
  0xc67178f2,
]);
const INITIAL = Int32Array.from([
  0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
]);

const state = new Int32Array(8);
const schedule = new Int32Array(64);
const buffer = new Uint8Array(CHUNK + 128);

/** Compresses the whole 64-byte blocks buffer[0..end). */
function compress(end: number): void {
  const w = schedule;
  const b = buffer;
  let h0 = state[0] as number;
  let h1 = state[1] as number;
  let h2 = state[2] as number;
  let h3 = state[3] as number;
  let h4 = state[4] as number;
  let h5 = state[5] as number;
  let h6 = state[6] as number;
  let h7 = state[7] as number;
  for (let off = 0; off < end; off += 64) {
    for (let t = 0; t < 16; t++) {
      const i = off + 4 * t;
      w[t] = ((b[i] as number) << 24) | ((b[i + 1] as number) << 16) | ((b[i + 2] as number) << 8) | (b[i + 3] as number);
    }
    for (let t = 16; t < 64; t++) {
      const x = w[t - 15] as number;
      const y = w[t - 2] as number;
      const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      w[t] = ((w[t - 16] as number) + s0 + (w[t - 7] as number) + s1) | 0;
    }
    let a = h0;
    let bb = h1;
    let c = h2;
    let d = h3;
    let e = h4;
    let f = h5;
    let g = h6;
    let h = h7;
    for (let t = 0; t < 64; t++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const ch = (e & f) ^ (~e & g);
      const t1 = (h + S1 + ch + (K[t] as number) + (w[t] as number)) | 0;
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const maj = (a & bb) ^ (a & c) ^ (bb & c);
      const t2 = (S0 + maj) | 0;
      h = g;
      g = f;
      f = e;
      e = (d + t1) | 0;
      d = c;
      c = bb;
      bb = a;
      a = (t1 + t2) | 0;
    }
    h0 = (h0 + a) | 0;
    h1 = (h1 + bb) | 0;
    h2 = (h2 + c) | 0;
    h3 = (h3 + d) | 0;
    h4 = (h4 + e) | 0;
    h5 = (h5 + f) | 0;
    h6 = (h6 + g) | 0;
    h7 = (h7 + h) | 0;
  }
  state[0] = h0;
  state[1] = h1;
  state[2] = h2;
  state[3] = h3;
  state[4] = h4;
  state[5] = h5;
  state[6] = h6;
  state[7] = h7;
}

/** The UTF-8 of s through the platform encoder; answers the bytes still held and the total. */
function writePlatform(s: string, encoder: TextEncoder): [held: number, total: number] {
  let held = 0;
  let total = 0;
  let pos = 0;
  for (;;) {
    // encodeInto never splits a character: it stops before one that does not fit.
    const { read, written } = encoder.encodeInto(pos === 0 ? s : s.substring(pos), buffer.subarray(held, CHUNK));
    pos += read;
    held += written;
    total += written;
    if (pos >= s.length) return [held, total];
    const whole = held & ~63;
    compress(whole);
    buffer.copyWithin(0, whole, held);
    held -= whole;
  }
}

/** The UTF-8 of s through our own writer; answers the bytes still held and the total. */
function writeOwn(s: string): [held: number, total: number] {
  const b = buffer;
  const n = s.length;
  let held = 0;
  let total = 0;
  let i = 0;
  while (i < n) {
    // At most 3 bytes per unit, and a pair's second unit beyond the count adds 1: a pass
    // overflows CHUNK by at most 4 bytes, which the spare bytes behind it take.
    const limit = Math.min(n, i + Math.floor((CHUNK - held) / 3) + 1);
    let o = held;
    while (i < limit) {
      const c = s.charCodeAt(i++);
      if (c < 0x80) {
        b[o++] = c;
      } else if (c < 0x800) {
        b[o++] = 0xc0 | (c >> 6);
        b[o++] = 0x80 | (c & 63);
      } else if (c < 0xd800 || c > 0xdfff) {
        b[o++] = 0xe0 | (c >> 12);
        b[o++] = 0x80 | ((c >> 6) & 63);
        b[o++] = 0x80 | (c & 63);
      } else if (c <= 0xdbff && i < n && (s.charCodeAt(i) & 0xfc00) === 0xdc00) {
        const p = 0x10000 + ((c - 0xd800) << 10) + (s.charCodeAt(i++) - 0xdc00);
        b[o++] = 0xf0 | (p >> 18);
        b[o++] = 0x80 | ((p >> 12) & 63);
        b[o++] = 0x80 | ((p >> 6) & 63);
        b[o++] = 0x80 | (p & 63);
      } else {
        // A lone surrogate is written as U+FFFD.
        b[o++] = 0xef;
        b[o++] = 0xbf;
        b[o++] = 0xbd;
      }
    }
    total += o - held;
    held = o;
    if (held >= CHUNK) {
      compress(CHUNK);
      b.copyWithin(0, CHUNK, held);
      held -= CHUNK;
    }
  }
  return [held, total];
}

function hex(word: number): string {
  return (word >>> 0).toString(16).padStart(8, "0");
}

/** Which writer turns texts into UTF-8 for the digest. */
export type Utf8Writer = "own" | "platform";

function platformEncoder(): TextEncoder | undefined {
  const Encoder = (globalThis as { TextEncoder?: typeof TextEncoder }).TextEncoder;
  if (typeof Encoder !== "function") return undefined;
  const encoder = new Encoder();
  return typeof encoder.encodeInto === "function" ? encoder : undefined;
}

let encoder: TextEncoder | undefined;

/** SHA-256 of the UTF-8 of s through the given writer, as 64 lower-case hexadecimal digits. */
export function digestUtf8(s: string, writer: Utf8Writer): string {
  let enc: TextEncoder | undefined;
  if (writer === "platform") {
    encoder ??= platformEncoder();
    enc = encoder;
    if (enc === undefined) throw new Error("hash: this platform has no UTF-8 encoder that writes into a buffer");
  }
  state.set(INITIAL);
  const [written, total] = enc ? writePlatform(s, enc) : writeOwn(s);
  let held = written;
  buffer[held++] = 0x80;
  while ((held & 63) !== 56) buffer[held++] = 0;
  const high = Math.floor(total / 0x20000000);
  const low = (total * 8) >>> 0;
  buffer[held++] = high >>> 24;
  buffer[held++] = (high >>> 16) & 255;
  buffer[held++] = (high >>> 8) & 255;
  buffer[held++] = high & 255;
  buffer[held++] = low >>> 24;
  buffer[held++] = (low >>> 16) & 255;
  buffer[held++] = (low >>> 8) & 255;
  buffer[held++] = low & 255;
  compress(held);
  let out = "";
  for (let i = 0; i < 8; i++) out += hex(state[i] as number);
  return out;
}

/** The texts that must hash alike through both writers before the platform's is trusted. */
export function writerProbes(): string[] {
  return [
    "",
    "abc",
    "\u00e9\u6f22\u{1f600}",
    "lone \ud800 surrogate \udc00",
    "q".repeat(55),
    "q".repeat(64),
    "x".repeat(70_000) + "\u{1f600}",
    "q".repeat(65_533) + "\u6f22\u{1f600}\ud800",
  ];
}

let chosen: Utf8Writer | undefined;

/** The writer the digests use, chosen on first use. */
export function chosenUtf8Writer(): Utf8Writer {
  if (chosen !== undefined) return chosen;
  const platform = (encoder ??= platformEncoder());
  chosen = "own";
  if (platform !== undefined) {
    if (writerProbes().every((p) => digestUtf8(p, "platform") === digestUtf8(p, "own"))) chosen = "platform";
  }
  return chosen;
}

const remembered: { text: string; digest: string }[] = [];

/** The engine's one digest of texts: SHA-256 of its UTF-8, lone surrogates as U+FFFD. */
export function sha256HexUtf8(text: string): string {
  if (text.length < REMEMBER_FROM) return digestUtf8(text, chosenUtf8Writer());
  // A note body is checked and derived several times in one save: hash it once.
  const at = remembered.findIndex((r) => r.text === text);
  if (at >= 0) {
    const hit = remembered[at] as { text: string; digest: string };
    if (at > 0) {
      remembered.splice(at, 1);
      remembered.unshift(hit);
    }
    return hit.digest;
  }
  const digest = digestUtf8(text, chosenUtf8Writer());
  remembered.unshift({ text, digest });
  if (remembered.length > REMEMBERED_MAX) remembered.length = REMEMBERED_MAX;
  return digest;
}

/** The digest of a long text already hashed, without hashing or reordering; else undefined. */
export function rememberedSha256(text: string): string | undefined {
  if (text.length < REMEMBER_FROM) return undefined;
  return remembered.find((r) => r.text === text)?.digest;
}

/** The UTF-8 size of a text: a note's size. */
export function contentBytes(text: string): number {
  return utf8Bytes(text);
}

const URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/** 22 URL-safe base-64 characters of the first 132 bits of a digest. */
export function wireHash(digest: string): string {
  let out = "";
  for (let i = 0; i < 33; i += 3) {
    const v = parseInt(digest.slice(i, i + 3), 16);
    out += URL_SAFE.charAt(v >> 6) + URL_SAFE.charAt(v & 63);
  }
  return out;
}

let emptyHash: string | undefined;

/** The wire hash of a text. */
export function hashText(text: string): string {
  // Every row made without words and every cleared text hashes the empty text: worked out once.
  if (text === "") return (emptyHash ??= wireHash(sha256HexUtf8("")));
  return wireHash(sha256HexUtf8(text));
}

/** The wire hash of a text whose digest is remembered, without hashing; else undefined. */
export function knownHashText(text: string): string | undefined {
  const digest = rememberedSha256(text);
  return digest === undefined ? undefined : wireHash(digest);
}
