// Headers of the helper's network script: lower-case names, values of one name joined with
// ", ", iteration in name order.

const token = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
const edgeBlanks = /^[\t\n\r ]+|[\t\n\r ]+$/g;
const forbidden = /[\0\r\n]/;

function headerName(name: unknown): string {
  const text = String(name);
  if (!token.test(text)) throw new TypeError("Headers: not a header name: " + text);
  return text.toLowerCase();
}

function headerValue(value: unknown): string {
  const text = String(value).replace(edgeBlanks, "");
  if (forbidden.test(text)) throw new TypeError("Headers: not a header value");
  return text;
}

export class Headers {
  readonly #values = new Map<string, string>();

  constructor(init?: unknown) {
    if (init === undefined || init === null) return;
    if (init instanceof Headers) {
      for (const [name, value] of init.#values) this.append(name, value);
      return;
    }
    if (typeof init !== "object" && typeof init !== "function") {
      throw new TypeError("Headers: takes headers, pairs or a record");
    }
    const iterate = (init as { [Symbol.iterator]?: unknown })[Symbol.iterator];
    if (typeof iterate === "function") {
      for (const item of init as Iterable<Iterable<unknown>>) {
        const pair = [...item];
        if (pair.length !== 2) throw new TypeError("Headers: each pair must have two items");
        this.append(pair[0], pair[1]);
      }
      return;
    }
    for (const key of Object.keys(init)) this.append(key, (init as Record<string, unknown>)[key]);
  }

  append(name: unknown, value: unknown): void {
    const key = headerName(name);
    const text = headerValue(value);
    const held = this.#values.get(key);
    this.#values.set(key, held === undefined ? text : held + ", " + text);
  }
  set(name: unknown, value: unknown): void {
    const key = headerName(name);
    this.#values.set(key, headerValue(value));
  }
  get(name: unknown): string | null {
    return this.#values.get(headerName(name)) ?? null;
  }
  has(name: unknown): boolean {
    return this.#values.has(headerName(name));
  }
  delete(name: unknown): void {
    this.#values.delete(headerName(name));
  }
  forEach(fn: (value: string, name: string, headers: Headers) => void, self?: unknown): void {
    if (typeof fn !== "function") throw new TypeError("Headers: forEach takes a function");
    for (const [name, value] of this.entries()) fn.call(self, value, name, this);
  }
  *entries(): IterableIterator<[string, string]> {
    // Names compare by UTF-16 code units; they are ASCII tokens here.
    const names = [...this.#values.keys()].sort();
    for (const name of names) {
      const value = this.#values.get(name);
      if (value !== undefined) yield [name, value];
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
}
