// Words that only the disk holds. A device keeps the acked words it needs in memory and marks
// the rest `ON_DISK`; a synchronous read of such words fails with `WordsNotRead`, and an
// asynchronous one fetches them through the reader the disk registered for its texts map.
//
// Single-threaded; the maps belong to the thread that owns the engine.

/** Marks acked words that only the disk holds. */
export const ON_DISK: unique symbol = Symbol("ON_DISK");
export type Words = string | typeof ON_DISK;

/** A synchronous read of words that only the disk holds. */
export class WordsNotRead extends Error {
  constructor(readonly key: string) {
    super("engine: words not read from the disk: " + key.split("\0").join(" "));
    this.name = "WordsNotRead";
  }
}

export type WordsReader = (keys: readonly string[]) => Promise<ReadonlyMap<string, string>>;

const readers = new WeakMap<Map<string, unknown>, WordsReader>();

/** Registers the disk's reader for a texts map. */
export function readWordsWith(texts: Map<string, unknown>, reader: WordsReader): void {
  readers.set(texts, reader);
}

/** The words of a key, at once: undefined when not held, `WordsNotRead` when only the disk holds them. */
export function wordsNow(texts: ReadonlyMap<string, unknown>, key: string): string | undefined {
  const words = texts.get(key);
  if (words === ON_DISK) throw new WordsNotRead(key);
  return typeof words === "string" ? words : undefined;
}

/** The words of a key, read from the disk when only the disk holds them. */
export async function readWords(texts: Map<string, unknown>, key: string): Promise<string | undefined> {
  const words = texts.get(key);
  if (words !== ON_DISK) return typeof words === "string" ? words : undefined;
  const reader = readers.get(texts);
  if (reader === undefined) throw new WordsNotRead(key);
  const read = (await reader([key])).get(key);
  if (read === undefined) throw new WordsNotRead(key);
  return read;
}

/** Sets (or, for undefined, deletes) a key without telling the map's watchers. */
export function quietly<K, V>(map: Map<K, V>, key: K, value: V | undefined): void {
  if (value === undefined) Map.prototype.delete.call(map, key);
  else Map.prototype.set.call(map, key, value);
}
