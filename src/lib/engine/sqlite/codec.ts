// The disk value codec: every value an engine store holds, as IndexedDB's structured clone
// would keep it, in two columns of the SQLite disk (a small type and a text). Plain JSON-able
// values stay readable JSON; only what JSON cannot hold exactly carries tagged nodes.
//
// Pure; callable from any thread. Decoding never recurses (hostile nesting cannot exhaust the
// stack) and never reaches an inherited member of its tables.

export const JSON_EXACT = 0;
export const RAW = 1;
export const TAGGED = 2;
export const UNDEF = 3;

/** Levels below the top value the encoder follows. */
export const MAX_DEPTH = 1000;

export interface Encoded {
  t: number;
  d: string | null;
}

/** What cannot be stored, named as the structured clone names it. */
export class DataCloneError extends Error {
  constructor(what: string) {
    super(`${what} could not be cloned.`);
    this.name = "DataCloneError";
  }
}

type Ctor<T = object> = new (...args: never[]) => T;
type ViewCtor = new (buffer: ArrayBuffer, offset: number, length: number) => ArrayBufferView;

const hasOwn = (o: object, k: PropertyKey): boolean => Object.prototype.hasOwnProperty.call(o, k);
/** A table's entry by its own member only: a name from stored data never reaches Object's. */
function ownOf<T>(table: Record<string, T>, key: unknown): T | undefined {
  return typeof key === "string" && hasOwn(table, key) ? table[key] : undefined;
}

function setOwn(target: object, key: PropertyKey, value: unknown): void {
  // eslint-disable-next-line no-restricted-properties -- members of arrays and maps alike, by any stored key
  Object.defineProperty(target, key, { value, writable: true, enumerable: true, configurable: true });
}

const ERRORS: Record<string, Ctor<Error>> = Object.assign(Object.create(null) as Record<string, Ctor<Error>>, {
  Error,
  EvalError,
  RangeError,
  ReferenceError,
  SyntaxError,
  TypeError,
  URIError,
});

const VIEW_NAMES = [
  "Int8Array",
  "Uint8Array",
  "Uint8ClampedArray",
  "Int16Array",
  "Uint16Array",
  "Int32Array",
  "Uint32Array",
  "Float32Array",
  "Float64Array",
  "BigInt64Array",
  "BigUint64Array",
  "Float16Array",
];
const VIEWS: Record<string, ViewCtor> = Object.create(null) as Record<string, ViewCtor>;
for (const name of VIEW_NAMES) {
  const global = globalThis as unknown as Record<string, unknown>;
  if (typeof global[name] === "function") VIEWS[name] = global[name] as ViewCtor;
}
VIEWS.DataView = DataView as unknown as ViewCtor;

// Built-in accessors and methods that answer only for their own kind (a brand check), so that
// a wrong Symbol.toStringTag cannot pass one kind off as another.
function getter(proto: object, name: string): (this: unknown) => unknown {
  const descriptor = Object.getOwnPropertyDescriptor(proto, name);
  if (!descriptor?.get) throw new Error(`disk codec: no ${name} accessor`);
  return descriptor.get;
}
function branded(check: (this: unknown) => unknown, value: object): boolean {
  try {
    check.call(value);
    return true;
  } catch {
    return false;
  }
}
const TYPED_ARRAY_PROTO = Object.getPrototypeOf(Uint8Array.prototype) as object;
const typedArrayName = (() => {
  const tag = Object.getOwnPropertyDescriptor(TYPED_ARRAY_PROTO, Symbol.toStringTag)?.get;
  return (value: object): string | undefined => tag?.call(value) as string | undefined;
})();
const BRANDS = {
  date: Date.prototype.getTime as (this: unknown) => unknown,
  regexpSource: getter(RegExp.prototype, "source"),
  regexpFlags: getter(RegExp.prototype, "flags"),
  mapSize: getter(Map.prototype, "size"),
  setSize: getter(Set.prototype, "size"),
  bufferLength: getter(ArrayBuffer.prototype, "byteLength"),
  sharedLength: typeof SharedArrayBuffer === "function" ? getter(SharedArrayBuffer.prototype, "byteLength") : null,
  dataViewBuffer: getter(DataView.prototype, "buffer"),
  typedBuffer: getter(TYPED_ARRAY_PROTO, "buffer"),
  number: Number.prototype.valueOf as (this: unknown) => unknown,
  string: String.prototype.valueOf as (this: unknown) => unknown,
  boolean: Boolean.prototype.valueOf as (this: unknown) => unknown,
  bigint: BigInt.prototype.valueOf as (this: unknown) => unknown,
  weakMap: function (this: unknown) {
    return WeakMap.prototype.has.call(this as WeakMap<object, unknown>, {});
  },
  weakSet: function (this: unknown) {
    return WeakSet.prototype.has.call(this as WeakSet<object>, {});
  },
  weakRef:
    typeof WeakRef === "function"
      ? function (this: unknown) {
          return WeakRef.prototype.deref.call(this as WeakRef<object>);
        }
      : null,
};
const objectText = (value: object): string => Object.prototype.toString.call(value);

