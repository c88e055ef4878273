// What every engine disk offers the device engine: the stores and their keys, the records kept
// in them, the write operation and its journal cost, the generation rule that keeps several
// writers (tabs, processes) from writing over each other, the calls and callbacks of an open
// disk, the operations on closed disks, and the errors a disk throws. No platform here: the
// SQLite disk, the IndexedDB disk and the memory disk each keep this contract.
//
// Single-threaded: an open disk belongs to the thread that owns its engine.

import type { JsonMap, Row } from "../model";
import type { CountedMap } from "./countedMap";

/** The engine's own stores, in this order; app stores follow. */
export const STORES = ["rows", "texts", "pend", "inbox", "meta", "refused"] as const;
export type EngineStore = (typeof STORES)[number];

/** The store name of an app store. */
export function appStore(name: string): string {
  return "app:" + name;
}

/** The stores a disk is opened with: the six, then each app store once. */
export function storesOf(apps: readonly string[] = []): string[] {
  const out: string[] = [...STORES];
  for (const name of apps) if (!out.includes(appStore(name))) out.push(appStore(name));
  return out;
}

export const JOURNAL_MAX_BYTES = 262_144;
export const TAB_QUIET_MS = 600_000;

export type DiskKey = string | number;

/** One operation of a disk write. */
export type DiskOp = { s: string; k: DiskKey; v: unknown; del?: undefined } | { s: string; k: DiskKey; del: true };

/** The journal cost of a write: 16, and per [store, key] 8 + the store name's length + 8 for a number key or the key's length. */
export function journalCost(keys: readonly (readonly [string, DiskKey])[]): number {
  let cost = 16;
  for (const [store, key] of keys) cost += 8 + store.length + (typeof key === "number" ? 8 : key.length);
  return cost;
}

/**
 * A write's [store, key] pairs as its journal names them: in the order first met, each once (a
 * number key and the same digits as text stay apart). Found through one set per store, since a
 * write or an adopted copy may name tens of thousands of keys.
 */
export function distinctKeys(pairs: Iterable<readonly [string, DiskKey]>): [string, DiskKey][] {
  const seen = new Map<string, Set<DiskKey>>();
  const out: [string, DiskKey][] = [];
  for (const [store, key] of pairs) {
    let keys = seen.get(store);
    if (keys === undefined) seen.set(store, (keys = new Set()));
    if (keys.has(key)) continue;
    keys.add(key);
    out.push([store, key]);
  }
  return out;
}

export type TextBase = { rev: number; hash: string } | { text: string; hash: string; rev?: number } | { afterK: number } | { lost: true; rev: number; hash: string };
export type RowBase = { acked: true; row: Row } | { afterK: number; row: Row } | { rev: number; row: Row } | { row: Row } | { lost: true };

export interface PendText {
  kind: string;
  id: string;
  field: string;
  mine: string;
  base: TextBase;
  baseText: string;
  sitting?: unknown;
  over?: number;
  hash?: string;
}

/** A change in the queue; with `reason`, a kept refusal. */
export interface Pend {
  k: number;
  mid: string;
  name: string;
  args: JsonMap;
  stamps?: JsonMap;
  state: "unsent" | "sent" | "done";
  at: number;
  changed?: number;
  local?: JsonMap;
  text?: PendText;
  base?: RowBase;
  atomic?: { id: string; index: number; of: number };
  held?: string[];
  rows?: string[];
  asked?: string[];
  seq?: number;
  hashAfter?: string;
  unseen?: unknown[] | null;
  reason?: string;
}

export interface Meta {
  device: string;
  nextN: number;
  nextK: number;
  cursor: number;
  booted?: boolean;
}
export interface Out {
  n: number;
  body: string;
  ks: number[];
}
export interface Listing {
  seq: number;
  ranges: { next: unknown; kinds?: string[] }[];
  unlisted?: string[];
}
export type OwnRead = Record<string, { seq: number; refused?: string; hash?: string }>;

/** Owed changes: the pending ones not done, in k order, and the kept refusals. */
export interface Owed {
  pending: Pend[];
  refused: Pend[];
}

/** Owed changes out of a disk's maps. */
export function owedOf(pend: Iterable<unknown>, refused: Iterable<unknown>): Owed {
  const pending = [...pend].filter((p): p is Pend => typeof p === "object" && p !== null && (p as Pend).state !== "done");
  pending.sort((a, b) => a.k - b.k);
  return { pending, refused: [...refused] as Pend[] };
}

