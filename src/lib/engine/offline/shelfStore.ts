// The offline shelf store: the door's store for a shelf kept only on this device, over its own
// IndexedDB database. The door reads its row source synchronously, so the store keeps an image
// of the rows (and their index keys) in memory, brought to the log's tip in `head()`: other
// windows' claims arrive that way, since the log is never trimmed. Words stay in memory up to a
// budget; the rest read as `ON_DISK`, and a run that needs them (or a row or text at an earlier
// seq) throws a not-read error that the transport answers by reading and running again.
//
// Writes are claims, each one strict read-write transaction over every store that awaits only
// its own requests, so it stays alive from its first read to its last write.

import { applyEntry, type Store } from "../../../../shared/src/engine/apply";
import type { DoorHead, DoorStore, Page, Turn } from "../../../../shared/src/engine/commit";
import { jsonBytes } from "../../../../shared/src/engine/jsonBytes";
import {
  ENTRY_MAX_BYTES,
  REQUEST_ENTRIES_MAX_BYTES,
  RequestError,
  kindOf,
  rowKey,
  splitRowKey,
  textKey,
  type Entry,
  type Kinds,
  type Row,
  type RunLimits,
} from "../../../../shared/src/engine/model";
import type { RowSource } from "../../../../shared/src/engine/overlay";
import { ackedIndex } from "../../../../shared/src/engine/rowIndex";
import { ON_DISK, WordsNotRead, type Words } from "../../../../shared/src/engine/words";
import { contentBytes } from "../../../../shared/src/hash";
import { ended, req, type IdbFactory } from "../idb/idb";
import { entriesAfter, ixOf, openShelfDb, pairsOf, removeShelfDb, rowRange, STORES, type HeadRecord, type LogRecord, type RowRecord, type WordsRecord } from "./shelfDb";
import { walkRowBack, walkTextBack, rowFromRemoval, type WalkBack } from "./walkBack";
import * as reads from "./shelfReads";

export { ShelfStoreAbsent, shelfDbName, type DeleteReason } from "./shelfDb";
export type { WalkBack } from "./walkBack";

/** Words kept in memory, in counted bytes; past it words read as `ON_DISK`. */
export const WORDS_BUDGET = 16_000_000;
/** Entries of this window's own latest claims kept to answer the door from memory. */
const RECENT_MAX = 2_000;

/** A run needed a row or a text as it stood at a seq, which the store has not read. */
export class PastNotRead extends Error {
  constructor(
    readonly kind: string,
    readonly id: string,
    readonly seq: number,
    readonly field?: string,
  ) {
    super("engine shelf: not read: " + kind + " " + id + (field === undefined ? "" : " " + field) + " at " + String(seq));
    this.name = "PastNotRead";
  }
}

export interface ShelfStoreOptions {
  /** Counted bytes of words kept in memory (tests lower it). */
  wordsBudget?: number;
}

function pastKey(key: string, seq: number): string {
  return key + "\0" + String(seq);
}

/** Runs a read-only transaction over the stores. */
async function reading<T>(db: IDBDatabase, stores: readonly string[], body: (tx: IDBTransaction) => Promise<T>): Promise<T> {
  const tx = db.transaction(stores as string[], "readonly");
  return body(tx);
}

export class ShelfStore implements DoorStore {
  readonly entryLimits: RunLimits = { entry: ENTRY_MAX_BYTES, request: REQUEST_ENTRIES_MAX_BYTES };
  readonly rows = new Map<string, Row>();
  readonly words = new Map<string, Words>();
  /** The seq the image stands at. */
  seq = 0;
  private at = 0;
  private deleted = false;
  private wordsBytes = 0;
  private readonly budget: number;
  private readonly pastRows = new Map<string, Row | null>();
  private readonly pastTexts = new Map<string, string | null>();
  /** Words a run is waiting for: kept through the retry even past the budget's other words. */
  private readonly pinned = new Set<string>();
  private closedBy: string | undefined;
  /** This window's latest claimed entries (the log never changes what it holds). */
  private readonly recent = new Map<number, Entry>();
  readonly source: RowSource;

  private constructor(
    readonly db: IDBDatabase,
    readonly shelf: string,
    readonly kinds: Kinds,
    options: ShelfStoreOptions,
  ) {
    this.budget = options.wordsBudget ?? WORDS_BUDGET;
    db.onversionchange = () => {
      // Another context is removing or upgrading the shelf: let it.
      this.closedBy = "a version change elsewhere";
      db.close();
    };
    this.source = this.rowSource();
  }