const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

// --- base64 (standard alphabet, "=" padding), for buffers

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const INDEX = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; i++) INDEX[ALPHABET.charCodeAt(i)] = i;

function toBase64(bytes: Uint8Array): string {
  let out = "";
  const at = (i: number): number => bytes[i] ?? 0;
  const digit = (n: number): string => ALPHABET.charAt(n & 63);
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += digit(n >> 18) + digit(n >> 12) + digit(n >> 6) + digit(n);
  }
  if (i < bytes.length) {
    const n = (at(i) << 16) | (at(i + 1) << 8);
    out += digit(n >> 18) + digit(n >> 12);
    out += i + 1 < bytes.length ? digit(n >> 6) + "=" : "==";
  }
  return out;
}

function fromBase64(text: unknown): ArrayBuffer {
  if (typeof text !== "string" || text.length % 4 !== 0) throw new Error("disk codec: a buffer that is not base64");
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  const bytes = new Uint8Array((text.length / 4) * 3 - padding);
  let at = 0;
  for (let i = 0; i < text.length; i += 4) {
    let n = 0;
    for (let j = 0; j < 4; j++) {
      const c = text.charCodeAt(i + j);
      const isPad = c === 61 && i + 4 === text.length && j >= 4 - padding;
      const v = isPad ? 0 : c < 128 ? (INDEX[c] ?? -1) : -1;
      if (v < 0) throw new Error("disk codec: a buffer that is not base64");
      n = (n << 6) | v;
    }
    if (at < bytes.length) bytes[at++] = n >> 16;
    if (at < bytes.length) bytes[at++] = (n >> 8) & 255;
    if (at < bytes.length) bytes[at++] = n & 255;
  }
  return bytes.buffer;
}

// --- encode

class Walker {
  special = false;
  private readonly numbers = new Map<object, number>();

  private number(value: object): void {
    this.numbers.set(value, this.numbers.size);
  }

  private tag(node: Record<string, unknown>): Record<string, unknown> {
    this.special = true;
    return node;
  }

  private walkNumber(value: number): unknown {
    if (Number.isFinite(value) && !Object.is(value, -0)) return value;
    return this.tag({ $: "n", v: Object.is(value, -0) ? "-0" : String(value) });
  }

