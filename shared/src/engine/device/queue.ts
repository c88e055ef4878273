// This device's queue in RAM: the pend map's values sorted by k, and the set of held changes,
// kept in step with every write to the pend map (the engine's watcher calls `set`, `delete`
// and `clear` as the map changes).
//
// Single-threaded: it belongs to the engine's thread.

import type { Pend } from "../disk/contract";
import { placeOf } from "./batch";

export class Queue {
  readonly list: Pend[] = [];
  readonly held = new Set<number>();

  set(p: Pend): void {
    const at = placeOf(this.list, p.k);
    if (this.list[at]?.k === p.k) this.list[at] = p;
    else this.list.splice(at, 0, p);
    if (p.held !== undefined && p.held.length > 0) this.held.add(p.k);
    else this.held.delete(p.k);
  }

  delete(k: number): void {
    const at = placeOf(this.list, k);
    if (this.list[at]?.k === k) this.list.splice(at, 1);
    this.held.delete(k);
  }

  clear(): void {
    this.list.length = 0;
    this.held.clear();
  }

  get(k: number): Pend | undefined {
    const p = this.list[placeOf(this.list, k)];
    return p?.k === k ? p : undefined;
  }
}
