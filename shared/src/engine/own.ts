// Tables of the engine (kinds, mutators, indexes) are looked up by names that come from the
// wire; a name such as "constructor" or "__proto__" must find nothing rather than a member
// inherited through the prototype chain.
//
// Pure; callable from any thread.

const hasOwn = Object.prototype.hasOwnProperty;

/** The table's own member of that name; undefined when it has none or the table is undefined. */
export function ownOf<T>(table: Readonly<Record<string, T>> | undefined, name: string): T | undefined {
  if (table === undefined || !hasOwn.call(table, name)) return undefined;
  return table[name];
}
