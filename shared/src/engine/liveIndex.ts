// Lists kept sorted by place and searched by halving, and a binary min-heap of places: the
// live view's writer lists and due places.
//
// Pure data structures; single-threaded.

export interface Placed {
  ord: number;
}

/** The index of the first item whose place is above `p`. */
export function upperBound<T extends Placed>(list: readonly T[], p: number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((list[mid] as T).ord <= p) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The last item placed before `p`. */
export function lastBefore<T extends Placed>(list: readonly T[] | undefined, p: number): T | undefined {
  if (list === undefined) return undefined;
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((list[mid] as T).ord < p) lo = mid + 1;
    else hi = mid;
  }
  return lo > 0 ? list[lo - 1] : undefined;
}

/** The first item placed after `p`. */
export function firstAfter<T extends Placed>(list: readonly T[] | undefined, p: number): T | undefined {
  if (list === undefined) return undefined;
  return list[upperBound(list, p)];
}

export function insertPlaced<T extends Placed>(list: T[], item: T): void {
  list.splice(upperBound(list, item.ord), 0, item);
}

export function removePlaced<T extends Placed>(list: T[], item: T): void {
  const at = list.indexOf(item);
  if (at >= 0) list.splice(at, 1);
}

/** Sorted numbers: insert and remove by halving. */
export function insertNumber(list: number[], n: number): void {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((list[mid] as number) < n) lo = mid + 1;
    else hi = mid;
  }
  list.splice(lo, 0, n);
}

export function removeNumber(list: number[], n: number): void {
  const at = list.indexOf(n);
  if (at >= 0) list.splice(at, 1);
}

/** A binary min-heap of places, each at most once. */
export class PlaceHeap {
  private readonly items: number[] = [];
  private readonly held = new Set<number>();

  get size(): number {
    return this.items.length;
  }

  push(p: number): void {
    if (this.held.has(p)) return;
    this.held.add(p);
    const a = this.items;
    a.push(p);
    let i = a.length - 1;
    while (i > 0) {
      const parent = (i - 1) >> 1;
      if ((a[parent] as number) <= p) break;
      a[i] = a[parent] as number;
      i = parent;
    }
    a[i] = p;
  }

  pop(): number | undefined {
    const a = this.items;
    if (a.length === 0) return undefined;
    const top = a[0] as number;
    const last = a.pop() as number;
    if (a.length > 0) {
      let i = 0;
      for (;;) {
        const l = 2 * i + 1;
        const r = l + 1;
        let m = i;
        let mv = last;
        if (l < a.length && (a[l] as number) < mv) {
          m = l;
          mv = a[l] as number;
        }
        if (r < a.length && (a[r] as number) < mv) m = r;
        if (m === i) break;
        a[i] = a[m] as number;
        i = m;
      }
      a[i] = last;
    }
    this.held.delete(top);
    return top;
  }
}
