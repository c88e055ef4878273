// The local transport: the device engine of a shelf kept only on this device talks to it as it
// would to the service. It runs the door's commit over the offline shelf store under the commit
// lock (one window's door at a time), serves the log, the listing, whole rows and history from
// the store with the service's answer shapes, and, with no service to bury what is deleted for
// good, runs the burials itself through the same door.

import { commit, offlineDoor, type CommitAnswer, type CommitRequest, type DoorStore } from "../../../../shared/src/engine/commit";
import type { Transport, TransportAnswer } from "../../../../shared/src/engine/device/transport";
import { RequestError, type Entry, type JsonMap, type Kinds, type Row } from "../../../../shared/src/engine/model";
import type { Actor, App } from "../../../../shared/src/engine/run";
import { WordsNotRead } from "../../../../shared/src/engine/words";
import { contentBytes, hashText } from "../../../../shared/src/hash";
import type { IdbFactory } from "../idb/idb";
import { markDeviceFull, markDeviceRoom } from "../../deviceFull";
import { nameOf, platformIdb } from "../idb/idb";
import type { Locks } from "../registry/locks";
import { platformLocks } from "../registry/locks";
import { logAfter } from "./shelfReads";
import { PastNotRead, ShelfStore, type ShelfStoreOptions } from "./shelfStore";

export const LOG_PAGE_MAX = 500;
export const HISTORY_MAX = 200;
export const BURY_TRIES = 8;
export const COMMIT_ROUNDS = 1_000;
/** Words one listing or whole-row answer carries at most; the rest come by whole reads. */
export const ANSWER_WORDS_MAX = 8 * 1024 * 1024;
export const BURY_DEVICE = "BURY";
export const BURIER: Actor = Object.freeze({ uid: "server", role: "bury" });

/** The reader and commit a burier is given. */
export interface BurialReader {
  row(kind: string, id: string): Row | undefined;
  find(kind: string, index: string, key: string): Iterable<Row>;
  all(kind: string): Iterable<Row>;
}
export type BurialCommit = (name: string, args: JsonMap) => Promise<Entry | Record<string, never> | undefined>;

/** What burying on the device takes: the app with the burial mutator, and the burier's steps. */
export interface Burials {
  app: App;
  decided(entries: readonly Entry[]): boolean;
  owed(rows: Pick<BurialReader, "find">): string[];
  bury(root: string, reader: BurialReader, commit: BurialCommit): Promise<unknown>;
}

/** The commit lock passed to another window while this one was committing under a lease. */
export class CommitLeaseLost extends Error {
  constructor(shelf: string) {
    super("offline shelf " + shelf + ": the commit lock passed to another window");
    this.name = "CommitLeaseLost";
  }
}

export interface LocalTransportOptions {
  person: string;
  app: App;
  burials?: Burials;
  facts?: unknown;
  /** The offline shelf stores' factory (default: the page's IndexedDB). */
  stores?: IdbFactory;
  locks?: Locks;
  /** Told whether the place "shelves" is full (default: the device-full signal's "shelves"). */
  room?: (full: boolean) => void;
  /** Open only stores that exist. */
  neverMakes?: boolean;
  /** The shelf's store already opened here (by a look before the open); taken on first use. */
  opened?: ShelfStore;
  now?: () => number;
  store?: ShelfStoreOptions;
  /** Words one listing or whole-row answer carries (tests lower it). */
  answerWordsMax?: number;
}

const answer = (status: number, body: Record<string, unknown>): TransportAnswer => ({ status, body });
const GONE = answer(410, { code: "shelf_deleted", detail: {} });
const SHAPE = answer(400, { code: "shape", detail: {} });

function shelvesRoom(full: boolean): void {
  if (full) markDeviceFull("shelves");
  else markDeviceRoom("shelves");
}

function isQuota(e: unknown): boolean {
  return nameOf(e) === "QuotaExceededError";
}

export class LocalTransport implements Transport {
  readonly local = true;
  private opening: Promise<ShelfStore> | undefined;
  private handed: ShelfStore | undefined;
  private closed = false;
  private chain: Promise<void> = Promise.resolve();
  private readonly factory: IdbFactory;
  private readonly locks: Locks | undefined;
  private readonly now: () => number;
  private readonly wordsMax: number;