  /** Opens the shelf's store; without `mayMake` a shelf not on this device fails `ShelfStoreAbsent`. */
  static async open(factory: IdbFactory, shelf: string, kinds: Kinds, mayMake: boolean, options: ShelfStoreOptions = {}): Promise<ShelfStore> {
    const db = await openShelfDb(factory, shelf, mayMake);
    const store = new ShelfStore(db, shelf, kinds, options);
    try {
      await store.load();
    } catch (e) {
      db.close();
      throw e;
    }
    return store;
  }

  static remove(factory: IdbFactory, shelf: string, reason: string): Promise<void> {
    return removeShelfDb(factory, shelf, reason);
  }

  get closed(): boolean {
    return this.closedBy !== undefined;
  }

  close(): void {
    this.closedBy ??= "closed";
    this.db.close();
  }

  /** The counted bytes of words the image holds. */
  get heldWords(): number {
    return this.wordsBytes;
  }

  private async load(): Promise<void> {
    await reading(this.db, ["meta", "rows", "words"], async (tx) => {
      const head = await req(tx.objectStore("meta").get("head") as IDBRequest<HeadRecord | undefined>);
      const rows = await req(tx.objectStore("rows").getAll() as IDBRequest<RowRecord[]>);
      const cursor = tx.objectStore("words").openCursor();
      for (const r of rows) this.rows.set(rowKey(r.kind, r.id), r.row);
      await new Promise<void>((resolve, reject) => {
        cursor.onerror = () => reject(cursor.error ?? new Error("engine shelf: a read failed"));
        cursor.onsuccess = () => {
          const c = cursor.result;
          if (c === null) return resolve();
          const w = c.value as WordsRecord;
          this.keepWords(textKey(w.kind, w.id, w.field), w.words);
          c.continue();
        };
      });
      this.seq = head?.seq ?? 0;
      this.at = head?.at ?? 0;
      this.deleted = head?.deleted === true;
    });
  }

  /** Keeps words in the image when they fit the budget, else marks them as only on the disk. */
  private keepWords(key: string, words: string, pin = false): void {
    this.dropWords(key);
    const bytes = contentBytes(words);
    if (!pin && this.wordsBytes + bytes > this.budget) {
      this.words.set(key, ON_DISK);
      return;
    }
    if (pin) {
      // Make room by sending other unpinned words back to the disk.
      for (const [k, w] of this.words) {
        if (this.wordsBytes + bytes <= this.budget) break;
        if (typeof w !== "string" || this.pinned.has(k)) continue;
        this.dropWords(k);
        this.words.set(k, ON_DISK);
      }
      this.pinned.add(key);
    }
    this.words.set(key, words);
    this.wordsBytes += bytes;
  }

  private dropWords(key: string): void {
    const was = this.words.get(key);
    if (typeof was === "string") this.wordsBytes -= contentBytes(was);
    this.words.delete(key);
  }

  private rowSource(): RowSource {
    const text = (kind: string, id: string, field: string): string => {
      const w = this.words.get(textKey(kind, id, field));
      if (w === ON_DISK) throw new WordsNotRead(textKey(kind, id, field));
      return w ?? "";
    };
    return {
      row: (kind, id) => this.rows.get(rowKey(kind, id)),
      text,
      all: (kind) => [...this.rows.values()].filter((r) => r.kind === kind),
      find: (kind, index, key) => {
        const fn = kindOf(this.kinds, kind)?.indexes?.[index];
        const keys = ackedIndex(this.kinds, this.rows)?.ids(kind, index, key) ?? new Set<string>();
        const out: Row[] = [];
        for (const k of keys) {
          const row = this.rows.get(k);
          if (row !== undefined && fn !== undefined && String(fn(row.values)) === key) out.push(row);
        }
        return out;
      },
      rowAt: (kind, id, seq) => {
        const row = this.rows.get(rowKey(kind, id));
        if (row !== undefined && row.mrev <= seq && Object.values(row.texts).every((t) => t.rev <= seq)) return row;
        const k = pastKey(rowKey(kind, id), seq);
        if (!this.pastRows.has(k)) throw new PastNotRead(kind, id, seq);
        return this.pastRows.get(k) ?? null;
      },
      textAt: (kind, id, field, seq) => {
        const state = this.rows.get(rowKey(kind, id))?.texts[field];
        if (state !== undefined && state.rev <= seq) return text(kind, id, field);
        const k = pastKey(textKey(kind, id, field), seq);
        if (!this.pastTexts.has(k)) throw new PastNotRead(kind, id, seq, field);
        return this.pastTexts.get(k) ?? null;
      },
    };
  }

