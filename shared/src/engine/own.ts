// Tables of the engine (kinds, mutators, indexes) are looked up by names that come from the
// wire; a name such as "constructor" or "__proto__" must find nothing rather than a member
// inherited through the prototype chain. Maps keyed by names from people (property maps,
// option names, YAML names) are built by definition for the same reason: assigning to a key
// named "__proto__" would change the map's prototype instead of adding a key.
//
// Pure; callable from any thread.

const hasOwn = Object.prototype.hasOwnProperty;

/** The table's own member of that name; undefined when it has none or the table is undefined. */
export function ownOf<T>(table: Readonly<Record<string, T>> | undefined, name: string): T | undefined {
  if (table === undefined || !hasOwn.call(table, name)) return undefined;
  return table[name];
}

/** Whether the value is an object that has an own member of that name. */
export function hasOwnKey(table: unknown, name: string): boolean {
  return typeof table === "object" && table !== null && hasOwn.call(table, name);
}

/**
 * Sets an own, enumerable member so that every name is plain data. Names that a plain object
 * inherits ("__proto__", "constructor", "toString" ...) are defined, since assigning to them
 * would reach the inherited member; every other name is assigned, because defining every
 * member would turn the object into a slow dictionary.
 */
export function putOwn<T>(table: Record<string, T>, name: string, value: NoInfer<T>): void {
  // eslint-disable-next-line no-restricted-properties -- the one place members are defined
  if (hasOwn.call(Object.prototype, name)) Object.defineProperty(table, name, { value, enumerable: true, writable: true, configurable: true });
  else table[name] = value;
}

/** A shallow copy holding the map's own enumerable members, "__proto__" included; {} for none. */
export function copyOwn<T>(map: Readonly<Record<string, T>> | undefined): Record<string, T> {
  const out: Record<string, T> = {};
  if (map !== undefined) for (const name of Object.keys(map)) putOwn(out, name, map[name] as T);
  return out;
}

/**
 * An empty plain object that V8 keeps as a dictionary from the start. A map written under many
 * names that come in many orders (the field revisions of notes with differing properties) gets,
 * as an ordinary object, one hidden class per name per order, and each write of a new name
 * searches the transitions for its class: re-typing 2,000 notes' properties spent most of its
 * time there. A dictionary writes a new name as a hash insert; order and reads are as a plain
 * object's (the object holds nothing until written: deleting a member that is not the last is
 * what turns an object into a dictionary).
 */
export function dictionaryMap<T>(): Record<string, T> {
  const out: Record<string, unknown> = { a: 0, b: 0 };
  delete out["a"];
  delete out["b"];
  return out as Record<string, T>;
}

/** A plain object holding the entries in their order, each set by definition. */
export function objectOf<T>(entries: Iterable<readonly [string, T]>): Record<string, T> {
  const out: Record<string, T> = {};
  for (const [name, value] of entries) putOwn(out, name, value);
  return out;
}

/** Whether the value is a non-null object that is not a list. */
export function isPlainMap(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The value as a map when it is a non-null object that is not a list; else undefined. */
export function asMap(value: unknown): Record<string, unknown> | undefined {
  return isPlainMap(value) ? value : undefined;
}