  constructor(
    readonly shelf: string,
    readonly kinds: Kinds,
    private readonly options: LocalTransportOptions,
  ) {
    const factory = options.stores ?? platformIdb();
    if (factory === undefined) throw new Error("offline shelf " + shelf + ": this window has no IndexedDB");
    this.factory = factory;
    this.locks = options.locks ?? platformLocks();
    this.now = options.now ?? Date.now;
    this.wordsMax = options.answerWordsMax ?? ANSWER_WORDS_MAX;
    this.handed = options.opened;
  }

  private open(): Promise<ShelfStore> {
    if (this.closed) return Promise.reject(new Error("offline shelf " + this.shelf + ": closed in this tab"));
    if (this.opening === undefined) {
      const handed = this.handed;
      this.handed = undefined;
      // A store a version change closed since it was handed is opened afresh.
      const opening =
        handed !== undefined && !handed.closed ? Promise.resolve(handed) : ShelfStore.open(this.factory, this.shelf, this.kinds, this.options.neverMakes !== true, this.options.store);
      this.opening = opening;
      opening.then(
        () => this.runBurials(),
        () => {
          // A failed open is forgotten, so the next call tries again.
          if (this.opening === opening) this.opening = undefined;
        },
      );
    }
    return this.opening;
  }

  /** Runs `body` holding the shelf's commit lock; a lease's `holds` is checked before each claim. */
  private underLock<T>(body: (holds: () => boolean) => Promise<T>): Promise<T> {
    if (this.locks === undefined) return body(() => true);
    return this.locks.request("commit:" + this.shelf, { mode: "exclusive" }, (lock) => {
      const check = (lock as { holds?: () => boolean } | null)?.holds;
      return body(typeof check === "function" ? () => check.call(lock) : () => true);
    });
  }

  /** The door's commit over the store, read for and run again while a round finds something not read. */
  private async doorCommit(store: ShelfStore, app: App, request: CommitRequest, actor: Actor, digest: string, holds: () => boolean): Promise<CommitAnswer> {
    const door: DoorStore = {
      entryLimits: store.entryLimits,
      head: () => store.head(),
      turn: (head, device) => store.turn(head, device),
      entries: (pages) => store.entries(pages),
      claim: (tip, page, turn) => {
        if (!holds()) throw new CommitLeaseLost(this.shelf);
        return store.claim(tip, page, turn);
      },
    };
    try {
      for (let round = 0; round < COMMIT_ROUNDS; round++) {
        try {
          return await commit(door, app, request, actor, digest, this.now, this.options.facts ?? {});
        } catch (e) {
          if (!(e instanceof WordsNotRead) && !(e instanceof PastNotRead)) throw e;
          await store.readFor(e);
        }
      }
    } finally {
      store.settle();
    }
    throw new Error("offline shelf " + this.shelf + ": a commit kept needing what was not read");
  }

  async commit(body: string): Promise<TransportAnswer> {
    let request: CommitRequest;
    try {
      request = JSON.parse(body) as CommitRequest;
    } catch {
      return SHAPE;
    }
    if (typeof request !== "object" || request === null || Array.isArray(request)) return SHAPE;
    const store = await this.open();
    const app = this.options.burials?.app ?? this.options.app;
    const actor: Actor = { uid: this.options.person, role: "owner" };
    let out: TransportAnswer;
    try {
      out = await this.underLock((holds) => offlineDoor(() => this.doorCommit(store, app, request, actor, hashText(body), holds)));
    } catch (e) {
      if (isQuota(e)) (this.options.room ?? shelvesRoom)(true);
      throw e;
    }
    if (out.status === 200) {
      (this.options.room ?? shelvesRoom)(false);
      const entries = (out.body.entries ?? []) as Entry[];
      if (this.options.burials?.decided(entries) === true) void Promise.resolve().then(() => this.runBurials());
    }
    return out;
  }

  async log(after: number): Promise<TransportAnswer> {
    const store = await this.open();
    const read = await logAfter(store.db, Math.max(0, Math.floor(after)), LOG_PAGE_MAX);
    if (read.deleted) return GONE;
    return answer(200, { entries: read.entries, seq: read.seq, w: 0 });
  }

