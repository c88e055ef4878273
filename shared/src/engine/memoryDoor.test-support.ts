// An in-memory door store: the shelf's log, its rows with their past, the devices' turns and a
// tip that claims compare against. Tests and the loopback service double run the door over it;
// `loseClaims` makes the next claims lose as if another writer had moved the tip.

import { canonicalJson } from "../canonicalJson";
import { applyEntry } from "./apply";
import type { DoorHead, DoorStore, Page, Turn } from "./commit";
import { structuredCopy, type Entry, type Kinds, type RunLimits } from "./model";
import { MemorySource } from "./memorySource.test-support";

export class MemoryDoor implements DoorStore {
  readonly source: MemorySource;
  readonly log: Entry[] = [];
  readonly turns = new Map<string, Turn>();
  seq = 0;
  at = 0;
  deleted = false;
  /** Entries at or below this seq are no longer held. */
  floor = 0;
  loseClaims = 0;
  claims = 0;
  entryLimits?: RunLimits;

  constructor(readonly kinds: Kinds) {
    this.source = new MemorySource(kinds);
  }

  head(): DoorHead {
    return { seq: this.seq, at: this.at, rows: this.source, deleted: this.deleted };
  }

  turn(_head: DoorHead, device: string): Turn | undefined {
    const turn = this.turns.get(device);
    return turn === undefined ? undefined : structuredCopy(turn);
  }

  entries(pages: readonly Page[]): Entry[] {
    const out: Entry[] = [];
    for (const [first, last] of pages) {
      for (let s = Math.max(first, this.floor + 1); s <= last; s++) {
        const entry = this.log[s - 1];
        if (entry !== undefined) out.push(entry);
      }
    }
    return out;
  }

  /** Entries after a seq still held. */
  after(seq: number): Entry[] {
    return this.log.slice(Math.max(seq, this.floor));
  }

  claim(tip: number, page: readonly Entry[], turn: Turn): boolean {
    this.claims++;
    if (this.loseClaims > 0) {
      this.loseClaims--;
      return false;
    }
    if (tip !== this.seq) return false;
    for (const entry of page) {
      applyEntry(this.source, entry, this.kinds);
      this.log.push(entry);
      this.seq = entry.seq;
      if (entry.at > this.at) this.at = entry.at;
    }
    this.turns.set(turn.device, structuredCopy(turn));
    return true;
  }

  /** Takes up a log kept elsewhere: its entries landed in order, with the devices' turns. */
  restore(log: readonly Entry[], turns: Iterable<readonly [string, Turn]>): void {
    for (const entry of log) {
      if (entry.seq !== this.seq + 1) throw new Error(`memory door: the log to restore skips from ${this.seq} to ${String(entry.seq)}`);
      applyEntry(this.source, entry, this.kinds);
      this.log.push(entry);
      this.seq = entry.seq;
      if (entry.at > this.at) this.at = entry.at;
    }
    for (const [device, turn] of turns) this.turns.set(device, structuredCopy(turn));
  }

  /** The log and the rows as one text, for comparing two stores byte for byte. */
  dump(): string {
    return canonicalJson({ log: this.log, rows: JSON.parse(this.source.dump()) as unknown });
  }
}
