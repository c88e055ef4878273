// The engine's own DEFLATE encoder (RFC 1951) for strings uploaded beside a commit: greedy LZ77
// over hash chains, then one final block with dynamic Huffman codes. Decoding is left to the
// standard inflaters; the output of a given input is always the same bytes.
//
// Pure; callable from any thread.


const WINDOW = 32_768;
const MIN_MATCH = 3;
const MAX_MATCH = 258;
const HASH_BITS = 15;
const CHAIN_TRIES = 48;
const END_OF_BLOCK = 256;

const LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258];
const LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
const DIST_BASE = [
  1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577,
];
const DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13];
const CODE_LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];

// Lookup tables: length 3..258 -> length code index; distance 1..32768 -> distance code.
const LENGTH_CODE = new Uint8Array(MAX_MATCH + 1);
for (let code = 0; code < 29; code++) {
  const top = code === 28 ? MAX_MATCH : (LENGTH_BASE[code + 1] as number) - 1;
  for (let len = LENGTH_BASE[code] as number; len <= top; len++) LENGTH_CODE[len] = code;
}
LENGTH_CODE[MAX_MATCH] = 28;

function distanceCode(d: number): number {
  let lo = 0;
  let hi = 29;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if ((DIST_BASE[mid] as number) <= d) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

class BitWriter {
  bytes: Uint8Array;
  at = 0;
  private bits = 0;
  private count = 0;
  constructor(size: number) {
    this.bytes = new Uint8Array(size);
  }
  write(value: number, n: number): void {
    this.bits |= value << this.count;
    this.count += n;
    while (this.count >= 8) {
      this.put(this.bits & 255);
      this.bits >>>= 8;
      this.count -= 8;
    }
  }
  private put(b: number): void {
    if (this.at === this.bytes.length) {
      const grown = new Uint8Array(this.bytes.length * 2);
      grown.set(this.bytes);
      this.bytes = grown;
    }
    this.bytes[this.at++] = b;
  }
  finish(): Uint8Array {
    if (this.count > 0) this.put(this.bits & 255);
    this.bits = 0;
    this.count = 0;
    return this.bytes.subarray(0, this.at);
  }
}

/** Tokens: a literal is its byte; a match is (length << 16) | distance with length >= 3. */
function matchTokens(input: Uint8Array): Uint32Array {
  const n = input.length;
  const tokens = new Uint32Array(n);
  let count = 0;
  const head = new Int32Array(1 << HASH_BITS).fill(-1);
  const prev = new Int32Array(WINDOW).fill(-1);
  const mask = WINDOW - 1;
  const shift = 32 - HASH_BITS;
  const last3 = n - MIN_MATCH;
  let i = 0;
  while (i < n) {
    let bestLen = 0;
    let bestDist = 0;
    if (i <= last3) {
      const h = Math.imul((input[i]! << 10) ^ (input[i + 1]! << 5) ^ input[i + 2]!, 2654435761) >>> shift;
      const most = n - i < MAX_MATCH ? n - i : MAX_MATCH;
      let candidate = head[h]!;
      let previous = i;
      for (let tries = 0; tries < CHAIN_TRIES && candidate >= 0; tries++) {
        if (candidate >= previous || i - candidate > WINDOW) break;
        if (input[candidate + bestLen] === input[i + bestLen]) {
          let len = 0;
          while (len < most && input[candidate + len] === input[i + len]) len++;
          if (len > bestLen) {
            bestLen = len;
            bestDist = i - candidate;
            if (len === most) break;
          }
        }
        previous = candidate;
        candidate = prev[candidate & mask]!;
      }
      prev[i & mask] = head[h]!;
      head[h] = i;
    }
    if (bestLen >= MIN_MATCH) {
      tokens[count++] = (bestLen << 16) | bestDist;
      const end = i + bestLen;
      for (let j = i + 1; j < end; j++) {
        if (j > last3) break;
        const h = Math.imul((input[j]! << 10) ^ (input[j + 1]! << 5) ^ input[j + 2]!, 2654435761) >>> shift;
        prev[j & mask] = head[h]!;
        head[h] = j;
      }
      i = end;
    } else {
      tokens[count++] = input[i]!;
      i++;
    }
  }
  return tokens.subarray(0, count);
}

interface Node {
  weight: number;
  symbol: number;
  left?: Node;
  right?: Node;
}

/** Huffman code lengths for the frequencies, no code deeper than `limit`. */
function codeLengths(freq: readonly number[], limit: number): number[] {
  const weights = freq.slice();
  for (;;) {
    const lengths = buildLengths(weights);
    if (Math.max(0, ...lengths) <= limit) return lengths;
    for (let s = 0; s < weights.length; s++) if ((weights[s] as number) > 0) weights[s] = Math.max(1, (weights[s] as number) >> 1);
  }
}

function buildLengths(weights: readonly number[]): number[] {
  const lengths = new Array<number>(weights.length).fill(0);
  const nodes: Node[] = [];
  for (let s = 0; s < weights.length; s++) if ((weights[s] as number) > 0) nodes.push({ weight: weights[s] as number, symbol: s });
  if (nodes.length === 0) return lengths;
  if (nodes.length === 1) {
    lengths[(nodes[0] as Node).symbol] = 1;
    return lengths;
  }
  nodes.sort((a, b) => a.weight - b.weight || a.symbol - b.symbol);
  // Two queues: leaves in order, merged nodes in the order they were made (their weights never
  // fall), taking a leaf before a merged node of equal weight.
  const merged: Node[] = [];
  let li = 0;
  let mi = 0;
  const take = (): Node => {
    const leaf = nodes[li];
    const inner = merged[mi];
    if (leaf !== undefined && (inner === undefined || leaf.weight <= inner.weight)) {
      li++;
      return leaf;
    }
    mi++;
    return inner as Node;
  };
  for (let left = nodes.length; left > 1; left--) {
    const a = take();
    const b = take();
    merged.push({ weight: a.weight + b.weight, symbol: -1, left: a, right: b });
  }
  const stack: [Node, number][] = [[merged[merged.length - 1] as Node, 0]];
  while (stack.length > 0) {
    const [node, depth] = stack.pop() as [Node, number];
    if (node.left === undefined) lengths[node.symbol] = depth;
    else {
      stack.push([node.left, depth + 1]);
      stack.push([node.right as Node, depth + 1]);
    }
  }
  return lengths;
}

/** Canonical codes, bit-reversed for writing least significant bit first. */
function canonicalCodes(lengths: readonly number[]): number[] {
  const max = Math.max(0, ...lengths);
  const counts = new Array<number>(max + 1).fill(0);
  for (const l of lengths) if (l > 0) counts[l] = (counts[l] as number) + 1;
  const next = new Array<number>(max + 1).fill(0);
  let code = 0;
  for (let bits = 1; bits <= max; bits++) {
    code = (code + (bits > 1 ? (counts[bits - 1] as number) : 0)) << 1;
    next[bits] = code;
  }
  const codes = new Array<number>(lengths.length).fill(0);
  for (let s = 0; s < lengths.length; s++) {
    const len = lengths[s] as number;
    if (len === 0) continue;
    const c = next[len] as number;
    next[len] = c + 1;
    let r = 0;
    for (let b = 0; b < len; b++) r |= ((c >> b) & 1) << (len - 1 - b);
    codes[s] = r;
  }
  return codes;
}

/** Run-length codes of the lengths: [symbol, extra value] pairs. */
function runLengths(lengths: readonly number[]): [number, number][] {
  const out: [number, number][] = [];
  for (let i = 0; i < lengths.length; ) {
    const len = lengths[i] as number;
    let run = 1;
    while (i + run < lengths.length && lengths[i + run] === len) run++;
    if (len === 0 && run >= 3) {
      let left = run;
      while (left >= 3) {
        if (left >= 11) {
          const n = Math.min(138, left);
          out.push([18, n - 11]);
          left -= n;
        } else {
          const n = Math.min(10, left);
          out.push([17, n - 3]);
          left -= n;
        }
      }
      for (; left > 0; left--) out.push([0, 0]);
    } else if (len !== 0 && run >= 4) {
      out.push([len, 0]);
      let left = run - 1;
      while (left >= 3) {
        const n = Math.min(6, left);
        out.push([16, n - 3]);
        left -= n;
      }
      for (; left > 0; left--) out.push([len, 0]);
    } else {
      for (let j = 0; j < run; j++) out.push([len, 0]);
    }
    i += run;
  }
  return out;
}

/** One raw DEFLATE stream: a single final block with dynamic Huffman codes. */
export function deflateRaw(input: Uint8Array): Uint8Array {
  const tokens = matchTokens(input);
  const litFreq = new Array<number>(286).fill(0);
  const distFreq = new Array<number>(30).fill(0);
  for (const t of tokens) {
    if (t < 256) litFreq[t] = (litFreq[t] as number) + 1;
    else {
      const code = 257 + (LENGTH_CODE[t >>> 16] as number);
      litFreq[code] = (litFreq[code] as number) + 1;
      const d = distanceCode(t & 0xffff);
      distFreq[d] = (distFreq[d] as number) + 1;
    }
  }
  litFreq[END_OF_BLOCK] = 1;
  let used = distFreq.filter((f) => f > 0).length;
  for (let d = 0; used < 2 && d < 30; d++) {
    if (distFreq[d] === 0) {
      distFreq[d] = 1;
      used++;
    }
  }
  const litLengths = codeLengths(litFreq, 15);
  const distLengths = codeLengths(distFreq, 15);
  const litCodes = canonicalCodes(litLengths);
  const distCodes = canonicalCodes(distLengths);
  let hlit = 286;
  while (hlit > 257 && litLengths[hlit - 1] === 0) hlit--;
  let hdist = 30;
  while (hdist > 1 && distLengths[hdist - 1] === 0) hdist--;
  const runs = runLengths([...litLengths.slice(0, hlit), ...distLengths.slice(0, hdist)]);
  const clFreq = new Array<number>(19).fill(0);
  for (const [sym] of runs) clFreq[sym] = (clFreq[sym] as number) + 1;
  const clLengths = codeLengths(clFreq, 7);
  const clCodes = canonicalCodes(clLengths);
  let hclen = 19;
  while (hclen > 4 && clLengths[CODE_LENGTH_ORDER[hclen - 1] as number] === 0) hclen--;

  const out = new BitWriter(Math.floor(input.length * 1.2) + 1024);
  out.write(1, 1);
  out.write(2, 2);
  out.write(hlit - 257, 5);
  out.write(hdist - 1, 5);
  out.write(hclen - 4, 4);
  for (let i = 0; i < hclen; i++) out.write(clLengths[CODE_LENGTH_ORDER[i] as number] as number, 3);
  for (const [sym, extra] of runs) {
    out.write(clCodes[sym] as number, clLengths[sym] as number);
    if (sym === 16) out.write(extra, 2);
    else if (sym === 17) out.write(extra, 3);
    else if (sym === 18) out.write(extra, 7);
  }
  for (const t of tokens) {
    if (t < 256) {
      out.write(litCodes[t] as number, litLengths[t] as number);
      continue;
    }
    const len = t >>> 16;
    const lc = LENGTH_CODE[len] as number;
    out.write(litCodes[257 + lc] as number, litLengths[257 + lc] as number);
    const le = LENGTH_EXTRA[lc] as number;
    if (le > 0) out.write(len - (LENGTH_BASE[lc] as number), le);
    const dist = t & 0xffff;
    const dc = distanceCode(dist);
    out.write(distCodes[dc] as number, distLengths[dc] as number);
    const de = DIST_EXTRA[dc] as number;
    if (de > 0) out.write(dist - (DIST_BASE[dc] as number), de);
  }
  out.write(litCodes[END_OF_BLOCK] as number, litLengths[END_OF_BLOCK] as number);
  return out.finish();
}