  async rows(): Promise<TransportAnswer> {
    const store = await this.open();
    const listing = await store.listing();
    if (listing.deleted) return GONE;
    let words = 0;
    const rows = listing.rows.map(({ row, texts }) => {
      let size = 0;
      for (const w of Object.values(texts)) size += contentBytes(w);
      if (words + size > this.wordsMax && size > 0) return { row, texts: {}, big: true };
      words += size;
      return { row, texts };
    });
    return answer(200, { rows, seq: listing.seq, w: 0 });
  }

  async rowsWhole(kind: string, ids: readonly string[]): Promise<TransportAnswer> {
    const store = await this.open();
    const rows: { row: Row; texts: Record<string, string> }[] = [];
    const absent: string[] = [];
    const rest: string[] = [];
    let words = 0;
    for (const id of ids) {
      if (rest.length > 0) {
        rest.push(id);
        continue;
      }
      const whole = await store.withTexts(kind, id);
      if (whole === undefined) {
        absent.push(id);
        continue;
      }
      let size = 0;
      for (const w of Object.values(whole.texts)) size += contentBytes(w);
      if (rows.length > 0 && words + size > this.wordsMax) {
        rest.push(id);
        continue;
      }
      words += size;
      rows.push(whole);
    }
    const body: Record<string, unknown> = { rows, absent, w: 0 };
    if (rest.length > 0) body.rest = rest;
    return answer(200, body);
  }

  async history(kind: string, id: string, before?: number, limit?: number): Promise<TransportAnswer> {
    const ok = (n: number | undefined): boolean => n === undefined || (Number.isSafeInteger(n) && n >= 1);
    if (!ok(before) || !ok(limit)) return SHAPE;
    const store = await this.open();
    const read = await store.rowHistory(kind, id, before ?? Number.MAX_SAFE_INTEGER, Math.min(limit ?? HISTORY_MAX, HISTORY_MAX));
    if (read === undefined) return answer(404, { code: "row", detail: {} });
    if (read.deleted) return GONE;
    return answer(200, { kind, id, seqs: read.entries.map((e) => e.seq), entries: read.entries, more: read.more, oldestSeq: 1, seq: read.seq });
  }

  /** The shelf's store as this window holds it. */
  store(): Promise<ShelfStore> {
    return this.open();
  }

  /** Resolves once the burial chain is idle. */
  async buried(): Promise<void> {
    for (;;) {
      const at = this.chain;
      await at;
      if (at === this.chain) return;
    }
  }

  close(): void {
    this.closed = true;
    this.handed?.close();
    this.handed = undefined;
    const opening = this.opening;
    this.opening = undefined;
    void opening?.then(
      (s) => s.close(),
      () => undefined,
    );
  }

  private runBurials(): void {
    const burials = this.options.burials;
    if (burials === undefined) return;
    this.chain = this.chain.then(async () => {
      if (this.closed || this.opening === undefined) return;
      try {
        const store = await this.opening;
        await store.head();
        for (const root of burials.owed(store.source as BurialReader)) {
          if (this.closed) return;
          await burials.bury(root, store.source as BurialReader, (name, args) => this.buryCommit(store, burials.app, name, args));
        }
      } catch {
        // A burial that fails is tried again after the next commit that decides one, or the next open.
      }
    });
  }

  /** One burial mutation committed as the burier, numbered after its last turn. */
  private async buryCommit(store: ShelfStore, app: App, name: string, args: JsonMap): Promise<Entry | Record<string, never> | undefined> {
    for (let tries = 0; tries < BURY_TRIES; tries++) {
      const done = await this.underLock(async (holds) => {
        const head = await store.head();
        if (head.deleted === true) return { gone: true } as const;
        const n = ((await store.turn(head, BURY_DEVICE))?.n ?? 0) + 1;
        const request: CommitRequest = { device: BURY_DEVICE, n, mutations: [{ id: BURY_DEVICE + "." + String(n) + ".1", name, args }] };
        try {
          const out = await this.doorCommit(store, app, request, BURIER, hashText(JSON.stringify(request)), holds);
          return { entry: out.entries[0] ?? {} } as const;
        } catch (e) {
          if (e instanceof RequestError && (e.code === "out_of_order" || e.code === "request_reused")) return { again: true } as const;
          if (e instanceof RequestError && e.code === "shelf_deleted") return { gone: true } as const;
          throw e;
        }
      });
      if ("gone" in done) return undefined;
      if ("entry" in done) return done.entry;
    }
    throw new Error("offline shelf " + this.shelf + ": a burial lost its number " + String(BURY_TRIES) + " times");
  }
}

