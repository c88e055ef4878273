// URL and URLSearchParams of the helper's network script. Parsing is the host's (the WHATWG
// parser behind op_helper_url_parse); the query's form coding is done here.
import type { UrlParts } from "../core";

export interface UrlHost {
  parse(href: string, base: string | null): UrlParts | null;
  // UTF-8 bytes of a text (lone surrogates as U+FFFD).
  encode(text: string): Uint8Array;
  // The text of UTF-8 bytes, ill-formed sequences replaced; a leading byte-order mark dropped.
  decode(bytes: Uint8Array): string;
}

type Pair = [string, string];

const loneSurrogate = /[\ud800-\udfff]/;
const formSafe = /^[A-Za-z0-9*\-._]*$/;
const hex = "0123456789ABCDEF";

function hexValue(byte: number): number {
  if (byte >= 0x30 && byte <= 0x39) return byte - 0x30;
  if (byte >= 0x41 && byte <= 0x46) return byte - 0x37;
  if (byte >= 0x61 && byte <= 0x66) return byte - 0x57;
  return -1;
}

function isFormSafeByte(byte: number): boolean {
  return (
    (byte >= 0x30 && byte <= 0x39) ||
    (byte >= 0x41 && byte <= 0x5a) ||
    (byte >= 0x61 && byte <= 0x7a) ||
    byte === 0x2a ||
    byte === 0x2d ||
    byte === 0x2e ||
    byte === 0x5f
  );
}

