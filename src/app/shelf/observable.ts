// An observable read: a snapshot recomputed only after its source signalled a change, kept as
// the same object while its JSON is the same, the source followed from the first subscriber to
// the last, and each subscriber told only when the snapshot object changed.
//
// Single-threaded: the page's event loop.

export interface Observable<T> {
  getSnapshot: () => T;
  subscribe: (onChange: () => void) => () => void;
}

/// `equal`, when given, replaces the JSON comparison (a query with answers it keeps itself).
export function observable<T>(compute: () => T, follow: (onChange: () => void) => () => void, equal?: (a: T, b: T) => boolean): Observable<T> {
  let snapshot: T | undefined;
  let text = "";
  let dirty = true;
  let stop: (() => void) | undefined;
  const subscribers = new Set<() => void>();
  /** Recomputes; answers whether the snapshot object changed. */
  const recompute = (): boolean => {
    dirty = false;
    const next = compute();
    if (equal !== undefined) {
      if (snapshot !== undefined && equal(snapshot, next)) return false;
      snapshot = next;
      return true;
    }
    const nextText = JSON.stringify(next);
    if (snapshot !== undefined && nextText === text) return false;
    snapshot = next;
    text = nextText;
    return true;
  };
  const onSource = (): void => {
    dirty = true;
    if (subscribers.size === 0 || !recompute()) return;
    for (const fn of [...subscribers]) {
      try {
        fn();
      } catch {
        // One subscriber's failure never stops the others.
      }
    }
  };
  return Object.freeze({
    getSnapshot: () => {
      // Without subscribers nothing tells of a change: each read looks again.
      if (dirty || stop === undefined) recompute();
      return snapshot as T;
    },
    subscribe: (onChange: () => void) => {
      subscribers.add(onChange);
      if (stop === undefined) {
        try {
          stop = follow(onSource);
        } catch (e) {
          subscribers.delete(onChange);
          throw e;
        }
        dirty = true;
      }
      return () => {
        if (!subscribers.delete(onChange)) return;
        if (subscribers.size === 0 && stop !== undefined) {
          stop();
          stop = undefined;
        }
      };
    },
  });
}
