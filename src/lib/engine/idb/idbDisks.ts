// The page's engine disks by database name: opening one, and the operations the device registry
// runs on databases that may not be open here (owed changes, fencing, standing, removal, the
// shelf's file rows, adopting a device copy). None makes a database that does not exist, except
// `fence` and the copies: looking is done with an open that aborts any upgrade.

import {
  owedOf,
  STORES,
  type AdoptAnswer,
  type Carried,
  type DeviceDisks,
  type DiskKey,
  type Meta,
  type Out,
  type Owed,
  type Pend,
  type Standing,
} from "../../../../shared/src/engine/disk/contract";
import { relabelDependsOn } from "../../../../shared/src/engine/disk/joinQueue";
import { rowOfStored, storedRow } from "../../../../shared/src/engine/disk/storedRow";
import { platformChannel, post, type ChannelFactory } from "./channel";
import { copy, inWrite, join, joinIn, type CarriedQueue, type CopyOptions, type JoinOptions } from "./copy";
import { databaseNames, deleteDatabase, ended, openForWriting, reading, req, type IdbFactory } from "./idb";
import { diskChannelName, IdbDisk } from "./idbDisk";
import { fenceIn } from "./idbRead";
import { COPIED_KEY, FENCE, FENCE_KEY, fenceOf, JOURNAL, OWN_STORES } from "./records";

export interface IdbDisksOptions {
  /** The IndexedDB factory (default: the page's `indexedDB`). */
  factory?: IdbFactory;
  /** The clock writers' marks are dated by. */
  now?: () => number;
  /** The channel factory used when an open names none, and for telling open disks of outside writes. */
  channel?: ChannelFactory;
  log?: (line: string) => void;
}

function has(db: IDBDatabase, store: string): boolean {
  return db.objectStoreNames.contains(store);
}

async function getIn(db: IDBDatabase, store: string, key: IDBValidKey): Promise<unknown> {
  if (!has(db, store)) return undefined;
  return req(db.transaction([store], "readonly").objectStore(store).get(key));
}

async function allIn(db: IDBDatabase, store: string): Promise<unknown[]> {
  if (!has(db, store)) return [];
  return req(db.transaction([store], "readonly").objectStore(store).getAll());
}

/** The profile's engine disks. */
export class IdbDisks implements DeviceDisks {
  readonly factory: IdbFactory;
  readonly now: () => number;
  private readonly channel: ChannelFactory | undefined;

  constructor(private readonly options: IdbDisksOptions = {}) {
    const factory = options.factory ?? (globalThis as { indexedDB?: IdbFactory }).indexedDB;
    if (factory === undefined) throw new Error("engine disk: this platform has no IndexedDB");
    this.factory = factory;
    this.now = options.now ?? Date.now;
    this.channel = "channel" in options ? options.channel : platformChannel;
  }

  open(name: string, options: { apps?: readonly string[]; channel?: unknown } = {}): Promise<IdbDisk> {
    const channel = typeof options.channel === "function" ? (options.channel as ChannelFactory) : this.channel;
    return IdbDisk.open(name, {
      factory: this.factory,
      now: this.now,
      ...(options.apps === undefined ? {} : { apps: options.apps }),
      ...(channel === undefined ? {} : { channel }),
      ...(this.options.log === undefined ? {} : { log: this.options.log }),
    });
  }

  /** Tells the tabs holding a database open that another context wrote it. */
  private tell(name: string, gen: number): void {
    const channel = this.channel?.(diskChannelName(name));
    post(channel, { gen });
    channel?.close();
  }

  async owing(name: string): Promise<Owed | undefined> {
    return reading(this.factory, name, undefined, async (db) => {
      if (!has(db, "pend") || !has(db, FENCE)) return undefined;
      const tx = db.transaction(["pend", "refused", FENCE].filter((s) => has(db, s)), "readonly");
      const fence = fenceOf(await req(tx.objectStore(FENCE).get(FENCE_KEY)));
      if (fence.closed === true) return undefined;
      const [pend, refused] = await Promise.all([req(tx.objectStore("pend").getAll()), has(db, "refused") ? req(tx.objectStore("refused").getAll()) : Promise.resolve([])]);
      return owedOf(pend, refused);
    });
  }

  /** Fences a database (made when missing): closed when `allow` lets its owed changes go. */
  async fence(name: string, allow: (owed: Owed) => boolean): Promise<Owed & { closed: boolean }> {
    const db = await openForWriting(this.factory, name, [...STORES, ...OWN_STORES]);
    try {
      const answer = await fenceIn(db.transaction(["pend", "refused", FENCE], "readwrite", { durability: "strict" }), allow);
      if (answer.closed) this.tell(name, answer.gen);
      return { pending: answer.pending, refused: answer.refused, closed: answer.closed };
    } finally {
      db.close();
    }
  }

  async unfence(name: string): Promise<boolean> {
    return reading(this.factory, name, false, async (db) => {
      if (!has(db, FENCE)) return false;
      const tx = db.transaction([FENCE], "readwrite", { durability: "strict" });
      const end = ended(tx);
      let was = false;
      try {
        const fence = fenceOf(await req(tx.objectStore(FENCE).get(FENCE_KEY)));
        if (fence.closed === true) {
          was = true;
          tx.objectStore(FENCE).put({ gen: fence.gen + 1, ...(fence.jb === undefined ? {} : { jb: fence.jb }) }, FENCE_KEY);
        }
      } catch {
        tx.abort();
      }
      if (!(await end).ok) throw new Error("engine disk: the fence could not be opened again");
      return was;
    });
  }

