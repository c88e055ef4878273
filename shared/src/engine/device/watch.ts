// The engine hears every change of the disk's rows, texts and pend maps as it happens (a write
// of its own, another writer's change taken in, a whole read), so the next step reworks the
// live view only where something moved. The maps are the disk's own; their `set`, `delete` and
// `clear` are wrapped once per map, and the handler can be replaced (an engine booted again on
// the same disk). Writes made with `quietly` (words moved between RAM and the disk) pass unheard.
//
// Single-threaded: the handler runs synchronously on the thread that changed the map.

export interface MapHandler<K, V> {
  set(key: K, value: V, had: boolean, old: V | undefined): void;
  delete(key: K, old: V): void;
  clear(old: ReadonlyMap<K, V>): void;
}

const handlers = new WeakMap<Map<unknown, unknown>, MapHandler<unknown, unknown>>();

/** Calls the handler after every change of the map; answers how to stop. */
export function watchMap<K, V>(map: Map<K, V>, handler: MapHandler<K, V>): () => void {
  const any = map as Map<unknown, unknown>;
  const wrapped = handlers.has(any);
  handlers.set(any, handler as MapHandler<unknown, unknown>);
  if (!wrapped) {
    const set = map.set;
    const del = map.delete;
    const clear = map.clear;
    const has = Map.prototype.has;
    const get = Map.prototype.get;
    const define = (name: string, value: unknown): void => {
      // eslint-disable-next-line no-restricted-properties -- the watched map's own methods, hidden as a Map's are
      Object.defineProperty(map, name, { value, configurable: true, writable: true, enumerable: false });
    };
    define("set", function (this: Map<K, V>, key: K, value: V) {
      const had = has.call(map, key);
      const old = had ? (get.call(map, key) as V) : undefined;
      set.call(map, key, value);
      handlers.get(any)?.set(key, value, had, old);
      return map;
    });
    define("delete", function (this: Map<K, V>, key: K) {
      if (!has.call(map, key)) return del.call(map, key);
      const old = get.call(map, key) as V;
      const gone = del.call(map, key);
      handlers.get(any)?.delete(key, old);
      return gone;
    });
    define("clear", function (this: Map<K, V>) {
      if (map.size === 0) return clear.call(map);
      const old = new Map(map);
      clear.call(map);
      handlers.get(any)?.clear(old);
    });
  }
  return () => {
    if (handlers.get(any) === handler) handlers.delete(any);
  };
}
