// The embedded asset table: every file of the built page folder under its key ("/" and its
// path with "/" separators), compressed as one raw brotli stream, with a static index over the
// keys and the script hashes a content-security policy accepts.

import { createHash } from "node:crypto";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

export interface AssetEntry {
  key: string;
  compressed: Buffer;
  size: number; // decompressed
}

export interface AssetTable {
  entries: AssetEntry[]; // table order: keys in byte order
  slots: number[]; // 0, or an entry index plus one
  scriptHashes: string[];
}

// FNV-1a over the key's UTF-8 bytes, 64 bits: the same function the program looks up with.
export function keyHash(key: string): bigint {
  let hash = 0xcbf29ce484222325n;
  for (const byte of Buffer.from(key, "utf8")) {
    hash ^= BigInt(byte);
    hash = (hash * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return hash;
}

// Open addressing with linear probing, at least twice as many slots as entries.
export function buildSlots(keys: string[]): number[] {
  let size = 1;
  while (size < keys.length * 2) size *= 2;
  const slots = new Array<number>(size).fill(0);
  const mask = BigInt(size - 1);
  keys.forEach((key, index) => {
    let slot = Number(keyHash(key) & mask);
    while (slots[slot] !== 0) slot = (slot + 1) % size;
    slots[slot] = index + 1;
  });
  return slots;
}

export function scriptHash(source: Buffer): string {
  return `'sha256-${createHash("sha256").update(source).digest("base64")}'`;
}

function walk(folder: string, root: string, out: string[]): void {
  for (const name of readdirSync(folder).sort()) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) walk(path, root, out);
    else out.push("/" + relative(root, path).split(sep).join("/"));
  }
}

export function compress(bytes: Buffer): Buffer {
  return brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

export function buildAssetTable(folder: string): AssetTable {
  const keys: string[] = [];
  walk(folder, folder, keys);
  keys.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  if (!keys.includes("/index.html")) throw new Error(`${folder} has no index.html`);
  const entries: AssetEntry[] = [];
  const scriptHashes: string[] = [];
  for (const key of keys) {
    const bytes = readFileSync(join(folder, ...key.slice(1).split("/")));
    entries.push({ key, compressed: compress(bytes), size: bytes.length });
    if (key.endsWith(".js")) scriptHashes.push(scriptHash(bytes));
  }
  return { entries, slots: buildSlots(keys), scriptHashes };
}