  async standing(name: string): Promise<Standing | null> {
    return reading(this.factory, name, null, async (db) => {
      if (!has(db, "meta")) return null;
      const fence = fenceOf(await getIn(db, FENCE, FENCE_KEY));
      if (fence.closed === true) return { fenced: true };
      if (fence.gen === 0) return null;
      const out: Standing = { fenced: false };
      const [meta, sent] = await Promise.all([getIn(db, "meta", "meta"), getIn(db, "meta", "out")]);
      if (meta !== undefined) out.meta = meta as Meta;
      if (sent !== undefined) out.out = sent as Out;
      return out;
    });
  }

  async remove(name: string): Promise<void> {
    await deleteDatabase(this.factory, name);
  }

  async exists(name: string): Promise<boolean> {
    const names = await databaseNames(this.factory);
    if (names !== null) return names.includes(name);
    return reading(this.factory, name, false, async () => true);
  }

  names(): Promise<string[] | null> {
    return databaseNames(this.factory);
  }

  async booted(name: string): Promise<boolean> {
    return reading(this.factory, name, false, async (db) => ((await getIn(db, "meta", "meta")) as Meta | undefined)?.booted === true);
  }

  /** The file rows and the arguments of the owed changes (`owed` false skips the queue). */
  async files(name: string, options: { factory?: IdbFactory; owed?: boolean } = {}): Promise<{ rows: unknown[]; owed: unknown[] }> {
    return reading(options.factory ?? this.factory, name, { rows: [], owed: [] }, async (db) => {
      const rows: unknown[] = [];
      if (has(db, "rows")) {
        const range = IDBKeyRange.bound("file\0", "file\u0001", false, true);
        const store = db.transaction(["rows"], "readonly").objectStore("rows");
        const [keys, values] = await Promise.all([req(store.getAllKeys(range)), req(store.getAll(range))]);
        keys.forEach((k, i) => rows.push(rowOfStored(k as string, values[i])));
      }
      if (options.owed === false) return { rows, owed: [] };
      const owed = [...(await allIn(db, "pend")), ...(await allIn(db, "refused"))].map((p) => (p as Pend).args);
      return { rows, owed };
    });
  }

  /** The pend store's values. */
  async pending(name: string): Promise<Pend[]> {
    return reading(this.factory, name, [] as Pend[], async (db) => (await allIn(db, "pend")) as Pend[]);
  }

  /** A device copy handed over, as carried stores: joined onto an engine's queue, else copied in. */
  async adopt(name: string, source: string, carried: Carried): Promise<AdoptAnswer> {
    if (carried.every(([, items]) => items.length === 0)) return "none";
    const stores = new Map<string, (readonly [DiskKey, unknown])[]>();
    for (const [s, items] of carried) stores.set(s, [...(stores.get(s) ?? []), ...items]);
    const values = (s: string): Pend[] => (stores.get(s) ?? []).map(([, v]) => v as Pend);
    const queue: CarriedQueue = { pend: values("pend"), refused: values("refused"), apps: [] };
    const meta = (stores.get("meta") ?? []).find(([k]) => k === "meta")?.[1] as Meta | undefined;
    if (meta !== undefined) queue.meta = meta;
    const apps = [...stores.keys()].filter((s) => s.startsWith("app:"));
    for (const s of apps) for (const [k, v] of stores.get(s) ?? []) queue.apps.push([s, k, v]);
    const db = await openForWriting(this.factory, name, [...STORES, ...apps, ...OWN_STORES]);
    try {
      const all = [...db.objectStoreNames];
      const done = await inWrite(db, all, "engine disk: the adoption was aborted", async (tx) => {
        const fence = fenceOf(await req(tx.objectStore(FENCE).get(FENCE_KEY)));
        if (fence.closed === true && (((await req(tx.objectStore(FENCE).get(COPIED_KEY))) as { from?: unknown } | undefined)?.from !== source)) {
          throw new Error(`engine disk: ${name} is fenced; try adopting the copy again later`);
        }
        const joined = await joinIn(tx, source, name, queue, relabelDependsOn, this.now());
        if (joined.answer !== "no_meta") return { answer: joined.answer as AdoptAnswer, gen: joined.gen };
        // No engine ran there: the copy replaces whatever the target held.
        for (const s of all) if (!(OWN_STORES as readonly string[]).includes(s)) tx.objectStore(s).clear();
        for (const [s, items] of stores) for (const [k, v] of items) tx.objectStore(s).put(s === "rows" && typeof k === "string" ? storedRow(k, v) : v, k);
        const gen = fence.gen + 1;
        tx.objectStore(FENCE).put({ gen, jb: fence.jb ?? 0 }, FENCE_KEY);
        tx.objectStore(FENCE).put({ from: source }, COPIED_KEY);
        // Emptied stores are more than the journal names: open disks read everything again.
        tx.objectStore(JOURNAL).clear();
        return { answer: "copied" as const, gen };
      });
      if (done.answer !== "copied_before") this.tell(name, done.gen);
      return done.answer;
    } finally {
      db.close();
    }
  }

  /** Copies a shelf's database into another, or joins it onto one with its own changes. */
  copy(source: string, target: string, options: CopyOptions): Promise<AdoptAnswer> {
    return copy(this, source, target, options);
  }

  /** Joins a shelf's queue onto another database's own. */
  join(source: string, target: string, options: JoinOptions): Promise<"joined" | "copied_before"> {
    return join(this, source, target, options);
  }

  /** Tells open disks of a database that it moved (after a copy or a join). */
  told(name: string, gen: number): void {
    this.tell(name, gen);
  }
}
