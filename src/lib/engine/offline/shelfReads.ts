// Reads of an offline shelf's database that serve the transport and the page: a row's history,
// whole rows, the listing, the log newest first, the summary a move to the service compares,
// and the head's flags. None of them needs the store's image; each is one transaction.

import { canonicalJson } from "../../../../shared/src/canonicalJson";
import { rowKey, type Entry, type Kinds, type Row } from "../../../../shared/src/engine/model";
import { hasOwnKey, putOwn } from "../../../../shared/src/engine/own";
import { contentBytes, sha256HexUtf8 } from "../../../../shared/src/hash";
import { ended, req } from "../idb/idb";
import { rowRange, STORES, type HeadRecord, type LogRecord, type RowRecord, type WordsRecord } from "./shelfDb";

export interface WholeRow {
  row: Row;
  texts: Record<string, string>;
}

export interface Listing {
  seq: number;
  deleted: boolean;
  rows: WholeRow[];
}

export interface History {
  entries: Entry[];
  more: boolean;
  seq: number;
  deleted: boolean;
}

export interface Summary {
  rows: { count: number; digest: string };
  bytes: number;
}

const LOG_PAGE = 500;
const DIGEST_MOD = 1n << 256n;

export async function headOf(db: IDBDatabase): Promise<HeadRecord> {
  const head = await req(db.transaction("meta", "readonly").objectStore("meta").get("head") as IDBRequest<HeadRecord | undefined>);
  return head ?? { key: "head", seq: 0, at: 0, deleted: false };
}

/** Rewrites the head in one strict write transaction. */
export async function writeHead(db: IDBDatabase, change: (head: HeadRecord) => HeadRecord): Promise<void> {
  const tx = db.transaction([...STORES], "readwrite", { durability: "strict" });
  const end = ended(tx);
  const meta = tx.objectStore("meta");
  const head = (await req(meta.get("head") as IDBRequest<HeadRecord | undefined>)) ?? { key: "head", seq: 0, at: 0, deleted: false };
  await req(meta.put(change(head)));
  const how = await end;
  if (!how.ok) throw how.error ?? new Error("engine shelf: a transaction was aborted");
}

function textsOf(row: Row, words: readonly WordsRecord[]): Record<string, string> {
  const texts: Record<string, string> = {};
  for (const field of Object.keys(row.texts)) putOwn(texts, field, "");
  for (const w of words) if (hasOwnKey(texts, w.field)) putOwn(texts, w.field, w.words);
  return texts;
}

export async function withTexts(db: IDBDatabase, kind: string, id: string): Promise<WholeRow | undefined> {
  const tx = db.transaction(["rows", "words"], "readonly");
  const [rec, words] = await Promise.all([req(tx.objectStore("rows").get([kind, id]) as IDBRequest<RowRecord | undefined>), req(tx.objectStore("words").getAll(rowRange(kind, id)) as IDBRequest<WordsRecord[]>)]);
  return rec === undefined ? undefined : { row: rec.row, texts: textsOf(rec.row, words) };
}

/** Every row with its words, in key order, joined from the two stores read side by side. */
async function wholeRows(tx: IDBTransaction): Promise<WholeRow[]> {
  const [rows, words] = await Promise.all([req(tx.objectStore("rows").getAll() as IDBRequest<RowRecord[]>), req(tx.objectStore("words").getAll() as IDBRequest<WordsRecord[]>)]);
  const byRow = new Map<string, WordsRecord[]>();
  for (const w of words) {
    const k = rowKey(w.kind, w.id);
    const list = byRow.get(k);
    if (list === undefined) byRow.set(k, [w]);
    else list.push(w);
  }
  return rows.map((r) => ({ row: r.row, texts: textsOf(r.row, byRow.get(rowKey(r.kind, r.id)) ?? []) }));
}

export async function listing(db: IDBDatabase): Promise<Listing> {
  const tx = db.transaction(["meta", "rows", "words"], "readonly");
  const [head, rows] = await Promise.all([req(tx.objectStore("meta").get("head") as IDBRequest<HeadRecord | undefined>), wholeRows(tx)]);
  return { seq: head?.seq ?? 0, deleted: head?.deleted === true, rows };
}