  /** Reads what a run found missing, so the next run finds it. */
  async readFor(error: WordsNotRead | PastNotRead): Promise<void> {
    if (error instanceof WordsNotRead) {
      const [kind, rest] = splitRowKey(error.key);
      const cut = rest.lastIndexOf("\0");
      const id = rest.slice(0, cut);
      const field = rest.slice(cut + 1);
      const rec = await reading(this.db, ["words"], (tx) => req(tx.objectStore("words").get([kind, id, field]) as IDBRequest<WordsRecord | undefined>));
      this.keepWords(error.key, rec?.words ?? "", true);
      return;
    }
    if (error.field === undefined) {
      const back = await this.rowAt(error.kind, error.id, error.seq);
      this.pastRows.set(pastKey(rowKey(error.kind, error.id), error.seq), "at" in back ? back.at : null);
    } else {
      const back = await this.textAt(error.kind, error.id, error.field, error.seq);
      this.pastTexts.set(pastKey(textKey(error.kind, error.id, error.field), error.seq), "at" in back ? back.at : null);
    }
  }

  /** Lets go of what the last run read for itself. */
  settle(): void {
    // Words read past the budget for one run go back to the disk once it is over.
    for (const key of this.pinned) {
      if (this.wordsBytes <= this.budget) break;
      if (typeof this.words.get(key) !== "string") continue;
      this.dropWords(key);
      this.words.set(key, ON_DISK);
    }
    this.pinned.clear();
    this.pastRows.clear();
    this.pastTexts.clear();
  }

  // ---- the door's store ------------------------------------------------------------------------

  async head(): Promise<DoorHead> {
    await reading(this.db, ["meta", "log", "rows", "words"], async (tx) => {
      const head = await req(tx.objectStore("meta").get("head") as IDBRequest<HeadRecord | undefined>);
      const tip = head?.seq ?? 0;
      this.at = head?.at ?? 0;
      this.deleted = head?.deleted === true;
      if (tip <= this.seq) return;
      const logs = await req(tx.objectStore("log").getAll(IDBKeyRange.bound(this.seq + 1, tip)) as IDBRequest<LogRecord[]>);
      const keys = new Set<string>();
      for (const l of logs) for (const [k] of l.rows) keys.add(k);
      const rowReads = [...keys].map((k) => {
        const [kind, id] = splitRowKey(k);
        return Promise.all([req(tx.objectStore("rows").get([kind, id]) as IDBRequest<RowRecord | undefined>), req(tx.objectStore("words").getAll(rowRange(kind, id)) as IDBRequest<WordsRecord[]>)] as const);
      });
      const read = await Promise.all(rowReads);
      [...keys].forEach((k, i) => {
        const [rec, words] = read[i] as [RowRecord | undefined, WordsRecord[]];
        this.putImage(k, rec?.row, words);
      });
      this.seq = tip;
    });
    return { seq: this.seq, at: this.at, deleted: this.deleted, rows: this.source };
  }

  private putImage(key: string, row: Row | undefined, words: readonly WordsRecord[]): void {
    // Words are only kept for a row's text fields: those of the row it replaces go.
    const was = this.rows.get(key);
    if (was !== undefined) {
      const [kind, id] = splitRowKey(key);
      for (const field of Object.keys(was.texts)) this.dropWords(textKey(kind, id, field));
    }
    if (row === undefined) {
      this.rows.delete(key);
      return;
    }
    this.rows.set(key, row);
    for (const w of words) this.keepWords(textKey(w.kind, w.id, w.field), w.words);
  }

  async turn(_head: DoorHead, device: string): Promise<Turn | undefined> {
    return reading(this.db, ["turns"], (tx) => req(tx.objectStore("turns").get(device) as IDBRequest<Turn | undefined>));
  }

  async entries(pages: readonly Page[]): Promise<Entry[]> {
    // The door answers a request with the pages it just claimed: those come from memory.
    const near: Entry[] = [];
    let whole = true;
    for (const [first, last] of pages) {
      for (let seq = first; seq <= last && whole; seq++) {
        const e = this.recent.get(seq);
        if (e === undefined) whole = false;
        else near.push(e);
      }
    }
    if (whole) return near;
    return reading(this.db, ["log"], async (tx) => {
      const out: Entry[] = [];
      const got = await Promise.all(pages.map(([first, last]) => req(tx.objectStore("log").getAll(IDBKeyRange.bound(first, last)) as IDBRequest<LogRecord[]>)));
      for (const list of got) for (const l of list) out.push(l.entry);
      return out;
    });
  }

