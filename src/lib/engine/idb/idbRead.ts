// Reading an engine database inside one transaction: every store whole (texts as keys only), the
// keys the journal names since a generation, and the fence with its judge of owed changes.

import { owedOf, rowKeyOfText, type DiskKey, type Owed } from "../../../../shared/src/engine/disk/contract";
import { rowOfStored, storedRow } from "../../../../shared/src/engine/disk/storedRow";
import { ON_DISK } from "../../../../shared/src/engine/words";
import { ended, readStore, req } from "./idb";
import { FENCE, FENCE_KEY, fenceOf, JOURNAL, type FenceRecord, type JournalEntry } from "./records";

type Store = Map<DiskKey, unknown>;

/** A value as RAM holds it once read: rows in row form, texts as the on-disk marker. */
export function readValue(store: string, key: DiskKey, value: unknown): unknown {
  if (store === "rows" && typeof key === "string") return rowOfStored(key, value);
  return value;
}

/**
 * A value as RAM holds it once this tab wrote it, the same as another tab reading it gives: words
 * stay on the disk (the engine's words budget reads them back when asked), so every tab's RAM
 * holds one shape of the same disk.
 */
export function laidValue(store: string, key: DiskKey, value: unknown): unknown {
  if (store === "texts") return ON_DISK;
  if (store === "rows" && typeof key === "string") return rowOfStored(key, storedRow(key, value));
  return structuredClone(value);
}

/** Every store of the list whole and the fence, in one transaction. */
export async function readAllIn(tx: IDBTransaction, stores: readonly string[]): Promise<{ fence: FenceRecord; maps: Map<string, Store> }> {
  const fence = req(tx.objectStore(FENCE).get(FENCE_KEY));
  const reads = stores.map((s) => readStore(tx, s, s === "texts"));
  const maps = new Map<string, Store>();
  const all = await Promise.all(reads);
  stores.forEach((s, i) => {
    const [keys, values] = all[i] as [IDBValidKey[], unknown[] | undefined];
    const map: Store = new Map();
    keys.forEach((k, j) => map.set(k as DiskKey, values === undefined ? ON_DISK : readValue(s, k as DiskKey, values[j])));
    maps.set(s, map);
  });
  return { fence: fenceOf(await fence), maps };
}

/** What a catch-up read: lay it into RAM only when still current. */
export interface Caught {
  closed: boolean;
  gen: number;
  rowKeys: Set<string>;
  pendMoved: boolean;
  outMoved: boolean;
  lay(): void;
}

function mover(): { rowKeys: Set<string>; moved: (s: string, k: DiskKey) => void; flags: { pend: boolean; out: boolean } } {
  const rowKeys = new Set<string>();
  const flags = { pend: false, out: false };
  return {
    rowKeys,
    flags,
    moved: (s, k) => {
      if (s === "rows") rowKeys.add(String(k));
      else if (s === "texts") rowKeys.add(rowKeyOfText(String(k)));
      else if (s === "pend") flags.pend = true;
      else if (s === "meta" && k === "out") flags.out = true;
    },
  };
}

const same = (a: unknown, b: unknown): boolean => a === b || JSON.stringify(a) === JSON.stringify(b);

/**
 * Reads what other writers wrote since generation `from`: the keys the journal names when it
 * reaches back (texts only for whether they exist), else every store whole, compared with RAM
 * (rows, pend and the request out by value, texts by presence) to tell what moved.
 */
