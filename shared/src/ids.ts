// Record ids that devices mint without asking anyone: 128 bits, the top 42 the milliseconds
// since ID_EPOCH_MS and the low 86 random, written as 26 Crockford base-32 characters so that
// ids sort by time as plain text. One process's ids strictly increase, also within one
// millisecond and when the clock steps back.
//
// Single-threaded: the last id's time and random part are kept per minter. Callable from the
// thread that owns the engine.

import { sha256HexUtf8 } from "./hash";

/** 2026-01-01 00:00:00 UTC in milliseconds since 1970. */
export const ID_EPOCH_MS = 1_767_225_600_000;
export const RECORD_ID_BYTES = 16;
export const TIME_BITS = 42;
export const RANDOM_BITS = 86;

const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
const RANDOM_MAX = (1n << BigInt(RANDOM_BITS)) - 1n;
const TIME_MAX = (1n << BigInt(TIME_BITS)) - 1n;
const RECORD_ID = /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/;

/** The bytes read as one big-endian number, in ceil(8 x length / 5) Crockford characters. */
export function encodeCrockford(bytes: Uint8Array): string {
  const bits = bytes.length * 8;
  const count = Math.ceil(bits / 5);
  let out = "";
  for (let c = 0; c < count; c++) {
    const low = 5 * (count - 1 - c);
    let v = 0;
    for (let k = 4; k >= 0; k--) {
      const bit = low + k;
      const byte = bit < bits ? (bytes[bytes.length - 1 - (bit >> 3)] as number) : 0;
      v = (v << 1) | ((byte >> (bit & 7)) & 1);
    }
    out += CROCKFORD.charAt(v);
  }
  return out;
}

function idOf(time: number, random: bigint): string {
  let v = ((BigInt(time) & TIME_MAX) << BigInt(RANDOM_BITS)) | random;
  const bytes = new Uint8Array(RECORD_ID_BYTES);
  for (let i = RECORD_ID_BYTES - 1; i >= 0; i--) {
    bytes[i] = Number(v & 255n);
    v >>= 8n;
  }
  return encodeCrockford(bytes);
}

function bigEndian(bytes: Uint8Array): bigint {
  let v = 0n;
  for (const b of bytes) v = (v << 8n) | BigInt(b);
  return v;
}

/** Where a minter reads the time and its random bytes. */
export interface IdSource {
  now(): number;
  randomBytes(count: number): Uint8Array;
}

/** A minter of strictly increasing record ids over the given source. */
export function idMinter(source: IdSource): () => string {
  let lastTime = -1;
  let lastRandom = 0n;
  const fresh = (): bigint => bigEndian(source.randomBytes(11)) & RANDOM_MAX;
  return () => {
    let time = Math.max(0, Math.floor(source.now()) - ID_EPOCH_MS);
    let random: bigint;
    if (time <= lastTime) {
      time = lastTime;
      random = lastRandom + 1n;
      if (random > RANDOM_MAX) {
        time += 1;
        random = fresh();
      }
    } else {
      random = fresh();
    }
    lastTime = time;
    lastRandom = random;
    return idOf(time, random);
  };
}

function platformRandomBytes(count: number): Uint8Array {
  const crypto = (globalThis as { crypto?: Crypto }).crypto;
  if (typeof crypto?.getRandomValues !== "function") {
    throw new Error("ids: this platform has no cryptographic random source, so no record id can be made");
  }
  return crypto.getRandomValues(new Uint8Array(count));
}

/** A new record id from the clock and the platform's cryptographic random source. */
export const newId: () => string = idMinter({ now: () => Date.now(), randomBytes: platformRandomBytes });

/** The record id derived from a seed text at a time: the same on every device. */
export function idFromSeed(seed: string, timeMs: number): string {
  const time = Math.max(0, Math.floor(timeMs) - ID_EPOCH_MS);
  const random = BigInt("0x" + sha256HexUtf8(seed).slice(0, 22)) & RANDOM_MAX;
  return idOf(time, random);
}

/** The id of a file's conflicted copy: every device meeting the same losing change makes the same copy. */
export function conflictedCopyId(fileId: string, losingChangeId: string | number, timeMs: number): string {
  return idFromSeed(JSON.stringify(["conflicted-copy", fileId, losingChangeId]), timeMs);
}

/** Whether a value is a record id: 26 Crockford characters in capitals, the first 0-7. */
export function isRecordId(value: unknown): value is string {
  return typeof value === "string" && RECORD_ID.test(value);
}
