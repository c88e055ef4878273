// A map that counts its changes, so a reader can tell at a glance whether to read it again.
// App stores are kept in these: the app reads its stores often and changes them rarely.
//
// Single-threaded; watchers are called synchronously on the thread that changed the map.

export class CountedMap<K, V> extends Map<K, V> {
  /** Bumped by every set, a delete that removed something and a clear of a non-empty map. */
  version = 0;
  private watchers: Set<() => void> | undefined;

  override set(key: K, value: V): this {
    super.set(key, value);
    // Map's constructor calls set before the fields are initialised.
    if (this.version !== undefined) this.bump();
    return this;
  }

  override delete(key: K): boolean {
    const gone = super.delete(key);
    if (gone) this.bump();
    return gone;
  }

  override clear(): void {
    const had = this.size > 0;
    super.clear();
    if (had) this.bump();
  }

  /** Calls fn on every bump; answers how to stop. */
  watch(fn: () => void): () => void {
    (this.watchers ??= new Set()).add(fn);
    return () => this.watchers?.delete(fn);
  }

  private bump(): void {
    this.version++;
    if (this.watchers !== undefined) for (const fn of [...this.watchers]) fn();
  }
}

/** The change count of an app store; NaN for a map that does not count, so it is always read again. */
export function appVersion(map: unknown): number {
  return map instanceof CountedMap ? map.version : NaN;
}
