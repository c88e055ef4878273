// The Rescued store: entries in the `rescued` store of each person's page database, one per
// shelf and item. A second set of words for an item keeps the first as an earlier set (nothing
// is overwritten), and removal can be made conditional on the entry being as it was shown, so
// words another window added meanwhile are never removed unseen. Every write is told to this
// window's listeners and, over the BroadcastChannel "tg-rescued:" and the account key, to the
// person's other windows.
//
// Page thread only.

import { isQuotaError } from "../../../shared/src/engine/disk/contract";
import { appDbs, type AppDb, type AppDbs } from "../appDb";
import { req } from "../engine/idb/idb";
import { markDeviceFull } from "../deviceFull";
import { platformChannel, type ChannelLike } from "../tabBroadcast";
import { DEVICE_PERSON, type EarlierWords, type RescuedEntry } from "./types";

export const RESCUED_CHANNEL_PREFIX = "tg-rescued:";
export const RESCUED_NOT_WRITTEN = "rescued_not_written";

/** A write the store could not make; `deviceFull` when the device ran out of room. */
export class RescuedNotWritten extends Error {
  constructor(
    readonly deviceFull: boolean,
    override readonly cause?: unknown,
  ) {
    super(RESCUED_NOT_WRITTEN);
    this.name = "RescuedNotWritten";
  }
}

/** What a `put` did: a new entry, words added to an entry's earlier sets, or nothing (words already kept). */
export type PutOutcome = "added" | "grown" | "same";

export type ChannelOpener = (name: string) => ChannelLike | undefined;

const RESCUED = "rescued";
const idbRequest = req;

/** The account key whose database holds a person's entries. */
export function accountKeyOfPerson(person: string): string {
  return person === DEVICE_PERSON ? "device" : person;
}

function copyOf(value: unknown): RescuedEntry {
  const e = value as RescuedEntry;
  const out: Record<string, unknown> = { ...e };
  if (e.earlier !== undefined) out["earlier"] = Object.freeze(e.earlier.map((w) => Object.freeze({ ...w })));
  if (e.from !== undefined) out["from"] = Object.freeze([...e.from]);
  return Object.freeze(out) as unknown as RescuedEntry;
}

/** The entry as stored: only its own fields, no `undefined` members. */
function stored(entry: RescuedEntry): Record<string, unknown> {
  const out: Record<string, unknown> = {
    person: entry.person,
    shelfId: entry.shelfId,
    itemId: entry.itemId,
    kind: entry.kind,
    title: entry.title,
    shelfName: entry.shelfName,
    folderPath: entry.folderPath,
    reason: entry.reason,
    at: entry.at,
  };
  if (entry.markdown !== undefined) out["markdown"] = entry.markdown;
  if (entry.from !== undefined && entry.from.length > 0) out["from"] = [...entry.from];
  if (entry.earlier !== undefined && entry.earlier.length > 0) out["earlier"] = entry.earlier.map((w) => (w.markdown === undefined ? { title: w.title, at: w.at } : { title: w.title, at: w.at, markdown: w.markdown }));
  return out;
}

function wordsOf(markdown: string | undefined): string {
  return markdown ?? "";
}

function setOf(e: RescuedEntry | EarlierWords): EarlierWords {
  return e.markdown === undefined ? { title: e.title, at: e.at } : { title: e.title, at: e.at, markdown: e.markdown };
}

/** Whether a kept set already holds the incoming words: the same words, under the same title or none typed. */
function holds(kept: EarlierWords, words: string, title: string): boolean {
  return wordsOf(kept.markdown) === words && (title.trim() === "" || kept.title === title);
}

/**
 * The entry after a new set of words for the same item; undefined when they are already kept.
 * Sets stand newest first by the time their words were written, not by when they arrived: the
 * keeper may put words a refusal carried after the editor put the fuller words typed since. A
 * set with the same words under a blank title gives way to one that carries a typed title.
 */
