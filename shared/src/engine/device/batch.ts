// The writes of one step over the disk's RAM. A step may write a key many times (a drain of a
// hundred versions of one note, a change put and then reworked); the disk is written once, with
// each key as the batch leaves it, in the order of its last write.
//
// Single-threaded: a batch belongs to the step that made it.

import { appStore, type DiskKey, type DiskOp, type EngineDisk, type Pend } from "../disk/contract";
import type { AppWrite } from "./types";

type Op = DiskOp & { at: number; under?: Op; gone?: true };

/** A point the batch can go back to; released once nothing will go back to it. */
export interface Savepoint {
  /** Drops every operation made after the savepoint, bringing back what stood under them. */
  back(): void;
  /** Nothing will go back here: writes over one another after it no longer keep what they covered. */
  release(): void;
}

export class Batch {
  /** Every operation in order; a later one of the same key stands over an earlier one. */
  private readonly ops: Op[] = [];
  /** The latest operation of each store and key. */
  private readonly over = new Map<string, Map<DiskKey, Op>>();
  /** Where the savepoints not yet released stand, oldest first. */
  private readonly marks: number[] = [];

  constructor(private readonly disk: EngineDisk) {}

  private latest(s: string, k: DiskKey): Op | undefined {
    return this.over.get(s)?.get(k);
  }

  /** The value as the batch leaves it: its own write, else RAM. */
  get<T = unknown>(s: string, k: DiskKey): T | undefined {
    const op = this.latest(s, k);
    if (op !== undefined) return (op.del === true ? undefined : op.v) as T | undefined;
    return this.disk.mem[s]?.get(k) as T | undefined;
  }

  private push(op: Op): void {
    let keys = this.over.get(op.s);
    if (keys === undefined) this.over.set(op.s, (keys = new Map()));
    const under = keys.get(op.k);
    if (under !== undefined) {
      const mark = this.marks[this.marks.length - 1];
      if (mark === undefined || mark <= under.at) {
        // No savepoint stands between the two writes: going back never brings the covered one
        // back, so it lets go of its value (a drain writing a hundred versions of a note's
        // words keeps one, not a hundred).
        op.under = under.under;
        under.gone = true;
        if (under.del !== true) under.v = undefined;
      } else op.under = under;
    }
    keys.set(op.k, op);
    this.ops.push(op);
  }

  put(s: string, k: DiskKey, v: unknown): void {
    if (this.disk.mem[s] === undefined) throw new Error("engine disk: no store " + s);
    this.push({ s, k, v, at: this.ops.length });
  }

  del(s: string, k: DiskKey): void {
    if (this.disk.mem[s] === undefined) throw new Error("engine disk: no store " + s);
    this.push({ s, k, del: true, at: this.ops.length });
  }

  /** The app's writes of its own stores. */
  app(writes: readonly AppWrite[] | undefined): void {
    for (const w of writes ?? []) {
      const s = appStore(w.store);
      if (this.disk.mem[s] === undefined) throw new Error("engine disk: no app store " + w.store);
      if (w.del === true) this.del(s, w.key);
      else this.put(s, w.key, w.value);
    }
  }

  /** A savepoint here: going back to it drops every operation made after now. */
  savepoint(): Savepoint {
    const mark = this.ops.length;
    this.marks.push(mark);
    return {
      back: () => {
        while (this.ops.length > mark) {
          const op = this.ops.pop() as Op;
          if (op.gone === true) continue;
          const keys = this.over.get(op.s) as Map<DiskKey, Op>;
          if (op.under === undefined) keys.delete(op.k);
          else keys.set(op.k, op.under);
        }
        while ((this.marks[this.marks.length - 1] ?? -1) > mark) this.marks.pop();
      },
      release: () => {
        const at = this.marks.lastIndexOf(mark);
        if (at >= 0) this.marks.splice(at, 1);
      },
    };
  }

  /** RAM's keys of a store with the batch's puts added and its deletes removed. */
  keys(s: string): DiskKey[] {
    const out = new Set<DiskKey>(this.disk.mem[s]?.keys() ?? []);
    for (const [k, op] of this.over.get(s) ?? []) {
      if (op.del === true) out.delete(k);
      else out.add(k);
    }
    return [...out];
  }

  /** The pending changes as the batch leaves them, in k order. */
  pend(queue: readonly Pend[]): Pend[] {
    const own = this.over.get("pend");
    if (own === undefined || own.size === 0) return [...queue];
    const out = [...queue];
    for (const [k, op] of own) {
      const at = placeOf(out, k as number);
      const there = out[at]?.k === k;
      if (op.del === true) {
        if (there) out.splice(at, 1);
      } else if (there) out[at] = op.v as Pend;
      else out.splice(at, 0, op.v as Pend);
    }
    return out;
  }

  /** Whether the batch writes the store at all. */
  writes(s: string): boolean {
    return (this.over.get(s)?.size ?? 0) > 0;
  }

  /** Keys of a store the batch writes. */
  written(s: string): DiskKey[] {
    return [...(this.over.get(s)?.keys() ?? [])];
  }

  /** Whether the write moves this device's queue: the pend or refused store, or the request out. */
  movesQueue(): boolean {
    return this.writes("pend") || this.writes("refused") || this.over.get("meta")?.has("out") === true;
  }

  get empty(): boolean {
    return this.ops.length === 0;
  }

  /** The operations to write: each key once, as the batch leaves it, in the order of its last write. */
  final(): DiskOp[] {
    const last: Op[] = [];
    for (const [s, keys] of this.over) {
      const held = this.disk.mem[s];
      for (const op of keys.values()) {
        // A key the disk does not hold (RAM holds every key the disk does, words as a mark) needs
        // no delete: a drain puts each received entry into the inbox and takes it out again.
        if (op.del === true && held?.has(op.k) !== true) continue;
        last.push(op);
      }
    }
    last.sort((a, b) => a.at - b.at);
    return last.map((op) => (op.del === true ? { s: op.s, k: op.k, del: true } : { s: op.s, k: op.k, v: op.v }));
  }

  /** Writes once. */
  async commit(): Promise<void> {
    if (this.ops.length === 0) return;
    await this.disk.write(this.final());
  }
}

/** The place of k in a list sorted by k: where it stands, or where it would be put. */
export function placeOf(list: readonly Pend[], k: number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((list[mid] as Pend).k < k) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
