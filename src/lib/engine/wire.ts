// Reading the engine's compressed answers: raw DEFLATE inflated from the wire dictionary, as a
// stream that stops past a cap (a few hundred kilobytes of input can claim gigabytes of output),
// then decoded as UTF-8. Packing an upload is the other direction: DEFLATE, base-64, digest.
//
// Pure; callable from any thread.

import { Inflate } from "fflate";
import { sha256HexUtf8 } from "../../../shared/src/hash";
import { wireDictionary } from "../../../shared/src/engine/wire";
import { deflateRaw } from "./deflate";

export const WIRE_INFLATED_MAX = 256 * 1024 * 1024;
/** Input is fed in slices so that one slice can never inflate far past the cap at once. */
const SLICE = 4096;

/** A wire answer that inflates past the cap its reader set. */
export class WireTooLarge extends Error {}

/** The text of a wire-encoded answer; throws the inflater's error, or `WireTooLarge` past the cap. */
export function wireText(bytes: Uint8Array, cap: number = WIRE_INFLATED_MAX): string {
  const chunks: Uint8Array[] = [];
  let total = 0;
  const inflater = new Inflate({ dictionary: wireDictionary() }, (chunk) => {
    total += chunk.length;
    if (total > cap) throw new WireTooLarge(`wire: the answer inflates past ${Math.round(cap / (1024 * 1024))} MiB`);
    chunks.push(chunk);
  });
  if (bytes.length === 0) throw new Error("wire: the answer is empty");
  for (let at = 0; at < bytes.length; at += SLICE) {
    const end = Math.min(bytes.length, at + SLICE);
    inflater.push(bytes.subarray(at, end), end === bytes.length);
  }
  // Decoded whole, once: a chunk may end inside a character, and the helper host's decoder has
  // no streaming mode.
  if (chunks.length === 1) return new TextDecoder("utf-8").decode(chunks[0]);
  const whole = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    whole.set(chunk, at);
    at += chunk.length;
  }
  return new TextDecoder("utf-8").decode(whole);
}

export interface PackedUpload {
  /** The bytes of a base-64 text. */
  body: Uint8Array;
  /** SHA-256 hex digest of that base-64 text. */
  sent: string;
}

const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

function base64(bytes: Uint8Array): string {
  const parts: string[] = [];
  let line = "";
  for (let i = 0; i < bytes.length; i += 3) {
    const a = bytes[i] as number;
    const b = bytes[i + 1];
    const c = bytes[i + 2];
    const v = (a << 16) | ((b ?? 0) << 8) | (c ?? 0);
    line += B64.charAt(v >> 18) + B64.charAt((v >> 12) & 63) + (b === undefined ? "=" : B64.charAt((v >> 6) & 63)) + (c === undefined ? "=" : B64.charAt(v & 63));
    if (line.length >= 65_536) {
      parts.push(line);
      line = "";
    }
  }
  parts.push(line);
  return parts.join("");
}

/** A string packed for upload: base-64 of its raw DEFLATE, with the digest of that text. */
export function packUpload(text: string): PackedUpload {
  const encoded = base64(deflateRaw(new TextEncoder().encode(text)));
  const body = new Uint8Array(encoded.length);
  for (let i = 0; i < encoded.length; i++) body[i] = encoded.charCodeAt(i);
  return { body, sent: sha256HexUtf8(encoded) };
}