  private plain(value: object, depth: number): Record<string, unknown> {
    this.number(value);
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(value)) {
      const stored = key.startsWith("$") ? ((this.special = true), "$" + key) : key;
      setOwn(out, stored, this.walk((value as Record<string, unknown>)[key], depth + 1));
    }
    return out;
  }

  walk(value: unknown, depth: number): unknown {
    if (depth > MAX_DEPTH) throw new DataCloneError(`a value nested deeper than ${MAX_DEPTH}`);
    switch (typeof value) {
      case "string":
      case "boolean":
        return value;
      case "number":
        return this.walkNumber(value);
      case "undefined":
        return this.tag({ $: "u" });
      case "bigint":
        return this.tag({ $: "b", v: value.toString() });
      case "symbol":
        throw new DataCloneError(value.toString());
      case "function":
        throw new DataCloneError(`function ${value.name}`);
    }
    if (value === null) return null;
    const object = value as object;
    const seen = this.numbers.get(object);
    if (seen !== undefined) return this.tag({ $: "r", i: seen });
    if (Array.isArray(object)) return this.array(object, depth);
    const proto = Object.getPrototypeOf(object) as unknown;
    if (proto === Object.prototype || proto === null) return this.plain(object, depth);
    return this.builtIn(object, depth) ?? this.plain(object, depth);
  }

  private array(array: unknown[], depth: number): unknown {
    this.number(array);
    const keys = Object.keys(array);
    let dense = keys.length === array.length;
    for (let i = 0; dense && i < array.length; i++) dense = hasOwn(array, i);
    if (dense) return array.map((item) => this.walk(item, depth + 1));
    const pairs = keys.map((key) => [key, this.walk((array as unknown as Record<string, unknown>)[key], depth + 1)]);
    return this.tag({ $: "a", n: array.length, e: pairs });
  }

  // The kinds recognised by their brands, in a fixed order; undefined for a class instance.
  private builtIn(object: object, depth: number): unknown {
    if (branded(BRANDS.date, object)) {
      this.number(object);
      return this.tag({ $: "D", v: this.walkNumber(BRANDS.date.call(object) as number) });
    }
    if (object !== RegExp.prototype && branded(BRANDS.regexpSource, object)) {
      this.number(object);
      return this.tag({ $: "R", s: BRANDS.regexpSource.call(object), f: BRANDS.regexpFlags.call(object) });
    }
    if (branded(BRANDS.mapSize, object)) {
      this.number(object);
      const pairs: unknown[] = [];
      for (const [k, v] of Map.prototype.entries.call(object as Map<unknown, unknown>)) {
        pairs.push([this.walk(k, depth + 1), this.walk(v, depth + 1)]);
      }
      return this.tag({ $: "M", e: pairs });
    }
    if (branded(BRANDS.setSize, object)) {
      this.number(object);
      const items: unknown[] = [];
      for (const v of Set.prototype.values.call(object as Set<unknown>)) items.push(this.walk(v, depth + 1));
      return this.tag({ $: "S", e: items });
    }
    if (BRANDS.sharedLength && branded(BRANDS.sharedLength, object)) throw new DataCloneError("SharedArrayBuffer");
    if (branded(BRANDS.bufferLength, object)) {
      this.number(object);
      return this.tag({ $: "AB", v: toBase64(new Uint8Array(object as ArrayBuffer)) });
    }
    const viewName = typedArrayName(object) ?? (branded(BRANDS.dataViewBuffer, object) ? "DataView" : undefined);
    if (viewName !== undefined) return this.view(object as ArrayBufferView, viewName, depth);
    if (objectText(object) === "[object Error]" && !(Symbol.toStringTag in object)) return this.error(object as Error, depth);
    const boxed = this.boxed(object);
    if (boxed !== undefined) return boxed;
    if (
      branded(BRANDS.weakMap, object) ||
      branded(BRANDS.weakSet, object) ||
      (BRANDS.weakRef && branded(BRANDS.weakRef, object)) ||
      objectText(object) === "[object Promise]"
    ) {
      throw new DataCloneError(objectText(object));
    }
    return undefined;
  }

  private view(view: ArrayBufferView, name: string, depth: number): unknown {
    const buffer = (name === "DataView" ? BRANDS.dataViewBuffer : BRANDS.typedBuffer).call(view) as object;
    if (BRANDS.sharedLength && branded(BRANDS.sharedLength, buffer)) {
      throw new DataCloneError("a view of a SharedArrayBuffer");
    }
    this.number(view);
    const b = this.walk(buffer, depth + 1);
    const n = name === "DataView" ? view.byteLength : (view as unknown as { length: number }).length;
    return this.tag({ $: "V", c: name, b, o: view.byteOffset, n });
  }

  private error(error: Error, depth: number): unknown {
    this.number(error);
    const name = ownOf(ERRORS, error.name) ? error.name : "Error";
    const node: Record<string, unknown> = { $: "E", n: name };
    if (hasOwn(error, "message")) node.m = this.walk(error.message, depth + 1);
    if (typeof error.stack === "string") node.s = error.stack;
    if (hasOwn(error, "cause")) node.c = this.walk((error as { cause?: unknown }).cause, depth + 1);
    return this.tag(node);
  }

  private boxed(object: object): unknown {
    const kinds: [string, (this: unknown) => unknown][] = [
      ["Number", BRANDS.number],
      ["String", BRANDS.string],
      ["Boolean", BRANDS.boolean],
      ["BigInt", BRANDS.bigint],
    ];
    for (const [c, check] of kinds) {
      if (!branded(check, object)) continue;
      this.number(object);
      const v = check.call(object);
      const stored = c === "Number" ? this.walkNumber(v as number) : c === "BigInt" ? (v as bigint).toString() : v;
      return this.tag({ $: "P", c, v: stored });
    }
    return undefined;
  }
}