function cutTo(entry: Entry, kind: string, id: string): Entry {
  const out: Entry = { ...entry, touched: entry.touched.filter((t) => t.kind === kind && t.id === id) };
  if (entry.merged !== undefined) {
    const merged = entry.merged.filter((m) => m.kind === kind && m.id === id);
    if (merged.length > 0) out.merged = merged;
    else delete out.merged;
  }
  return out;
}

export async function rowHistory(db: IDBDatabase, kind: string, id: string, before: number, limit: number): Promise<History | undefined> {
  const tx = db.transaction(["meta", "rows", "log"], "readonly");
  const [head, rec] = await Promise.all([req(tx.objectStore("meta").get("head") as IDBRequest<HeadRecord | undefined>), req(tx.objectStore("rows").get([kind, id]) as IDBRequest<RowRecord | undefined>)]);
  const tip = head?.seq ?? 0;
  if (head?.deleted === true) return { entries: [], more: false, seq: tip, deleted: true };
  if (rec === undefined) return undefined;
  const from = Math.min(before - 1, tip);
  const collected: Entry[] = [];
  if (from >= 1) {
    const key = rowKey(kind, id);
    const cursor = tx.objectStore("log").index("rows").openCursor(IDBKeyRange.bound([key, 0], [key, from]), "prev");
    await new Promise<void>((resolve, reject) => {
      cursor.onerror = () => reject(cursor.error ?? new Error("engine shelf: a read failed"));
      cursor.onsuccess = () => {
        const c = cursor.result;
        if (c === null) return resolve();
        const entry = cutTo((c.value as LogRecord).entry, kind, id);
        if (entry.touched.some((t) => t.removed === true)) return resolve();
        const changes = entry.touched.some((t) => t.set !== undefined || t.unset !== undefined || t.patch !== undefined || t.created === true || (t.text !== undefined && Object.keys(t.text).length > 0));
        if (changes) collected.push(entry);
        if (entry.touched.some((t) => t.created === true) || collected.length > limit) return resolve();
        c.continue();
      };
    });
  }
  return { entries: collected.slice(0, limit), more: collected.length > limit, seq: tip, deleted: false };
}

/** The log from the tip down, read a page at a time, while `visit` answers true. */
export async function newestFirst(db: IDBDatabase, visit: (entry: Entry) => boolean): Promise<void> {
  let top = (await headOf(db)).seq;
  while (top >= 1) {
    const low = Math.max(1, top - LOG_PAGE + 1);
    const page = await req(db.transaction("log", "readonly").objectStore("log").getAll(IDBKeyRange.bound(low, top)) as IDBRequest<LogRecord[]>);
    for (let i = page.length - 1; i >= 0; i--) if (!visit((page[i] as LogRecord).entry)) return;
    top = low - 1;
  }
}

/** The log's entries after a seq, at most `max`, and the tip. */
export async function logAfter(db: IDBDatabase, after: number, max: number): Promise<{ entries: Entry[]; seq: number; deleted: boolean }> {
  const tx = db.transaction(["meta", "log"], "readonly");
  const head = await req(tx.objectStore("meta").get("head") as IDBRequest<HeadRecord | undefined>);
  const tip = head?.seq ?? 0;
  const top = Math.min(tip, after + max);
  const logs = top > after ? await req(tx.objectStore("log").getAll(IDBKeyRange.bound(after + 1, top)) as IDBRequest<LogRecord[]>) : [];
  return { entries: logs.map((l) => l.entry), seq: tip, deleted: head?.deleted === true };
}

/** The canonical text a row is summed by. */
export function summaryText(row: Row): string {
  return canonicalJson({ k: row.kind, i: row.id, v: row.values, m: row.mrev, t: row.texts, f: row.frev ?? {} });
}

/** Adds one row's digest to a running sum, modulo 2^256. */
export function addDigest(sum: bigint, row: Row): bigint {
  return (sum + BigInt("0x" + sha256HexUtf8(summaryText(row)))) % DIGEST_MOD;
}

export function digestHex(sum: bigint): string {
  return sum.toString(16).padStart(64, "0");
}