  async claim(tip: number, page: readonly Entry[], turn: Turn): Promise<boolean> {
    if (page.length === 0) throw new Error("engine shelf: an empty page");
    const tx = this.db.transaction([...STORES], "readwrite", { durability: "strict" });
    const end = ended(tx);
    let thrown: unknown;
    let landed: Map<string, { row: Row | undefined; words: WordsRecord[] }> | undefined;
    const body = async (): Promise<boolean> => {
      const meta = tx.objectStore("meta");
      const [head, stored] = await Promise.all([req(meta.get("head") as IDBRequest<HeadRecord | undefined>), req(tx.objectStore("turns").get(turn.device) as IDBRequest<Turn | undefined>)]);
      if (head === undefined) throw new Error("engine shelf: " + this.shelf + " has no head");
      if (head.frozen === true && !(stored !== undefined && stored.n === turn.n && stored.d === turn.d)) throw new RequestError(409, "shelf_converting");
      if (head.deleted || head.seq !== tip || (page[0] as Entry).seq !== tip + 1) return false;
      for (let i = 1; i < page.length; i++) {
        const s = (page[i] as Entry).seq;
        const t = (page[i - 1] as Entry).seq;
        if (s !== t + 1) throw new Error("engine shelf: the page's seq " + String(s) + " does not follow " + String(t));
      }
      const keys = new Set<string>();
      for (const e of page) for (const t of e.touched) keys.add(rowKey(t.kind, t.id));
      // An image at the tip is the database's rows: only words it left on the disk are read.
      const current = head.seq === this.seq;
      const read = await Promise.all(
        [...keys].map((k) => {
          const [kind, id] = splitRowKey(k);
          if (current) {
            const row = this.rows.get(k);
            if (row === undefined) return [undefined, []] as const;
            const words: WordsRecord[] = [];
            let whole = true;
            for (const field of Object.keys(row.texts)) {
              const w = this.words.get(textKey(kind, id, field));
              if (w === ON_DISK) whole = false;
              else if (w !== undefined) words.push({ kind, id, field, words: w });
            }
            if (whole) return [{ kind, id, row, ix: [] }, words] as const;
          }
          return Promise.all([req(tx.objectStore("rows").get([kind, id]) as IDBRequest<RowRecord | undefined>), req(tx.objectStore("words").getAll(rowRange(kind, id)) as IDBRequest<WordsRecord[]>)] as const);
        }),
      );
      const scratch = new Scratch();
      let held = head.held;
      [...keys].forEach((k, i) => {
        const [rec, words] = read[i] as [RowRecord | undefined, WordsRecord[]];
        if (rec !== undefined) scratch.rows.set(k, rec.row);
        for (const w of words) scratch.texts.set(textKey(w.kind, w.id, w.field), w.words);
        if (held !== undefined) held -= (rec === undefined ? 0 : jsonBytes(rec.row)) + words.reduce((n, w) => n + contentBytes(w.words), 0);
      });
      for (const e of page) applyEntry(scratch, e, this.kinds);
      landed = new Map();
      // Writes are only issued: the transaction's end tells whether they all held.
      const rows_ = tx.objectStore("rows");
      const words_ = tx.objectStore("words");
      for (const k of keys) {
        const [kind, id] = splitRowKey(k);
        const row = scratch.rows.get(k);
        words_.delete(rowRange(kind, id));
        const words: WordsRecord[] = [];
        if (row === undefined) {
          rows_.delete([kind, id]);
        } else {
          rows_.put({ kind, id, row, ix: ixOf(this.kinds, row) } satisfies RowRecord);
          for (const field of Object.keys(row.texts)) {
            const w = scratch.texts.get(textKey(kind, id, field));
            if (w === undefined || w === "") continue;
            const rec: WordsRecord = { kind, id, field, words: w };
            words.push(rec);
            words_.put(rec);
          }
          if (held !== undefined) held += jsonBytes(row) + words.reduce((n, w) => n + contentBytes(w.words), 0);
        }
        landed.set(k, { row, words });
      }
      for (const e of page) {
        tx.objectStore("log").put({ seq: e.seq, entry: e, ...pairsOf(e) } satisfies LogRecord);
        if (held !== undefined) held += jsonBytes(e);
      }
      if (held !== undefined) held += jsonBytes(turn) - (stored === undefined ? 0 : jsonBytes(stored));
      tx.objectStore("turns").put(turn);
      const last = page[page.length - 1] as Entry;
      const next: HeadRecord = { key: "head", seq: last.seq, at: last.at, deleted: false };
      if (held !== undefined) next.held = held;
      if (head.frozen === true) next.frozen = true;
      meta.put(next);
      return true;
    };
    let won = false;
    try {
      won = await body();
      if (!won) tx.abort();
    } catch (e) {
      thrown = e;
      try {
        tx.abort();
      } catch {
        // Already finished by the error itself.
      }
    }
    const how = await end;
    if (thrown !== undefined) throw thrown;
    if (!won) return false;
    if (!how.ok) throw how.error ?? new Error("engine shelf: a transaction was aborted");
    // Own claims bring the image forward at once, when it stood at the claim's tip.
    if (this.seq === tip && landed !== undefined) {
      for (const [k, l] of landed) this.putImage(k, l.row, l.words);
      const last = page[page.length - 1] as Entry;
      if (this.recent.size + page.length > RECENT_MAX) this.recent.clear();
      for (const e of page) this.recent.set(e.seq, e);
      this.seq = last.seq;
      this.at = last.at;
    }
    return true;
  }