/** The value as its type and data; throws DataCloneError for what cannot be stored. */
export function encode(value: unknown): Encoded {
  if (value === undefined) return { t: UNDEF, d: null };
  if (typeof value === "string" && !value.includes("\u0000") && !LONE_SURROGATE.test(value)) {
    return { t: RAW, d: value };
  }
  const walker = new Walker();
  const tree = walker.walk(value, 0);
  return { t: walker.special ? TAGGED : JSON_EXACT, d: JSON.stringify(tree) };
}

// --- decode

type Task = () => void;

function fail(text: string, cause?: unknown): never {
  throw new Error(`disk codec: ${text}`, cause === undefined ? undefined : { cause });
}

/** What `make` builds from stored parts; a built-in's refusal (SyntaxError, RangeError) becomes the codec's own. */
function madeOf<T>(make: () => T, what: string): T {
  try {
    return make();
  } catch (e) {
    return fail(what, e);
  }
}

function numberOf(node: unknown): number {
  if (typeof node === "number") return node;
  if (typeof node === "object" && node !== null && (node as { $?: unknown }).$ === "n") {
    const v = (node as { v?: unknown }).v;
    return v === "-0" ? -0 : Number(v);
  }
  return fail("a number that is not a number");
}

/** Rebuilds a tagged tree with a work stack, registering objects in the encoder's order. */
function rebuild(tree: unknown): unknown {
  const registry: unknown[] = [];
  const stack: Task[] = [];
  let result: unknown;
  const build = (node: unknown, put: (value: unknown) => void): Task => () => {
    if (typeof node !== "object" || node === null) return put(node);
    if (Array.isArray(node)) {
      const array: unknown[] = new Array(node.length);
      registry.push(array);
      put(array);
      for (let i = node.length - 1; i >= 0; i--) stack.push(build(node[i], (v) => (array[i] = v)));
      return;
    }
    const record = node as Record<string, unknown>;
    if (!hasOwn(record, "$")) {
      const object: Record<string, unknown> = {};
      registry.push(object);
      put(object);
      const keys = Object.keys(record);
      for (const key of keys.reverse()) {
        const own = key.startsWith("$") ? key.slice(1) : key;
        stack.push(build(record[key], (v) => setOwn(object, own, v)));
      }
      return;
    }
    tagged(record, put);
  };
  const tagged = (node: Record<string, unknown>, put: (value: unknown) => void): void => {
    const tag = node.$;
    switch (tag) {
      case "u":
        return put(undefined);
      case "n":
        return put(numberOf(node));
      case "b":
        if (typeof node.v !== "string" || !/^-?[0-9]+$/.test(node.v)) fail("a BigInt that is not a number");
        return put(madeOf(() => BigInt(node.v as string), "a BigInt too large to make"));
      case "r": {
        const i = node.i;
        if (typeof i !== "number" || !Number.isInteger(i) || i < 0 || i >= registry.length) {
          fail("a reference to nothing");
        }
        return put(registry[i]);
      }
      case "a": {
        const n = node.n;
        if (typeof n !== "number" || !Number.isInteger(n) || n < 0 || n > 0xffffffff) fail("an array of no length");
        const array: unknown[] = new Array(n);
        registry.push(array);
        put(array);
        const pairs = Array.isArray(node.e) ? node.e : fail("an array without its entries");
        for (let i = pairs.length - 1; i >= 0; i--) {
          const pair = pairs[i] as unknown;
          if (!Array.isArray(pair) || typeof pair[0] !== "string") fail("an array entry that is not a pair");
          const key = pair[0];
          // An array's length is its own, never an entry: the array is made with it.
          if (key === "length") fail("an array entry named length");
          stack.push(build(pair[1], (v) => setOwn(array, key, v)));
        }
        return;
      }
      case "D": {
        const date = new Date(numberOf(node.v));
        registry.push(date);
        return put(date);
      }
      case "R": {
        const regexp = madeOf(() => new RegExp(String(node.s), String(node.f)), "a regular expression that cannot be made");
        registry.push(regexp);
        return put(regexp);
      }
      case "M": {
        const map = new Map<unknown, unknown>();
        registry.push(map);
        put(map);
        const pairs = Array.isArray(node.e) ? node.e : fail("a map without its entries");
        for (let i = pairs.length - 1; i >= 0; i--) {
          const pair = pairs[i] as unknown;
          if (!Array.isArray(pair)) fail("a map entry that is not a pair");
          const held: unknown[] = [];
          stack.push(() => void map.set(held[0], held[1]));
          stack.push(build(pair[1], (v) => (held[1] = v)));
          stack.push(build(pair[0], (v) => (held[0] = v)));
        }
        return;
      }
      case "S": {
        const set = new Set<unknown>();
        registry.push(set);
        put(set);
        const items = Array.isArray(node.e) ? node.e : fail("a set without its values");
        for (let i = items.length - 1; i >= 0; i--) {
          const held: unknown[] = [];
          stack.push(() => void set.add(held[0]));
          stack.push(build(items[i], (v) => (held[0] = v)));
        }
        return;
      }
      case "AB": {
        const buffer = fromBase64(node.v);
        registry.push(buffer);
        return put(buffer);
      }
      case "V": {
        const View = ownOf(VIEWS, node.c) ?? fail(`a view of no known class`);
        const place = registry.length;
        registry.push(undefined);
        const buffer = node.b as { $?: unknown } | null;
        if (typeof buffer !== "object" || buffer === null || (buffer.$ !== "AB" && buffer.$ !== "r")) {
          fail("a view whose buffer is not a buffer");
        }
        let made: unknown;
        stack.push(() => {
          if (!(made instanceof ArrayBuffer)) fail("a view whose buffer is not a buffer");
          const over = made;
          const view = madeOf(() => new View(over, Number(node.o), Number(node.n)), "a view outside its buffer");
          registry[place] = view;
          put(view);
        });
        stack.push(build(buffer, (v) => (made = v)));
        return;
      }
      case "E": {
        // A real error object (so that it is one again when stored again), without the stack
        // made here: only the stored one is kept.
        const Class = ownOf(ERRORS, node.n) ?? Error;
        const error = new Class();
        delete error.stack;
        registry.push(error);
        put(error);
        const hidden = (key: string, value: unknown) =>
          // eslint-disable-next-line no-restricted-properties -- an error's own members are not enumerable
          Object.defineProperty(error, key, { value, writable: true, enumerable: false, configurable: true });
        if (typeof node.s === "string") hidden("stack", node.s);
        if (hasOwn(node, "c")) stack.push(build(node.c, (v) => hidden("cause", v)));
        if (hasOwn(node, "m")) stack.push(build(node.m, (v) => hidden("message", v)));
        return;
      }
      case "P": {
        const v = node.v;
        let boxed: object;
        if (node.c === "Number") boxed = Object(numberOf(v)) as object;
        else if (node.c === "String" && typeof v === "string") boxed = Object(v) as object;
        else if (node.c === "Boolean" && typeof v === "boolean") boxed = Object(v) as object;
        else if (node.c === "BigInt" && typeof v === "string" && /^-?[0-9]+$/.test(v)) boxed = Object(BigInt(v)) as object;
        else return fail("a boxed value of no known kind");
        registry.push(boxed);
        return put(boxed);
      }
      default:
        return fail(`unknown tag ${String(tag)}`);
    }
  };
  stack.push(build(tree, (v) => (result = v)));
  // Each task is one node; the stack holds at most the nodes still to visit.
  for (let task = stack.pop(); task; task = stack.pop()) task();
  return result;
}

/** The value stored as (t, d); throws an Error "disk codec: …" for data it cannot read, and no other kind. */
export function decode(t: number, d: unknown): unknown {
  if (t === RAW && typeof d === "string") return d;
  if (t === UNDEF) return undefined;
  if (typeof d !== "string") throw new Error(`disk codec: no data for type ${t}`);
  const parsed = madeOf(() => JSON.parse(d) as unknown, `data of type ${t} that is not JSON`);
  if (t === JSON_EXACT) return parsed;
  if (t !== TAGGED) throw new Error(`disk codec: unknown type ${t}`);
  return rebuild(parsed);
}
