// The binary requests between the page and the native side: method codes, payloads and the
// fast road's frames. Numbers are little-endian; a text is a u32 byte count and its UTF-8.

export const PAGE_SIZE = 8_388_608;

export const Method = {
  ping: 0,
  page: 1,
  filesWrite: 10,
  filesCommit: 11,
  filesAbort: 12,
  filesRead: 13,
  mirrorScan: 20,
  mirrorExecute: 21,
} as const;
export type MethodCode = (typeof Method)[keyof typeof Method];

const encoder = new TextEncoder();

// Builds one payload field by field.
export class PayloadWriter {
  private parts: Uint8Array[] = [];
  private length = 0;

  u32(value: number): this {
    if (!Number.isInteger(value) || value < 0 || value > 0xffffffff) {
      throw new RangeError(`not a u32: ${value}`);
    }
    const field = new Uint8Array(4);
    new DataView(field.buffer).setUint32(0, value, true);
    return this.bytes(field);
  }

  u64(value: number): this {
    if (!Number.isSafeInteger(value) || value < 0) throw new RangeError(`not a u64: ${value}`);
    const field = new Uint8Array(8);
    new DataView(field.buffer).setBigUint64(0, BigInt(value), true);
    return this.bytes(field);
  }

  text(value: string): this {
    const utf8 = encoder.encode(value);
    return this.u32(utf8.length).bytes(utf8);
  }

  bytes(value: Uint8Array): this {
    this.parts.push(value);
    this.length += value.length;
    return this;
  }

  finish(): Uint8Array {
    if (this.parts.length === 1 && this.parts[0]) return this.parts[0];
    const out = new Uint8Array(this.length);
    let at = 0;
    for (const part of this.parts) {
      out.set(part, at);
      at += part.length;
    }
    return out;
  }
}

export const payload = {
  ping: (bytes: Uint8Array) => bytes,
  page: (requestId: number, index: number) => new PayloadWriter().u32(requestId).u32(index).finish(),
  filesWrite: (key: string, offset: number, bytes: Uint8Array) =>
    new PayloadWriter().text(key).u64(offset).bytes(bytes).finish(),
  filesCommit: (key: string, total: number) => new PayloadWriter().text(key).u64(total).finish(),
  filesAbort: (key: string) => new PayloadWriter().text(key).finish(),
  filesRead: (key: string, offset: number, length: number) =>
    new PayloadWriter().text(key).u64(offset).u32(length).finish(),
  /** Flags: 1, a root id follows; 2, the stamps the page holds follow (after the root id). */
  mirrorScan: (folder: string, rootId?: string, known?: string) => {
    const writer = new PayloadWriter().text(folder).u32((rootId === undefined ? 0 : 1) | (known === undefined ? 0 : 2));
    if (rootId !== undefined) writer.text(rootId);
    if (known !== undefined) writer.text(known);
    return writer.finish();
  },
  mirrorExecute: (folder: string, diskOpJson: string) =>
    new PayloadWriter().text(folder).bytes(encoder.encode(diskOpJson)).finish(),
};

export function readU64(bytes: Uint8Array, at = 0): number {
  const value = new DataView(bytes.buffer, bytes.byteOffset + at, 8).getBigUint64(0, true);
  if (value > BigInt(Number.MAX_SAFE_INTEGER)) throw new RangeError("a length past 2^53");
  return Number(value);
}

// The invoke road's request: u32 method code, u32 request id, then the payload.
export function invokeBody(method: MethodCode, requestId: number, body: Uint8Array): Uint8Array {
  return new PayloadWriter().u32(method).u32(requestId).bytes(body).finish();
}

export type SlotNotice = { t: "tg-transport"; g: number; slot: number; cap: number };
export type ReplyFrame = { t: "tg-transport"; g: number; r: number; len: number; total: number };
export type ErrorFrame = { t: "tg-transport"; g: number; r: number; err: string };
export type Frame = SlotNotice | ReplyFrame | ErrorFrame;

// The length of the frame at the start of `bytes`: a JSON object with no nested objects, so
// it ends at the first "}" outside a string. Bytes after it are the answer's.
export function frameLength(bytes: Uint8Array, from = 0): number {
  let inString = false;
  for (let i = from; i < bytes.length; i += 1) {
    const b = bytes[i];
    if (inString) {
      if (b === 0x5c) i += 1; // backslash: the next byte is escaped
      else if (b === 0x22) inString = false;
    } else if (b === 0x22) {
      inString = true;
    } else if (b === 0x7d) {
      return i + 1 - from;
    }
  }
  throw new SyntaxError("a fast-road answer without a whole frame");
}

const decoder = new TextDecoder();

// Reads the frames that follow each other at the start of `bytes`; stops after `count`.
export function readFrames(bytes: Uint8Array, count = Infinity): { frames: Frame[]; end: number } {
  const frames: Frame[] = [];
  let at = 0;
  while (at < bytes.length && frames.length < count) {
    const length = frameLength(bytes, at);
    const frame: unknown = JSON.parse(decoder.decode(bytes.subarray(at, at + length)));
    if (!isFrame(frame)) throw new SyntaxError("not a fast-road frame");
    frames.push(frame);
    at += length;
  }
  return { frames, end: at };
}

function isFrame(value: unknown): value is Frame {
  return typeof value === "object" && value !== null && (value as { t?: unknown }).t === "tg-transport";
}

export function isErrorFrame(frame: Frame): frame is ErrorFrame {
  return "err" in frame;
}

export function isReplyFrame(frame: Frame): frame is ReplyFrame {
  return "total" in frame;
}

export type TransportInfo = {
  fast: boolean;
  whyNot: string | null;
  slotCaps: number[];
  pageMax: number;
  carrier: "scheme" | null;
  route: string | null;
};
