// The Rescued listing: each person's summaries read once and kept, read again when the store
// says that person's entries changed (in this window or another). Only summaries are kept, so
// a listing of thousands of long entries costs little more than their titles; the words are
// read one entry at a time when a person opens one.
//
// Page thread only.

import type { RescuedStore } from "./store";
import { summaryOf, type RescuedSummary } from "./types";

export type ListingAnswer = { readonly status: "loading" } | { readonly status: "available"; readonly entries: readonly RescuedSummary[] };

export interface ListingObserver {
  getSnapshot: () => ListingAnswer;
  subscribe: (listener: () => void) => () => void;
}

type ListingStore = Pick<RescuedStore, "list" | "subscribe">;

interface Slot {
  summaries: readonly RescuedSummary[] | undefined;
  reading: Promise<void> | undefined;
  again: boolean;
  listeners: Set<() => void>;
  stop: (() => void) | undefined;
}

const LOADING: ListingAnswer = Object.freeze({ status: "loading" });
const NONE: readonly RescuedSummary[] = Object.freeze([]);

export class RescuedListings {
  private readonly slots = new Map<string, Slot>();

  constructor(
    private readonly store: ListingStore,
    private readonly log: (...parts: unknown[]) => void = (...parts) => console.error(...parts),
  ) {}

  private slot(person: string): Slot {
    let s = this.slots.get(person);
    if (s === undefined) {
      s = { summaries: undefined, reading: undefined, again: false, listeners: new Set(), stop: undefined };
      this.slots.set(person, s);
    }
    return s;
  }

  /// The person's summaries when they have been read, newest first.
  cached(person: string): readonly RescuedSummary[] | undefined {
    return this.slots.get(person)?.summaries;
  }

  /// Reads the person's list: one read at a time; a request while one runs waits for it and
  /// reads once more after, so a change told during a read is never missed.
  refresh(person: string): Promise<void> {
    const s = this.slot(person);
    if (s.reading !== undefined) {
      s.again = true;
      return s.reading;
    }
    const run = async (): Promise<void> => {
      do {
        s.again = false;
        try {
          const entries = await this.store.list(person);
          // Shelf ids and names, folder paths, reasons and kinds repeat across entries: one copy each.
          const names = new Map<string, string>();
          const one = (text: string): string => {
            const known = names.get(text);
            if (known !== undefined) return known;
            names.set(text, text);
            return text;
          };
          s.summaries = Object.freeze(entries.map((e) => summaryOf({ ...e, shelfId: one(e.shelfId), kind: one(e.kind), shelfName: one(e.shelfName), folderPath: one(e.folderPath), reason: one(e.reason) })));
        } catch (error) {
          // An unreadable store lists nothing rather than leaving the screen waiting.
          this.log("[rescued] the entries could not be read:", error instanceof Error ? error.message : String(error));
          if (s.summaries === undefined) s.summaries = NONE;
        }
        for (const l of [...s.listeners]) quietly(l);
      } while (s.again);
    };
    s.reading = run().finally(() => {
      s.reading = undefined;
    });
    return s.reading;
  }

  /// Reads the person's list when it has not been read, and answers it.
  async load(person: string): Promise<readonly RescuedSummary[]> {
    const s = this.slot(person);
    this.watch(person);
    if (s.reading !== undefined) await s.reading;
    else if (s.summaries === undefined) await this.refresh(person);
    return s.summaries ?? NONE;
  }

  /// Keeps the person's list in step with the store for as long as this page runs.
  private watch(person: string): void {
    const s = this.slot(person);
    if (s.stop === undefined) s.stop = this.store.subscribe(person, () => void this.refresh(person));
  }

  /// The joined listing of these people (newest first), observable; its snapshot keeps its
  /// identity while no person's list changed.
  observe(people: readonly string[]): ListingObserver {
    const persons = [...new Set(people)];
    let lastParts: (readonly RescuedSummary[] | undefined)[] = [];
    let last: ListingAnswer = LOADING;
    const getSnapshot = (): ListingAnswer => {
      const parts = persons.map((p) => this.slots.get(p)?.summaries);
      if (parts.length === lastParts.length && parts.every((p, i) => p === lastParts[i])) return last;
      lastParts = parts;
      if (parts.some((p) => p === undefined)) last = LOADING;
      else {
        const all = parts.flatMap((p) => p as readonly RescuedSummary[]);
        if (parts.length > 1) all.sort((a, b) => b.at - a.at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
        last = Object.freeze({ status: "available", entries: Object.freeze(all) });
      }
      return last;
    };
    const subscribe = (listener: () => void): (() => void) => {
      for (const p of persons) {
        this.slot(p).listeners.add(listener);
        this.watch(p);
        if (this.slot(p).summaries === undefined) void this.refresh(p);
      }
      return () => {
        for (const p of persons) this.slots.get(p)?.listeners.delete(listener);
      };
    };
    return { getSnapshot, subscribe };
  }

  /// Forgets every list (a switch of account); watchers stop.
  clear(): void {
    for (const s of this.slots.values()) s.stop?.();
    this.slots.clear();
  }
}

function quietly(fn: () => void): void {
  try {
    fn();
  } catch {
    // A listener's failure is its own.
  }
}
