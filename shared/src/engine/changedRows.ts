// The rows a mutation or a request changed, in the order they were first changed, with the
// index keys each changed row gives, so that an index read can lay this request's changes over
// what the row source answered without scanning every changed row.
//
// Single-threaded; used by the thread that runs the transaction.

import { kindOf, type Kinds, type Row } from "./model";

/** Index slot name: kind, NUL, index name. */
export function slotOf(kind: string, index: string): string {
  return kind + "\0" + index;
}

/** The key a row gives in an index, or nothing when it is not in it. */
export function indexKeyOf(fn: (values: Row["values"]) => unknown, row: Row): string | undefined {
  const key = fn(row.values);
  return key === null || key === undefined ? undefined : String(key);
}

export class ChangedRows {
  private readonly rows = new Map<string, Row | null>();
  private readonly places = new Map<string, number>();
  private nextPlace = 0;
  /** slot -> index key -> row keys. */
  private readonly index = new Map<string, Map<string, Set<string>>>();

  constructor(private readonly kinds: Kinds) {}

  get size(): number {
    return this.rows.size;
  }

  has(key: string): boolean {
    return this.rows.has(key);
  }

  /** The changed row (null: removed); undefined when the key was not changed. */
  get(key: string): Row | null | undefined {
    return this.rows.get(key);
  }

  set(key: string, row: Row | null): void {
    const old = this.rows.get(key);
    if (old) this.unindex(key, old);
    if (!this.places.has(key)) this.places.set(key, this.nextPlace++);
    this.rows.set(key, row);
    if (row) this.reindex(key, row);
  }

  /**
   * Takes the row's index keys out before its transaction changes the row object in place; the
   * `set` that follows indexes it by its new values.
   */
  lift(key: string): void {
    const row = this.rows.get(key);
    if (row) this.unindex(key, row);
  }

  delete(key: string): void {
    const old = this.rows.get(key);
    if (old) this.unindex(key, old);
    this.rows.delete(key);
    this.places.delete(key);
  }

  clear(): void {
    this.rows.clear();
    this.places.clear();
    this.index.clear();
  }

  /** Row keys and rows in the order of first change. */
  entries(): IterableIterator<[string, Row | null]> {
    return this.rows.entries();
  }

  keys(): IterableIterator<string> {
    return this.rows.keys();
  }

  /** A key's place in the order of first change; -1 when it was not changed. */
  placeOf(key: string): number {
    return this.places.get(key) ?? -1;
  }

  /** The changed rows' keys that give this key in the index. */
  under(kind: string, index: string, key: string): ReadonlySet<string> {
    return this.index.get(slotOf(kind, index))?.get(key) ?? EMPTY;
  }

  /** Every index key of one index, with the changed rows that give it. */
  slot(kind: string, index: string): ReadonlyMap<string, ReadonlySet<string>> {
    return this.index.get(slotOf(kind, index)) ?? EMPTY_SLOT;
  }

  copy(): ChangedRows {
    const out = new ChangedRows(this.kinds);
    for (const [key, row] of this.rows) out.rows.set(key, row);
    for (const [key, place] of this.places) out.places.set(key, place);
    out.nextPlace = this.nextPlace;
    for (const [slot, keys] of this.index) {
      const copy = new Map<string, Set<string>>();
      for (const [key, rows] of keys) copy.set(key, new Set(rows));
      out.index.set(slot, copy);
    }
    return out;
  }

  private reindex(key: string, row: Row): void {
    const indexes = kindOf(this.kinds, row.kind)?.indexes;
    if (indexes === undefined) return;
    for (const name of Object.keys(indexes)) {
      const at = indexKeyOf(indexes[name] as (values: Row["values"]) => unknown, row);
      if (at === undefined) continue;
      const slot = slotOf(row.kind, name);
      let keys = this.index.get(slot);
      if (keys === undefined) this.index.set(slot, (keys = new Map()));
      let rows = keys.get(at);
      if (rows === undefined) keys.set(at, (rows = new Set()));
      rows.add(key);
    }
  }

  private unindex(key: string, row: Row): void {
    const indexes = kindOf(this.kinds, row.kind)?.indexes;
    if (indexes === undefined) return;
    for (const name of Object.keys(indexes)) {
      const at = indexKeyOf(indexes[name] as (values: Row["values"]) => unknown, row);
      if (at === undefined) continue;
      const keys = this.index.get(slotOf(row.kind, name));
      const rows = keys?.get(at);
      if (rows === undefined) continue;
      rows.delete(key);
      if (rows.size === 0) keys?.delete(at);
    }
  }
}

const EMPTY: ReadonlySet<string> = new Set();
const EMPTY_SLOT: ReadonlyMap<string, ReadonlySet<string>> = new Map();