export async function catchUpIn(tx: IDBTransaction, stores: readonly string[], from: number, mem: Readonly<Record<string, Store>>): Promise<Caught> {
  const fence = fenceOf(await req(tx.objectStore(FENCE).get(FENCE_KEY)));
  const nothing = { rowKeys: new Set<string>(), pendMoved: false, outMoved: false, lay: () => {} };
  if (fence.closed === true) return { closed: true, gen: fence.gen, ...nothing };
  if (fence.gen === from) return { closed: false, gen: from, ...nothing };
  let byStore: Map<string, Set<DiskKey>> | undefined;
  if (fence.gen > from) {
    const range = IDBKeyRange.bound(from + 1, fence.gen);
    const journal = tx.objectStore(JOURNAL);
    const [gens, entries] = await Promise.all([req(journal.getAllKeys(range)), req(journal.getAll(range))]);
    const wanted = gens.map((g, i) => [g as number, entries[i] as JournalEntry] as const);
    if (wanted.length === fence.gen - from) {
      byStore = new Map();
      for (const [, entry] of wanted) {
        for (const [s, k] of entry.keys) {
          if (!stores.includes(s)) continue;
          let keys = byStore.get(s);
          if (keys === undefined) byStore.set(s, (keys = new Set()));
          keys.add(k);
        }
      }
    }
  }
  const { rowKeys, moved, flags } = mover();
  if (byStore !== undefined) {
    const reads: Promise<[string, DiskKey, unknown]>[] = [];
    for (const [s, keys] of byStore) {
      const store = tx.objectStore(s);
      for (const k of keys) {
        reads.push(s === "texts" ? req(store.count(k)).then((n) => [s, k, n > 0 ? ON_DISK : undefined]) : req(store.get(k)).then((v) => [s, k, v === undefined ? undefined : readValue(s, k, v)]));
      }
    }
    const read = await Promise.all(reads);
    for (const [s, k] of read) moved(s, k);
    return {
      closed: false,
      gen: fence.gen,
      rowKeys,
      pendMoved: flags.pend,
      outMoved: flags.out,
      lay: () => {
        for (const [s, k, v] of read) {
          const map = mem[s] as Store;
          if (v === undefined) map.delete(k);
          else map.set(k, v);
        }
      },
    };
  }
  const whole = await readAllIn(tx, stores);
  for (const s of stores) {
    const old = mem[s] as Store;
    const fresh = whole.maps.get(s) as Store;
    for (const [k, v] of fresh) {
      if (!old.has(k)) moved(s, k);
      else if (s !== "texts" && (s === "rows" || s === "pend" || (s === "meta" && k === "out")) && !same(old.get(k), v)) moved(s, k);
    }
    for (const k of old.keys()) if (!fresh.has(k)) moved(s, k);
  }
  return {
    closed: false,
    gen: fence.gen,
    rowKeys,
    pendMoved: flags.pend,
    outMoved: flags.out,
    lay: () => {
      // The same map objects, refilled: the engine's live view holds them.
      for (const s of stores) {
        const map = mem[s] as Store;
        map.clear();
        for (const [k, v] of whole.maps.get(s) as Store) map.set(k, v);
      }
    },
  };
}

/** The fence judged: closed when `allow` lets the owed changes go. */
export async function fenceIn(tx: IDBTransaction, allow: (owed: Owed) => boolean): Promise<Owed & { closed: boolean; gen: number }> {
  const end = ended(tx);
  let answer: Owed & { closed: boolean; gen: number };
  try {
    const fence = fenceOf(await req(tx.objectStore(FENCE).get(FENCE_KEY)));
    if (fence.closed === true) {
      answer = { pending: [], refused: [], closed: true, gen: fence.gen };
    } else {
      const [pend, refused] = await Promise.all([req(tx.objectStore("pend").getAll()), req(tx.objectStore("refused").getAll())]);
      const owed = owedOf(pend, refused);
      const closed = allow(owed) === true;
      const gen = closed ? fence.gen + 1 : fence.gen;
      if (closed) tx.objectStore(FENCE).put({ gen, ...(fence.jb === undefined ? {} : { jb: fence.jb }), closed: true }, FENCE_KEY);
      answer = { ...owed, closed, gen };
    }
  } catch {
    try {
      tx.abort();
    } catch {
      // Already finished.
    }
  }
  const result = await end;
  if (!result.ok) throw new Error("engine disk: the close was aborted");
  return answer!;
}
