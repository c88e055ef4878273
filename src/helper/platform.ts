// The platform script of the helper host: the pieces of the web platform that the engine and
// the SQLite disk read, and nothing more, so that a new dependency fails loudly. Run first,
// as a classic script, before the network script and the bundle.
import { defineGlobal, helperCore, type TimerCallback } from "./core";

const core = helperCore();
const ops = core.ops;

function setTimeout(callback: TimerCallback, ms?: number, ...args: unknown[]) {
  if (typeof callback !== "function") throw new TypeError("a timer's callback is not a function");
  return core.createTimer(callback, Number(ms), args.length > 0 ? args : undefined, false, true);
}

function setInterval(callback: TimerCallback, ms?: number, ...args: unknown[]) {
  if (typeof callback !== "function") throw new TypeError("a timer's callback is not a function");
  return core.createTimer(callback, Number(ms), args.length > 0 ? args : undefined, true, true);
}

function clearTimer(timer: unknown) {
  if (typeof timer === "object" && timer !== null) core.cancelTimer(timer);
}

// One result array for every encodeInto call.
const encodeResult = new Uint32Array(2);

class TextEncoder {
  get encoding() {
    return "utf-8";
  }
  encode(input: unknown = "") {
    return core.encode(String(input));
  }
  encodeInto(source: unknown, destination: Uint8Array) {
    if (!(destination instanceof Uint8Array)) {
      throw new TypeError("encodeInto: destination is not a Uint8Array");
    }
    ops.op_helper_encode_into(String(source), destination, encodeResult);
    return { read: encodeResult[0], written: encodeResult[1] };
  }
}

const utf8Labels = new Set(["utf-8", "utf8", "unicode-1-1-utf-8"]);

interface DecoderOptions {
  fatal?: unknown;
  ignoreBOM?: unknown;
}

class TextDecoder {
  readonly #fatal: boolean;
  readonly #ignoreBOM: boolean;

  constructor(label: unknown = "utf-8", options: DecoderOptions = {}) {
    if (!utf8Labels.has(String(label).trim().toLowerCase())) {
      throw new RangeError(`TextDecoder: only utf-8 (${String(label)})`);
    }
    this.#fatal = Boolean(options?.fatal);
    this.#ignoreBOM = Boolean(options?.ignoreBOM);
  }
  get encoding() {
    return "utf-8";
  }
  get fatal() {
    return this.#fatal;
  }
  get ignoreBOM() {
    return this.#ignoreBOM;
  }
  decode(input?: ArrayBufferView | ArrayBuffer | ArrayLike<number>, options: { stream?: unknown } = {}) {
    if (options?.stream) throw new TypeError("TextDecoder: stream is not supported by this host");
    if (input === undefined) return "";
    let bytes: Uint8Array;
    if (input instanceof Uint8Array) {
      bytes = input;
    } else if (ArrayBuffer.isView(input)) {
      bytes = new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
    } else {
      bytes = new Uint8Array(input as ArrayBuffer);
    }
    // Checked before decoding, so that valid input is decoded once.
    if (this.#fatal && !ops.op_helper_utf8_valid(bytes)) {
      throw new TypeError("The encoded data was not valid for encoding utf-8");
    }
    const text = core.decode(bytes);
    const bom = bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf;
    return bom && this.#ignoreBOM ? "\ufeff" + text : text;
  }
}

function getRandomValues<T extends ArrayBufferView>(view: T): T {
  if (
    !ArrayBuffer.isView(view) ||
    view instanceof Float32Array ||
    view instanceof Float64Array ||
    view instanceof DataView
  ) {
    throw new TypeError("getRandomValues: an integer typed array");
  }
  if (view.byteLength > 65536) throw new Error("getRandomValues: QuotaExceededError");
  ops.op_helper_random_fill(new Uint8Array(view.buffer, view.byteOffset, view.byteLength));
  return view;
}

function randomUUID() {
  const bytes = getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

defineGlobal("setTimeout", setTimeout);
defineGlobal("setInterval", setInterval);
defineGlobal("clearTimeout", clearTimer);
defineGlobal("clearInterval", clearTimer);
defineGlobal("TextEncoder", TextEncoder);
defineGlobal("TextDecoder", TextDecoder);
defineGlobal("crypto", Object.freeze({ getRandomValues, randomUUID }));
defineGlobal("structuredClone", (value: unknown) => core.structuredClone(value));
