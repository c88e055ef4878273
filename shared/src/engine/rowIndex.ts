// The acked rows by their index keys, which the live view reads for an index key without
// scanning a kind. The index of a map of rows is built once and then kept up to date by
// wrapping the map's writes, so every writer of the map (entry application, catching up, a
// whole read) keeps it right without knowing it is there.
//
// Single-threaded; the map and its indexes belong to the thread that owns the engine.

import { indexKeyOf, slotOf } from "./changedRows";
import { kindOf, splitRowKey, type Kinds, type Row } from "./model";

export class RowIndex {
  /** slot -> index key -> row key -> the row. */
  private slots = new Map<string, Map<string, Map<string, Row>>>();

  constructor(private readonly kinds: Kinds) {}

  /** Moves a row's keys: those the old row had and the new one lacks go, the new row's come. */
  move(key: string, was: Row | null | undefined, now: Row | null | undefined): void {
    const kind = now?.kind ?? was?.kind ?? splitRowKey(key)[0];
    const indexes = kindOf(this.kinds, kind)?.indexes;
    if (indexes === undefined) return;
    for (const name of Object.keys(indexes)) {
      const fn = indexes[name] as (values: Row["values"]) => unknown;
      const from = was ? indexKeyOf(fn, was) : undefined;
      const to = now ? indexKeyOf(fn, now) : undefined;
      const slot = slotOf(kind, name);
      let keys = this.slots.get(slot);
      // The same key: the row stays where it is, as it now is.
      if (from === to) {
        if (to !== undefined && now) keys?.get(to)?.set(key, now);
        continue;
      }
      if (from !== undefined && keys !== undefined) {
        const rows = keys.get(from);
        rows?.delete(key);
        if (rows?.size === 0) keys.delete(from);
      }
      if (to !== undefined) {
        if (keys === undefined) this.slots.set(slot, (keys = new Map()));
        let rows = keys.get(to);
        if (rows === undefined) keys.set(to, (rows = new Map()));
        rows.set(key, now as Row);
      }
    }
  }

  /** The keys of the rows that give this key in the index. */
  ids(kind: string, index: string, key: string): Iterable<string> {
    return this.rows(kind, index, key).keys();
  }

  /** The rows that give this key in the index, by row key; an empty map when none. */
  rows(kind: string, index: string, key: string): ReadonlyMap<string, Row> {
    return this.slots.get(slotOf(kind, index))?.get(key) ?? NONE;
  }

  clear(): void {
    this.slots.clear();
  }

  copy(): RowIndex {
    const out = new RowIndex(this.kinds);
    for (const [slot, keys] of this.slots) {
      const copy = new Map<string, Map<string, Row>>();
      for (const [key, rows] of keys) copy.set(key, new Map(rows));
      out.slots.set(slot, copy);
    }
    return out;
  }
}

const NONE: ReadonlyMap<string, Row> = new Map();

type Watcher = (key: string, was: Row | undefined, now: Row | undefined) => void;
interface Watched {
  onWrite: Set<Watcher>;
  onClear: Set<() => void>;
}
const watchedMaps = new WeakMap<Map<string, Row>, Watched>();

/**
 * Tells the watcher of every write to the map (key, old row, new row) and, with the key "", of
 * a clear. The map's set, delete and clear are wrapped once, however many watch. Answers how to
 * stop watching.
 */
export function watchMap(map: Map<string, Row>, watcher: Watcher, onClear?: () => void): () => void {
  let w = watchedMaps.get(map);
  if (w === undefined) {
    const state: Watched = { onWrite: new Set(), onClear: new Set() };
    w = state;
    watchedMaps.set(map, state);
    const set = map.set.bind(map);
    const del = map.delete.bind(map);
    const clear = map.clear.bind(map);
    map.set = (key: string, row: Row): Map<string, Row> => {
      const was = map.get(key);
      set(key, row);
      for (const f of state.onWrite) f(key, was, row);
      return map;
    };
    map.delete = (key: string): boolean => {
      const was = map.get(key);
      const gone = del(key);
      if (gone) for (const f of state.onWrite) f(key, was, undefined);
      return gone;
    };
    map.clear = (): void => {
      clear();
      for (const f of state.onClear) f();
    };
  }
  const watched = w;
  watched.onWrite.add(watcher);
  if (onClear !== undefined) watched.onClear.add(onClear);
  return () => {
    watched.onWrite.delete(watcher);
    if (onClear !== undefined) watched.onClear.delete(onClear);
  };
}

const acked = new WeakMap<Map<string, Row>, WeakMap<Kinds, RowIndex>>();

/** The index of a map of acked rows for a kinds table, built once and kept up to date; nothing for anything but a real map. */
export function ackedIndex(kinds: Kinds, rows: unknown): RowIndex | undefined {
  if (!(rows instanceof Map)) return undefined;
  const map = rows as Map<string, Row>;
  let perKinds = acked.get(map);
  if (perKinds === undefined) acked.set(map, (perKinds = new WeakMap()));
  let index = perKinds.get(kinds);
  if (index === undefined) {
    const built = new RowIndex(kinds);
    index = built;
    perKinds.set(kinds, built);
    for (const [key, row] of map) built.move(key, undefined, row);
    watchMap(
      map,
      (key, was, now) => built.move(key, was, now),
      () => built.clear(),
    );
  }
  return index;
}
