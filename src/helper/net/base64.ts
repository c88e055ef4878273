// btoa and atob over binary strings (one character per byte), with the standard base64
// alphabet and "=" fill.
import type { DOMExceptionClass } from "./events";

const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A plain array: the script makes no array buffer at load, so a run's buffer room is all the
// bundle's.
const valueOf: number[] = new Array<number>(128).fill(-1);
for (let i = 0; i < alphabet.length; i += 1) valueOf[alphabet.charCodeAt(i)] = i;

export function base64Functions(DOMException: DOMExceptionClass) {
  function btoa(data: unknown): string {
    const text = String(data);
    for (let i = 0; i < text.length; i += 1) {
      if (text.charCodeAt(i) > 255) {
        throw new DOMException(
          "The string to be encoded contains characters outside of the Latin1 range.",
          "InvalidCharacterError",
        );
      }
    }
    let out = "";
    for (let i = 0; i < text.length; i += 3) {
      const a = text.charCodeAt(i);
      const b = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
      const c = i + 2 < text.length ? text.charCodeAt(i + 2) : 0;
      out += alphabet[a >> 2]!;
      out += alphabet[((a & 3) << 4) | (b >> 4)]!;
      out += i + 1 < text.length ? alphabet[((b & 15) << 2) | (c >> 6)]! : "=";
      out += i + 2 < text.length ? alphabet[c & 63]! : "=";
    }
    return out;
  }

  function atob(data: unknown): string {
    let text = String(data).replace(/[\t\n\f\r ]/g, "");
    if (text.length % 4 === 0) {
      if (text.endsWith("==")) text = text.slice(0, -2);
      else if (text.endsWith("=")) text = text.slice(0, -1);
    }
    const refuse = () =>
      new DOMException("The string to be decoded is not correctly encoded.", "InvalidCharacterError");
    if (text.length % 4 === 1) throw refuse();
    let out = "";
    let bits = 0;
    let held = 0;
    for (let i = 0; i < text.length; i += 1) {
      const code = text.charCodeAt(i);
      const value = code < 128 ? valueOf[code]! : -1;
      if (value < 0) throw refuse();
      bits = (bits << 6) | value;
      held += 6;
      if (held >= 8) {
        held -= 8;
        out += String.fromCharCode((bits >> held) & 255);
      }
    }
    return out;
  }

  return { btoa, atob };
}