export function grownEntry(kept: RescuedEntry, incoming: RescuedEntry): RescuedEntry | undefined {
  const words = wordsOf(incoming.markdown);
  const sets = [setOf(kept), ...(kept.earlier ?? [])];
  if (sets.some((s) => holds(s, words, incoming.title))) return undefined;
  const left = sets.filter((s) => !(wordsOf(s.markdown) === words && s.title.trim() === ""));
  const from = [...(incoming.from ?? []), ...(kept.from ?? []).filter((id) => !(incoming.from ?? []).includes(id))];
  const current = left[0];
  if (current === undefined || incoming.at >= current.at) {
    const title = incoming.title === "" ? (current?.title ?? kept.title) : incoming.title;
    return { ...incoming, title, from, earlier: left };
  }
  const at = left.findIndex((s) => s.at <= incoming.at);
  const earlier = left.slice(1);
  earlier.splice(at < 0 ? earlier.length : at - 1, 0, setOf(incoming));
  const top: RescuedEntry = { ...kept, title: current.title, at: current.at, from, earlier };
  if (current.markdown === undefined) {
    const { markdown: _gone, ...rest } = top;
    return rest;
  }
  return { ...top, markdown: current.markdown };
}

/** Whether the entry is as it was shown: the same time and sets of words (each set's title and words, where shown). */
function unchanged(now: RescuedEntry, shown: Pick<RescuedEntry, "at" | "earlier"> & Partial<Pick<RescuedEntry, "title" | "markdown">>): boolean {
  if (now.at !== shown.at || (now.earlier?.length ?? 0) !== (shown.earlier?.length ?? 0)) return false;
  const same = (a: EarlierWords, b: Partial<EarlierWords>): boolean => (b.title === undefined || a.title === b.title) && ("markdown" in b ? a.markdown === b.markdown : true);
  if (!same(now, shown)) return false;
  return (now.earlier ?? []).every((w, i) => same(w, shown.earlier?.[i] ?? {}));
}

export class RescuedStore {
  private readonly channels = new Map<string, { channel: ChannelLike | undefined; people: Map<(person: string) => void, number> }>();

  constructor(
    private readonly dbs: () => AppDbs = appDbs,
    private readonly openChannel: ChannelOpener = platformChannel,
    private readonly deviceFull: () => void = () => markDeviceFull("replica"),
  ) {}

  private async write<T>(person: string, body: (store: IDBObjectStore) => Promise<T>): Promise<T> {
    let answer: T;
    try {
      answer = await this.db(person).run(RESCUED, "readwrite", (tx) => body(tx.objectStore(RESCUED)));
    } catch (error) {
      if (error instanceof RescuedNotWritten) throw error;
      const full = isQuotaError(error);
      if (full) this.deviceFull();
      throw new RescuedNotWritten(full, error);
    }
    return answer;
  }

  private read<T>(person: string, body: (store: IDBObjectStore) => Promise<T>): Promise<T> {
    return this.db(person).run(RESCUED, "readonly", (tx) => body(tx.objectStore(RESCUED)));
  }

  private db(person: string): AppDb {
    const db = this.dbs().of(accountKeyOfPerson(person));
    if (db === undefined) throw new Error("This device cannot keep Rescued entries: its browser storage is not available.");
    return db;
  }

  /// Keeps an entry. An entry already kept for the item keeps its words as the newest earlier
  /// set; words equal to the kept ones or to an earlier set add nothing. Throws
  /// `RescuedNotWritten` when the write failed.
  async put(entry: RescuedEntry): Promise<PutOutcome> {
    const outcome = await this.write(entry.person, async (store) => {
      const kept = (await idbRequest(store.get([entry.shelfId, entry.itemId]))) as RescuedEntry | undefined;
      if (kept === undefined) {
        await idbRequest(store.put(stored(entry)));
        return "added" as const;
      }
      const grown = grownEntry(kept, entry);
      if (grown === undefined) return "same" as const;
      await idbRequest(store.put(stored(grown)));
      return "grown" as const;
    });
    if (outcome !== "same") this.told(entry.person);
    return outcome;
  }