  // ---- the walk back ---------------------------------------------------------------------------

  /** Reads a row, its words and the entries after `seq` that touch it, in one transaction. */
  private async pastOf(kind: string, id: string, seq: number): Promise<{ row: Row | undefined; words: Map<string, string>; entries: Map<number, Entry>; newest: Entry | undefined }> {
    return reading(this.db, ["rows", "words", "log"], async (tx) => {
      const key = rowKey(kind, id);
      const [rec, words, logs] = await Promise.all([
        req(tx.objectStore("rows").get([kind, id]) as IDBRequest<RowRecord | undefined>),
        req(tx.objectStore("words").getAll(rowRange(kind, id)) as IDBRequest<WordsRecord[]>),
        req(tx.objectStore("log").index("rows").getAll(entriesAfter(key, seq)) as IDBRequest<LogRecord[]>),
      ]);
      let newest = logs.length > 0 ? (logs[logs.length - 1] as LogRecord).entry : undefined;
      if (newest === undefined && rec === undefined) {
        const cursor = await req(tx.objectStore("log").index("rows").openCursor(IDBKeyRange.bound([key, 0], [key, seq]), "prev"));
        newest = (cursor?.value as LogRecord | undefined)?.entry;
      }
      const entries = new Map<number, Entry>();
      for (const l of logs) entries.set(l.seq, l.entry);
      return { row: rec?.row, words: new Map(words.map((w) => [w.field, w.words])), entries, newest };
    });
  }

  private startOf(kind: string, id: string, seq: number, past: { row: Row | undefined; newest: Entry | undefined }): Row | undefined {
    if (past.row !== undefined) return past.row;
    const newest = past.newest;
    const touch = newest?.touched.find((t) => t.kind === kind && t.id === id && t.removed === true);
    if (newest === undefined || touch === undefined || newest.seq <= seq) return undefined;
    return rowFromRemoval(newest, touch);
  }

  /** The row as it stood after `seq`, walked back through the log. */
  async rowAt(kind: string, id: string, seq: number): Promise<WalkBack<Row>> {
    const past = await this.pastOf(kind, id, seq);
    const start = this.startOf(kind, id, seq, past);
    if (start === undefined) return { absent: true };
    const words = past.row === undefined ? () => "" : (field: string) => past.words.get(field) ?? "";
    return walkRowBack(start, kindOf(this.kinds, kind), seq, past.entries, words);
  }

  /** A text as it stood after `seq`. */
  async textAt(kind: string, id: string, field: string, seq: number): Promise<WalkBack<string>> {
    const past = await this.pastOf(kind, id, seq);
    const start = this.startOf(kind, id, seq, past);
    if (start === undefined) return { absent: true };
    const words = past.row === undefined ? "" : (past.words.get(field) ?? "");
    return walkTextBack(start.texts[field], words, kind, id, field, seq, past.entries);
  }

  // ---- reads for the transport and the page ----------------------------------------------------