export function urlClasses(host: UrlHost) {
  // application/x-www-form-urlencoded, as the URL standard writes it.
  function formEncode(text: string): string {
    if (formSafe.test(text)) return text;
    let out = "";
    for (const byte of host.encode(text)) {
      if (isFormSafeByte(byte)) out += String.fromCharCode(byte);
      else if (byte === 0x20) out += "+";
      else out += "%" + hex[byte >> 4]! + hex[byte & 15]!;
    }
    return out;
  }

  function formDecode(text: string): string {
    const spaced = text.replace(/\+/g, " ");
    if (!spaced.includes("%") && !loneSurrogate.test(spaced)) return spaced;
    const bytes = host.encode(spaced);
    const out = new Uint8Array(bytes.length);
    let length = 0;
    for (let i = 0; i < bytes.length; i += 1) {
      const byte = bytes[i]!;
      if (byte === 0x25 && i + 2 < bytes.length) {
        const high = hexValue(bytes[i + 1]!);
        const low = hexValue(bytes[i + 2]!);
        if (high >= 0 && low >= 0) {
          out[length++] = high * 16 + low;
          i += 2;
          continue;
        }
      }
      out[length++] = byte;
    }
    const decoded = out.subarray(0, length);
    // The host's decoder drops a leading byte-order mark; a form value keeps it.
    const bom = length >= 3 && decoded[0] === 0xef && decoded[1] === 0xbb && decoded[2] === 0xbf;
    return (bom ? "\ufeff" : "") + host.decode(decoded);
  }

  function parseQuery(query: string): Pair[] {
    const text = query.startsWith("?") ? query.slice(1) : query;
    const pairs: Pair[] = [];
    for (const part of text.split("&")) {
      if (part === "") continue;
      const at = part.indexOf("=");
      pairs.push(
        at < 0 ? [formDecode(part), ""] : [formDecode(part.slice(0, at)), formDecode(part.slice(at + 1))],
      );
    }
    return pairs;
  }

  // The seams between a URL and the params it owns.
  let setPairs: (params: URLSearchParams, pairs: Pair[]) => void = () => {};
  let setOwner: (params: URLSearchParams, owner: (query: string) => void) => void = () => {};

  class URLSearchParams {
    #pairs: Pair[] = [];
    #owner: ((query: string) => void) | null = null;

    constructor(init: unknown = "") {
      if (init instanceof URLSearchParams) {
        this.#pairs = init.#pairs.map(([name, value]): Pair => [name, value]);
      } else if ((typeof init === "object" && init !== null) || typeof init === "function") {
        const iterate = (init as { [Symbol.iterator]?: unknown })[Symbol.iterator];
        if (typeof iterate === "function") {
          for (const item of init as Iterable<Iterable<unknown>>) {
            const pair = [...item];
            if (pair.length !== 2) throw new TypeError("URLSearchParams: each pair must have two items");
            this.#pairs.push([String(pair[0]), String(pair[1])]);
          }
        } else {
          for (const key of Object.keys(init)) {
            this.#pairs.push([key, String((init as Record<string, unknown>)[key])]);
          }
        }
      } else {
        this.#pairs = parseQuery(String(init));
      }
    }

    static {
      setPairs = (params, pairs) => {
        params.#pairs = pairs;
      };
      setOwner = (params, owner) => {
        params.#owner = owner;
      };
    }

    get size(): number {
      return this.#pairs.length;
    }
    append(name: unknown, value: unknown): void {
      this.#pairs.push([String(name), String(value)]);
      this.#changed();
    }
    delete(name: unknown, value?: unknown): void {
      const key = String(name);
      const only = value === undefined ? undefined : String(value);
      this.#pairs = this.#pairs.filter(([n, v]) => n !== key || (only !== undefined && v !== only));
      this.#changed();
    }
    get(name: unknown): string | null {
      const key = String(name);
      return this.#pairs.find(([n]) => n === key)?.[1] ?? null;
    }
    getAll(name: unknown): string[] {
      const key = String(name);
      return this.#pairs.filter(([n]) => n === key).map(([, v]) => v);
    }
    has(name: unknown, value?: unknown): boolean {
      const key = String(name);
      const only = value === undefined ? undefined : String(value);
      return this.#pairs.some(([n, v]) => n === key && (only === undefined || v === only));
    }
    set(name: unknown, value: unknown): void {
      const key = String(name);
      const text = String(value);
      const at = this.#pairs.findIndex(([n]) => n === key);
      if (at < 0) {
        this.#pairs.push([key, text]);
      } else {
        this.#pairs[at] = [key, text];
        this.#pairs = this.#pairs.filter(([n], i) => i <= at || n !== key);
      }
      this.#changed();
    }
    sort(): void {
      // Array.prototype.sort is stable; names compare by UTF-16 code units.
      this.#pairs.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
      this.#changed();
    }
    forEach(fn: (value: string, name: string, params: URLSearchParams) => void, self?: unknown): void {
      if (typeof fn !== "function") throw new TypeError("URLSearchParams: forEach takes a function");
      for (let i = 0; i < this.#pairs.length; i += 1) {
        const [name, value] = this.#pairs[i]!;
        fn.call(self, value, name, this);
      }
    }
    *entries(): IterableIterator<[string, string]> {
      for (let i = 0; i < this.#pairs.length; i += 1) {
        const [name, value] = this.#pairs[i]!;
        yield [name, value];
      }
    }
    *keys(): IterableIterator<string> {
      for (const [name] of this.entries()) yield name;
    }
    *values(): IterableIterator<string> {
      for (const [, value] of this.entries()) yield value;
    }
    [Symbol.iterator](): IterableIterator<[string, string]> {
      return this.entries();
    }
    toString(): string {
      return this.#pairs.map(([name, value]) => formEncode(name) + "=" + formEncode(value)).join("&");
    }
    #changed(): void {
      this.#owner?.(this.toString());
    }
  }

  // Where a serialized URL's query and fragment begin: "?" and "#" elsewhere are escaped.
  function splitHref(href: string): { stem: string; fragment: string } {
    const hashAt = href.indexOf("#");
    const beforeHash = hashAt < 0 ? href : href.slice(0, hashAt);
    const queryAt = beforeHash.indexOf("?");
    return {
      stem: queryAt < 0 ? beforeHash : beforeHash.slice(0, queryAt),
      fragment: hashAt < 0 ? "" : href.slice(hashAt),
    };
  }

  class URL {
    #parts: UrlParts;
    readonly #params = new URLSearchParams();

    constructor(url: unknown, base?: unknown) {
      const href = String(url);
      const parts = host.parse(href, base === undefined ? null : String(base));
      if (parts === null) throw new TypeError("Invalid URL: " + href);
      this.#parts = parts;
      setPairs(this.#params, parseQuery(parts.search));
      setOwner(this.#params, (query) => {
        const { stem, fragment } = splitHref(this.#parts.href);
        const again = host.parse(stem + (query === "" ? "" : "?" + query) + fragment, null);
        if (again !== null) this.#parts = again;
      });
    }

    #reparse(href: string, shown: string): void {
      const parts = host.parse(href, null);
      if (parts === null) throw new TypeError("Invalid URL: " + shown);
      this.#parts = parts;
      setPairs(this.#params, parseQuery(parts.search));
    }

    get href(): string {
      return this.#parts.href;
    }
    set href(value: unknown) {
      const text = String(value);
      this.#reparse(text, text);
    }
    get origin(): string {
      return this.#parts.origin;
    }
    get protocol(): string {
      return this.#parts.protocol;
    }
    get username(): string {
      return this.#parts.username;
    }
    get password(): string {
      return this.#parts.password;
    }
    get host(): string {
      return this.#parts.host;
    }
    get hostname(): string {
      return this.#parts.hostname;
    }
    get port(): string {
      return this.#parts.port;
    }
    get pathname(): string {
      return this.#parts.pathname;
    }
    get search(): string {
      return this.#parts.search;
    }
    set search(value: unknown) {
      const text = String(value);
      const { stem, fragment } = splitHref(this.#parts.href);
      // A "#" inside the query is escaped, so that it cannot start a fragment.
      const query = text === "" || text === "?" ? "" : (text.startsWith("?") ? text : "?" + text).replace(/#/g, "%23");
      const href = stem + query + fragment;
      this.#reparse(href, href);
    }
    get hash(): string {
      return this.#parts.hash;
    }
    get searchParams(): URLSearchParams {
      return this.#params;
    }
    toString(): string {
      return this.#parts.href;
    }
    toJSON(): string {
      return this.#parts.href;
    }
    static canParse(url: unknown, base?: unknown): boolean {
      return host.parse(String(url), base === undefined ? null : String(base)) !== null;
    }
    static parse(url: unknown, base?: unknown): URL | null {
      return URL.canParse(url, base) ? new URL(url, base) : null;
    }
  }

  return { URL, URLSearchParams };
}

export type UrlClasses = ReturnType<typeof urlClasses>;
export type HelperURL = InstanceType<UrlClasses["URL"]>;