  /// A person's entries, newest first.
  async list(person: string): Promise<RescuedEntry[]> {
    const all = await this.read(person, (store) => idbRequest(store.getAll()));
    return (all as RescuedEntry[])
      .filter((e) => e.person === person)
      .map(copyOf)
      .sort((a, b) => b.at - a.at || (a.shelfId + "\0" + a.itemId < b.shelfId + "\0" + b.itemId ? -1 : 1));
  }

  async get(person: string, shelfId: string, itemId: string): Promise<RescuedEntry | undefined> {
    const e = (await this.read(person, (store) => idbRequest(store.get([shelfId, itemId])))) as RescuedEntry | undefined;
    return e === undefined || e.person !== person ? undefined : copyOf(e);
  }

  /// Removes an entry; answers whether one was there.
  async remove(person: string, shelfId: string, itemId: string): Promise<boolean> {
    const removed = await this.write(person, async (store) => {
      const e = (await idbRequest(store.get([shelfId, itemId]))) as RescuedEntry | undefined;
      if (e === undefined || e.person !== person) return false;
      await idbRequest(store.delete([shelfId, itemId]));
      return true;
    });
    if (removed) this.told(person);
    return removed;
  }

  /// Removes the entry (or puts the replacement in its place) only while it is as it was shown:
  /// the same time and count of earlier sets. Answers whether it was, and so was removed or replaced.
  async removeIfUnchanged(shown: RescuedEntry, replacement?: RescuedEntry): Promise<boolean> {
    const done = await this.write(shown.person, async (store) => {
      const e = (await idbRequest(store.get([shown.shelfId, shown.itemId]))) as RescuedEntry | undefined;
      if (e === undefined || e.person !== shown.person || !unchanged(e, shown)) return false;
      if (replacement === undefined) await idbRequest(store.delete([shown.shelfId, shown.itemId]));
      else await idbRequest(store.put(stored({ ...replacement, person: shown.person, shelfId: shown.shelfId, itemId: shown.itemId })));
      return true;
    });
    if (done) this.told(shown.person);
    return done;
  }

  /// Hears changes of a person's entries, this window's and the person's other windows'; answers
  /// how to stop.
  subscribe(person: string, listener: (person: string) => void): () => void {
    const key = accountKeyOfPerson(person);
    let slot = this.channels.get(key);
    if (slot === undefined) {
      const channel = this.openChannel(RESCUED_CHANNEL_PREFIX + key);
      const made = { channel, people: new Map<(person: string) => void, number>() };
      if (channel !== undefined)
        channel.onmessage = (event) => {
          const data = event.data as { person?: unknown } | null;
          if (typeof data !== "object" || data === null || typeof data.person !== "string") return;
          for (const l of [...made.people.keys()]) quietly(() => l(data.person as string));
        };
      this.channels.set(key, made);
      slot = made;
    }
    const own = slot;
    own.people.set(listener, (own.people.get(listener) ?? 0) + 1);
    let open = true;
    return () => {
      if (!open) return;
      open = false;
      const n = (own.people.get(listener) ?? 1) - 1;
      if (n <= 0) own.people.delete(listener);
      else own.people.set(listener, n);
      if (own.people.size === 0) {
        try {
          own.channel?.close();
        } catch {
          // Closing twice changes nothing.
        }
        this.channels.delete(key);
      }
    };
  }

  private told(person: string): void {
    const key = accountKeyOfPerson(person);
    const slot = this.channels.get(key);
    for (const l of [...(slot?.people.keys() ?? [])]) quietly(() => l(person));
    let channel = slot?.channel;
    let opened = false;
    if (slot === undefined) {
      channel = this.openChannel(RESCUED_CHANNEL_PREFIX + key);
      opened = true;
    }
    try {
      channel?.postMessage({ person });
    } catch {
      // A closed channel: the other windows read again when they next list.
    }
    if (opened)
      try {
        channel?.close();
      } catch {
        // Nothing to close.
      }
  }
}

function quietly(fn: () => void): void {
  try {
    fn();
  } catch {
    // A listener's failure is its own.
  }
}

/** The page's one Rescued store. */
export const rescuedStore = new RescuedStore();