  rowHistory(kind: string, id: string, before: number, limit: number): Promise<reads.History | undefined> {
    return reads.rowHistory(this.db, kind, id, before, limit);
  }

  withTexts(kind: string, id: string): Promise<reads.WholeRow | undefined> {
    return reads.withTexts(this.db, kind, id);
  }

  listing(): Promise<reads.Listing> {
    return reads.listing(this.db);
  }

  newestFirst(visit: (entry: Entry) => boolean): Promise<void> {
    return reads.newestFirst(this.db, visit);
  }

  async summary(): Promise<reads.Summary> {
    // An image at the tip holding every word sums from memory; else from the database.
    const head = await reads.headOf(this.db);
    let whole = head.seq === this.seq;
    for (const w of this.words.values()) if (w === ON_DISK) whole = false;
    if (!whole) return reads.summary(this.db, this.kinds);
    const words = this.words;
    return reads.summing(this.rows.values(), this.kinds, (r) => r, (r) => {
      let bytes = 0;
      for (const field of Object.keys(r.texts)) {
        const w = words.get(textKey(r.kind, r.id, field));
        if (typeof w === "string") bytes += contentBytes(w);
      }
      return bytes;
    });
  }

  room(): Promise<{ measure: "held"; bytes: number } | null> {
    return reads.room(this.db);
  }

  frozen(): Promise<boolean> {
    return reads.headOf(this.db).then((h) => h.frozen === true);
  }

  /** Whether a row was made by `seq`: the newest entry at or before it touching the row did not remove it. */
  madeBy(kind: string, id: string, seq: number): Promise<boolean> {
    return reads.madeBy(this.db, kind, id, seq);
  }

  /** Every row of the shelf as it stood at `seq`, with its texts, for handing the shelf over at that seq. */
  async baseRows(seq: number): Promise<reads.WholeRow[]> {
    const keys = await reads.rowKeysSince(this.db, seq);
    const out: reads.WholeRow[] = [];
    for (const key of keys) {
      const [kind, id] = splitRowKey(key);
      const past = await this.pastOf(kind, id, seq);
      const start = this.startOf(kind, id, seq, past);
      const made = start !== undefined && (await this.madeBy(kind, id, seq));
      if (start === undefined || !made) continue;
      const back = walkRowBack(start, kindOf(this.kinds, kind), seq, past.entries, past.row === undefined ? () => "" : (f) => past.words.get(f) ?? "");
      if (!("at" in back)) throw new Error("engine shelf: " + kind + " " + id + " does not walk back to " + String(seq));
      const texts: Record<string, string> = {};
      for (const field of Object.keys(back.at.texts)) {
        const t = walkTextBack(start.texts[field], past.row === undefined ? "" : (past.words.get(field) ?? ""), kind, id, field, seq, past.entries);
        if (!("at" in t)) throw new Error("engine shelf: " + kind + " " + id + " " + field + " does not walk back to " + String(seq));
        texts[field] = t.at;
      }
      out.push({ row: back.at, texts });
    }
    return out;
  }

  setDeleted(): Promise<void> {
    return reads.writeHead(this.db, (h) => ({ ...h, deleted: true }));
  }

  /** Freezes (or thaws) the shelf; answers the seq it froze at. */
  async setFrozen(frozen: boolean): Promise<number> {
    let seq = 0;
    await reads.writeHead(this.db, (h) => {
      seq = h.seq;
      const next: HeadRecord = { ...h };
      if (frozen) next.frozen = true;
      else delete next.frozen;
      return next;
    });
    return seq;
  }
}

/** A claim's working copy of the rows it touches. */
class Scratch implements Store {
  readonly rows = new Map<string, Row>();
  readonly texts = new Map<string, string>();
  row(kind: string, id: string): Row | undefined {
    return this.rows.get(rowKey(kind, id));
  }
  text(kind: string, id: string, field: string): string | undefined {
    const row = this.rows.get(rowKey(kind, id));
    if (row === undefined) return undefined;
    return this.texts.get(textKey(kind, id, field)) ?? "";
  }
  putRow(row: Row): void {
    this.rows.set(rowKey(row.kind, row.id), row);
  }
  putText(kind: string, id: string, field: string, words: string): void {
    this.texts.set(textKey(kind, id, field), words);
  }
  removeRow(kind: string, id: string): void {
    const key = rowKey(kind, id);
    this.rows.delete(key);
    for (const k of [...this.texts.keys()]) if (k.startsWith(key + "\0")) this.texts.delete(k);
  }
}