/** Another writer wrote first, or the engine is not settled: nothing was written. */
export class DiskStale extends Error {
  constructor() {
    super("disk_stale");
    this.name = "DiskStale";
  }
}

/** The disk is closed or fenced: nothing was written. */
export class DiskClosed extends Error {
  constructor() {
    super("disk_closed");
    this.name = "DiskClosed";
  }
}

/** The device has no room. */
export class DeviceFullError extends Error {
  constructor(override readonly cause?: unknown) {
    super("device_full");
    this.name = "DeviceFullError";
  }
}

// Linux's ENOSPC (28) and EDQUOT (122) are told by their numbers too, since a message may come in
// any language ("(Kein Speicherplatz auf dem Gerät, os error 28)") and the number may stand
// anywhere in it; 39 and 112 are the other platform's disk-full numbers.
const QUOTA_TEXT =
  /\b(?:ENOSPC|EDQUOT)\b|no space left on device|disk quota exceeded|not enough space on the disk|the disk is full|disk full|full disk|\(os error (?:39|112)\)|\bos error (?:28|122)(?![0-9])|quota/i;
const QUOTA_CODES = new Set(["ENOSPC", "EDQUOT"]);
const QUOTA_ERRNOS = new Set([28, -28, 122, -122]);

/** Whether an error (or a text) says the device has no room. */
export function isQuotaError(error: unknown): boolean {
  if (error instanceof DeviceFullError) return true;
  if (typeof error === "string") return QUOTA_TEXT.test(error);
  if (typeof error !== "object" || error === null) return false;
  const e = error as { name?: unknown; message?: unknown; code?: unknown; errno?: unknown };
  if (e.name === "QuotaExceededError" || e.name === "NS_ERROR_DOM_QUOTA_ERR") return true;
  if (e.code === 22 || e.code === 1014) return true;
  if (typeof e.code === "string" && QUOTA_CODES.has(e.code)) return true;
  if (typeof e.errno === "number" && QUOTA_ERRNOS.has(e.errno)) return true;
  return (typeof e.name === "string" && QUOTA_TEXT.test(e.name)) || (typeof e.message === "string" && QUOTA_TEXT.test(e.message));
}

/** An open disk, as the device engine uses it. */
export interface EngineDisk {
  /** One map per store; app stores are counted maps. The engine reads only these. */
  readonly mem: Readonly<Record<string, Map<DiskKey, unknown> | CountedMap<DiskKey, unknown>>>;
  readonly stores: readonly string[];
  write(ops: readonly DiskOp[]): Promise<void>;
  readTexts?(keys: readonly string[]): Promise<Map<string, string>>;
  readonly epoch: number;
  readonly settled: boolean;
  settle(epoch: number): void;
  readonly closed: boolean;
  owes(): Owed;
  refresh(): Promise<void>;
  fence(allow: (owed: Owed) => boolean): Promise<Owed & { closed: boolean }>;
  close(): void;
  kick(urgent: boolean): void;
  editing(at: number): void;
  onExternal?: (rowKeys: ReadonlySet<string>, pendMoved: boolean, outMoved: boolean) => void;
  onClosed?: () => void;
  onRoom?: (room: boolean) => void;
  onKick?: (urgent: boolean) => void;
  onEditing?: (at: number) => void;
}

export interface Standing {
  fenced: boolean;
  meta?: Meta;
  out?: Out;
}

export type AdoptAnswer = "none" | "copied_before" | "copied" | "joined";

/** Stores carried from a device copy: [store, items of [key, value]]. */
export type Carried = readonly (readonly [string, readonly (readonly [DiskKey, unknown])[]])[];

/** The disks of a device, by database name. */
export interface DeviceDisks {
  open(name: string, options?: { apps?: readonly string[]; channel?: unknown }): Promise<EngineDisk>;
  owing(name: string): Promise<Owed | undefined>;
  fence(name: string, allow: (owed: Owed) => boolean): Promise<Owed & { closed: boolean }>;
  unfence(name: string): Promise<boolean>;
  standing(name: string): Promise<Standing | null>;
  adopt?(name: string, source: string, carried: Carried): Promise<AdoptAnswer>;
  remove(name: string): Promise<void>;
  exists(name: string): Promise<boolean>;
  names(): Promise<string[] | null>;
  booted(name: string): Promise<boolean>;
  files(name: string): Promise<{ rows: unknown[]; owed: unknown[]; held?: unknown[] }>;
}

/** The row key a text key belongs to. */
export function rowKeyOfText(key: string): string {
  const cut = key.lastIndexOf("\0");
  return cut < 0 ? key : key.slice(0, cut);
}
