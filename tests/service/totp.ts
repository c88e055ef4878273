// Time-based one-time codes (RFC 6238 over RFC 4226: HMAC-SHA-1, 30-second steps, 6 digits),
// for the double's two-factor accounts and the tests that type a code.

import { createHmac } from "node:crypto";

const BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

export function base32Decode(text: string): Buffer {
  const clean = text.replace(/[\s=-]/g, "").toUpperCase();
  let bits = 0;
  let value = 0;
  const out: number[] = [];
  for (const ch of clean) {
    const at = BASE32.indexOf(ch);
    if (at < 0) throw new Error(`not a base-32 letter: ${JSON.stringify(ch)}`);
    value = (value << 5) | at;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

/// The code of the step that holds `atMs`.
export function totp(secretBase32: string, atMs: number, stepSeconds = 30, digits = 6): string {
  const counter = Math.floor(atMs / 1000 / stepSeconds);
  const message = Buffer.alloc(8);
  message.writeBigUInt64BE(BigInt(counter));
  const mac = createHmac("sha1", base32Decode(secretBase32)).update(message).digest();
  const offset = (mac[mac.length - 1] as number) & 0x0f;
  const binary = (mac.readUInt32BE(offset) & 0x7fffffff) % 10 ** digits;
  return binary.toString().padStart(digits, "0");
}

/// Whether a typed code is the current step's or a neighbour's (clocks drift by a step).
export function totpMatches(secretBase32: string, code: string, atMs: number): boolean {
  return [-1, 0, 1].some((d) => totp(secretBase32, atMs + d * 30_000) === code);
}