/** A row counts towards the shelf's size unless its kind is uncounted or it is deleted. */
function counted(kinds: Kinds, row: Row): boolean {
  const kind = kinds[row.kind] as { uncounted?: boolean } | undefined;
  return kind?.uncounted !== true && row.values.deleted !== true;
}

export async function summary(db: IDBDatabase, kinds: Kinds): Promise<Summary> {
  return summaryOf(await wholeRows(db.transaction(["rows", "words"], "readonly")), kinds);
}

/**
 * A running sum of 256-bit digests modulo 2^256, as eight 32-bit limbs (most significant first)
 * that carry only now and then: a shelf's summary adds one digest a row, and a big integer a row
 * cost more than hashing the row.
 */
class DigestSum {
  private readonly limbs = new Float64Array(8);
  private added = 0;

  add(hex: string): void {
    for (let i = 0; i < 8; i++) (this.limbs[i] as number) += parseInt(hex.slice(i * 8, i * 8 + 8), 16);
    // A limb stays exact below 2^53: carry long before 2^21 digests pile up in one.
    if (++this.added === 1_000_000) this.carry();
  }

  private carry(): void {
    let carry = 0;
    for (let i = 7; i >= 0; i--) {
      const v = (this.limbs[i] as number) + carry;
      this.limbs[i] = v % 0x1_0000_0000;
      carry = Math.floor(v / 0x1_0000_0000);
    }
    // What carries out of the top limb is past 2^256: dropped.
    this.added = 0;
  }

  hex(): string {
    this.carry();
    let out = "";
    for (const limb of this.limbs) out += limb.toString(16).padStart(8, "0");
    return out;
  }
}

/** The summary of rows with their words. */
export function summaryOf(rows: Iterable<WholeRow>, kinds: Kinds): Summary {
  return summing(rows, kinds, (r) => r.row, ({ texts }) => {
    let bytes = 0;
    for (const words of Object.values(texts)) bytes += contentBytes(words);
    return bytes;
  });
}

/** The summary of rows (`rowOf` each item) whose words `wordsBytes` counts (the UTF-8 bytes of a counted row's texts). */
export function summing<R>(items: Iterable<R>, kinds: Kinds, rowOf: (item: R) => Row, wordsBytes: (item: R) => number): Summary {
  const sum = new DigestSum();
  let count = 0;
  let bytes = 0;
  for (const item of items) {
    const row = rowOf(item);
    sum.add(sha256HexUtf8(summaryText(row)));
    count++;
    if (!counted(kinds, row)) continue;
    bytes += contentBytes(JSON.stringify(row.values)) + wordsBytes(item);
  }
  return { rows: { count, digest: sum.hex() }, bytes };
}

export async function room(db: IDBDatabase): Promise<{ measure: "held"; bytes: number } | null> {
  const head = await headOf(db);
  return typeof head.held === "number" ? { measure: "held", bytes: head.held } : null;
}

export async function madeBy(db: IDBDatabase, kind: string, id: string, seq: number): Promise<boolean> {
  const key = rowKey(kind, id);
  const cursor = await req(db.transaction("log", "readonly").objectStore("log").index("rows").openCursor(IDBKeyRange.bound([key, 0], [key, seq]), "prev"));
  const entry = (cursor?.value as LogRecord | undefined)?.entry;
  if (entry === undefined) return false;
  return !entry.touched.some((t) => t.kind === kind && t.id === id && t.removed === true);
}

/** Every row held, and every row an entry after `seq` removed, in row-key order. */
export async function rowKeysSince(db: IDBDatabase, seq: number): Promise<string[]> {
  const tx = db.transaction(["rows", "log"], "readonly");
  const [keys, logs] = await Promise.all([req(tx.objectStore("rows").getAllKeys()), req(tx.objectStore("log").getAll(IDBKeyRange.lowerBound(seq + 1)) as IDBRequest<LogRecord[]>)]);
  const out = new Set<string>();
  for (const k of keys) {
    const [kind, id] = k as [string, string];
    out.add(rowKey(kind, id));
  }
  for (const l of logs) for (const t of l.entry.touched) if (t.removed === true) out.add(rowKey(t.kind, t.id));
  return [...out].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

