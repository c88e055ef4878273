// A memory device of named engine disks, for tests and for homes with no storage. Each disk
// ("file") keeps its stores, fence, journal, writers' marks and `copied` mark; any number of
// open disks per name stand for tabs or processes, each with its own RAM that catches up by
// the journal or by a whole read, exactly as the SQLite and IndexedDB disks do. The clock can be
// set and a write can be made to fail before or after its commit point.
//
// Single-threaded: everything runs on the caller's thread; other writers hear of a write when
// they refresh (the host's poll or channel stands for that).

import { ON_DISK } from "../words";
import {
  DeviceFullError,
  DiskClosed,
  DiskStale,
  distinctKeys,
  isQuotaError,
  JOURNAL_MAX_BYTES,
  journalCost,
  owedOf,
  rowKeyOfText,
  storesOf,
  TAB_QUIET_MS,
  type AdoptAnswer,
  type Carried,
  type DeviceDisks,
  type DiskKey,
  type DiskOp,
  type EngineDisk,
  type Meta,
  type Owed,
  type Out,
  type Pend,
  type Standing,
} from "./contract";
import { CountedMap } from "./countedMap";
import { joinQueue, relabelDependsOn } from "./joinQueue";
import { rowOfStored, storedRow } from "./storedRow";

/** A write that fails: the error, thrown before the commit point or after it. */
export interface WriteFault {
  error: unknown;
  after: boolean;
}

interface Fence {
  gen: number;
  jb: number;
  closed?: boolean;
}

/**
 * A value as the file keeps it: words (and any other string) as they are, since a string cannot
 * change under anyone; everything else as its JSON text, so a read gives a copy of its own.
 */
class Json {
  constructor(readonly text: string) {}
}
type Cell = string | Json;

/** One named disk as the device holds it. */
class File {
  readonly stores = new Map<string, Map<DiskKey, Cell>>();
  fence: Fence = { gen: 0, jb: 0 };
  readonly journal = new Map<number, { keys: [string, DiskKey][]; b: number }>();
  readonly marks = new Map<number, { gen: number; at: number }>();
  copied: { from: string } | undefined;
  readonly opens = new Set<MemoryDisk>();

  store(name: string): Map<DiskKey, Cell> {
    let s = this.stores.get(name);
    if (s === undefined) this.stores.set(name, (s = new Map()));
    return s;
  }

  /** A stored value, decoded (rows by their stored form). */
  get(store: string, key: DiskKey): unknown {
    const cell = this.stores.get(store)?.get(key);
    if (cell === undefined || typeof cell === "string") return cell;
    return decoded(store, key, cell.text);
  }

  /** Writes the value; answers the value a read of it gives, for the writer's own RAM. */
  put(store: string, key: DiskKey, value: unknown): unknown {
    if (typeof value === "string") {
      this.store(store).set(key, value);
      return value;
    }
    const text = JSON.stringify(store === "rows" && typeof key === "string" ? storedRow(key, value) : value);
    this.store(store).set(key, new Json(text));
    return decoded(store, key, text);
  }

  values(store: string): unknown[] {
    return [...(this.stores.get(store)?.keys() ?? [])].map((k) => this.get(store, k));
  }
}

function decoded(store: string, key: DiskKey, text: string): unknown {
  const value: unknown = JSON.parse(text);
  return store === "rows" && typeof key === "string" ? rowOfStored(key, value, true) : value;
}

let writers = 0;

/** An open disk of the memory device. */
export class MemoryDisk implements EngineDisk {
  readonly mem: Record<string, Map<DiskKey, unknown>> = {};
  readonly stores: readonly string[];
  readonly writer = ++writers;
  private gen = 0;
  private epochN = 0;
  private basis = 0;
  private shut = false;
  private roomless = false;
  onExternal?: (rowKeys: ReadonlySet<string>, pendMoved: boolean, outMoved: boolean) => void;
  onClosed?: () => void;
  onRoom?: (room: boolean) => void;
  onKick?: (urgent: boolean) => void;
  onEditing?: (at: number) => void;

  constructor(
    private readonly device: MemoryDevice,
    private readonly name: string,
    private readonly file: File,
    apps: readonly string[],
    private readonly wordsInRam: boolean,
  ) {
    this.stores = storesOf(apps);
    for (const s of this.stores) this.mem[s] = s.startsWith("app:") ? new CountedMap() : new Map();
    if (file.fence.closed === true) this.shut = true;
    else this.readAll(true);
    file.opens.add(this);
    this.mark();
  }

  get epoch(): number {
    return this.epochN;
  }
  get settled(): boolean {
    return this.basis === this.epochN;
  }
  settle(epoch: number): void {
    if (epoch > this.basis) this.basis = epoch;
  }
  get closed(): boolean {
    return this.shut;
  }

  async write(ops: readonly DiskOp[]): Promise<void> {
    this.writeNow(ops);
  }

  /** The write, at once. */
  writeNow(ops: readonly DiskOp[]): void {
    if (ops.length === 0) return;
    if (this.shut) throw new DiskClosed();
    if (!this.settled) throw new DiskStale();
    for (const op of ops) if (!this.stores.includes(op.s)) throw new Error("engine disk: no store " + op.s);
    const file = this.file;
    if (file.fence.closed === true) {
      this.close(true);
      throw new DiskClosed();
    }
    if (file.fence.gen !== this.gen) {
      if (file.fence.gen > this.gen) this.refreshNow();
      throw new DiskStale();
    }
    const fault = this.device.takeFault();
    if (fault !== undefined && !fault.after) this.fail(fault.error);
    const read: unknown[] = [];
    for (const op of ops) {
      if (op.del === true) file.stores.get(op.s)?.delete(op.k);
      else read.push(file.put(op.s, op.k, op.v));
    }
    const keys = distinctKeys(ops.map((op) => [op.s, op.k] as const));
    const gen = file.fence.gen + 1;
    const jb = file.fence.jb + journalCost(keys);
    file.fence = { gen, jb };
    file.journal.set(gen, { keys, b: jb });
    const now = this.device.now();
    file.marks.set(this.writer, { gen, at: now });
    this.trim(gen, jb, now);
    // The commit point: from here the write is on the disk.
    if (fault !== undefined) this.fail(fault.error);
    this.gen = gen;
    let at = 0;
    for (const op of ops) this.take(op.s, op.k, op.del === true ? undefined : read[at++]);
    if (this.roomless) this.roomless = false;
    this.tell(this.onRoom, true);
  }

  private fail(error: unknown): never {
    if (isQuotaError(error)) {
      this.roomless = true;
      this.tell(this.onRoom, false);
      throw new DeviceFullError(error);
    }
    throw error;
  }

  private tell<T>(hook: ((value: T) => void) | undefined, value: T): void {
    try {
      hook?.(value);
    } catch {
      // Listener hooks never break the operation that calls them.
    }
  }

  /**
   * RAM takes the value as a read of the file gives it (another writer's read gives the same), so
   * a caller's later change of the object it wrote never reaches RAM.
   */
  private take(store: string, key: DiskKey, read: unknown): void {
    const map = this.mem[store];
    if (map === undefined) return;
    if (read === undefined) map.delete(key);
    else if (store === "texts" && !this.wordsInRam) map.set(key, ON_DISK);
    else map.set(key, read);
  }

  private trim(gen: number, jb: number, now: number): void {
    const file = this.file;
    let floor = gen;
    for (const [writer, mark] of file.marks) {
      if (writer === this.writer) continue;
      if (now - mark.at >= TAB_QUIET_MS) file.marks.delete(writer);
      else if (mark.gen < floor) floor = mark.gen;
    }
    for (const g of [...file.journal.keys()]) if (g <= floor) file.journal.delete(g);
    if (jb > JOURNAL_MAX_BYTES) {
      for (const [g, entry] of [...file.journal]) if (entry.b <= jb - JOURNAL_MAX_BYTES && g < gen) file.journal.delete(g);
    }
  }

  private mark(): void {
    if (!this.shut) this.file.marks.set(this.writer, { gen: this.gen, at: this.device.now() });
  }

  async readTexts(keys: readonly string[]): Promise<Map<string, string>> {
    const out = new Map<string, string>();
    if (this.shut) return out;
    for (const key of keys) {
      const words = this.file.get("texts", key);
      if (typeof words === "string") out.set(key, words);
    }
    return out;
  }

  owes(): Owed {
    return owedOf((this.mem.pend as Map<DiskKey, unknown>).values(), (this.mem.refused as Map<DiskKey, unknown>).values());
  }

  async refresh(): Promise<void> {
    this.refreshNow();
  }

  /** Hears another writer's changes: by the journal when it reaches back, else by a whole read. */
  refreshNow(): void {
    if (this.shut) return;
    const file = this.file;
    if (file.fence.closed === true) {
      this.close(true);
      return;
    }
    if (file.fence.gen === this.gen) return;
    if (!this.readSince()) this.readAll(false);
    this.mark();
  }

  private readSince(): boolean {
    const file = this.file;
    const to = file.fence.gen;
    if (to < this.gen) return false;
    const byStore = new Map<string, Set<DiskKey>>();
    for (let g = this.gen + 1; g <= to; g++) {
      const entry = file.journal.get(g);
      if (entry === undefined) return false;
      for (const [s, k] of entry.keys) {
        if (!this.stores.includes(s)) continue;
        let keys = byStore.get(s);
        if (keys === undefined) byStore.set(s, (keys = new Set()));
        keys.add(k);
      }
    }
    const rowKeys = new Set<string>();
    let pendMoved = false;
    let outMoved = false;
    for (const [s, keys] of byStore) {
      for (const k of keys) {
        const value = s === "texts" ? (file.stores.get(s)?.has(k) ? ON_DISK : undefined) : file.get(s, k);
        const map = this.mem[s] as Map<DiskKey, unknown>;
        if (value === undefined) map.delete(k);
        else if (s === "texts" && this.wordsInRam) map.set(k, file.get(s, k));
        else map.set(k, value);
        if (s === "rows") rowKeys.add(String(k));
        if (s === "texts") rowKeys.add(rowKeyOfText(String(k)));
        if (s === "pend") pendMoved = true;
        if (s === "meta" && k === "out") outMoved = true;
      }
    }
    this.gen = to;
    this.epochN++;
    this.tellExternal(rowKeys, pendMoved, outMoved);
    return true;
  }

  private readAll(first: boolean): void {
    const file = this.file;
    const rowKeys = new Set<string>();
    let pendMoved = false;
    let outMoved = false;
    for (const s of this.stores) {
      const map = this.mem[s] as Map<DiskKey, unknown>;
      const fresh = new Map<DiskKey, unknown>();
      for (const k of file.stores.get(s)?.keys() ?? []) fresh.set(k, s === "texts" && !this.wordsInRam ? ON_DISK : file.get(s, k));
      if (!first) {
        const moved = (k: DiskKey): void => {
          if (s === "rows") rowKeys.add(String(k));
          else if (s === "texts") rowKeys.add(rowKeyOfText(String(k)));
          else if (s === "pend") pendMoved = true;
          else if (s === "meta" && k === "out") outMoved = true;
        };
        for (const [k, v] of fresh) {
          const had = map.has(k);
          if (!had || (s !== "texts" && JSON.stringify(map.get(k)) !== JSON.stringify(v))) moved(k);
        }
        for (const k of map.keys()) if (!fresh.has(k)) moved(k);
      }
      // The same map objects, refilled: the engine's live view holds them.
      map.clear();
      for (const [k, v] of fresh) map.set(k, v);
    }
    this.gen = file.fence.gen;
    if (!first) {
      this.epochN++;
      this.tellExternal(rowKeys, pendMoved, outMoved);
    }
  }

  private tellExternal(rowKeys: Set<string>, pendMoved: boolean, outMoved: boolean): void {
    try {
      this.onExternal?.(rowKeys, pendMoved, outMoved);
    } catch {
      // Listener hooks never break the operation that calls them.
    }
  }

  async fence(allow: (owed: Owed) => boolean): Promise<Owed & { closed: boolean }> {
    if (this.shut) return { pending: [], refused: [], closed: true };
    return this.device.fenceNow(this.name, allow);
  }

  /** Closes the disk; `fromOutside` when it closed under the host (fenced, removed), which calls onClosed once. */
  close(fromOutside = false): void {
    if (this.shut) return;
    this.shut = true;
    this.file.marks.delete(this.writer);
    this.file.opens.delete(this);
    if (fromOutside) {
      try {
        this.onClosed?.();
      } catch {
        // Listener hooks never break the operation that calls them.
      }
    }
  }

  kick(urgent: boolean): void {
    for (const other of this.file.opens) if (other !== this) other.onKick?.(urgent);
  }

  editing(at: number): void {
    for (const other of this.file.opens) if (other !== this) other.onEditing?.(at);
  }
}

/** A device of named memory disks. */
export class MemoryDevice implements DeviceDisks {
  private readonly held = new Map<string, File>();
  private clock = 1_800_000_000_000;
  private fault: WriteFault | undefined;

  constructor(private readonly options: { wordsInRam?: boolean } = {}) {}

  now(): number {
    return this.clock;
  }

  /** Moves the device's clock. */
  advance(ms: number): void {
    this.clock += ms;
  }

  /** The next write on this device fails with the error, before or after its commit point. */
  failNextWrite(error: unknown, after = false): void {
    this.fault = { error, after };
  }

  takeFault(): WriteFault | undefined {
    const fault = this.fault;
    this.fault = undefined;
    return fault;
  }

  private file(name: string): File {
    let file = this.held.get(name);
    if (file === undefined) this.held.set(name, (file = new File()));
    return file;
  }

  async open(name: string, options: { apps?: readonly string[]; channel?: unknown } = {}): Promise<MemoryDisk> {
    return new MemoryDisk(this, name, this.file(name), options.apps ?? [], this.options.wordsInRam ?? true);
  }

  async owing(name: string): Promise<Owed | undefined> {
    const file = this.held.get(name);
    if (file === undefined || file.fence.closed === true) return undefined;
    return owedOf(file.values("pend"), file.values("refused"));
  }

  fenceNow(name: string, allow: (owed: Owed) => boolean): Owed & { closed: boolean } {
    const file = this.file(name);
    if (file.fence.closed === true) return { pending: [], refused: [], closed: true };
    const owed = owedOf(file.values("pend"), file.values("refused"));
    const closed = allow(owed) === true;
    if (closed) {
      file.fence = { gen: file.fence.gen + 1, jb: file.fence.jb, closed: true };
      for (const open of [...file.opens]) open.close(true);
    }
    return { ...owed, closed };
  }

  async fence(name: string, allow: (owed: Owed) => boolean): Promise<Owed & { closed: boolean }> {
    return this.fenceNow(name, allow);
  }

  async unfence(name: string): Promise<boolean> {
    const file = this.held.get(name);
    if (file === undefined || file.fence.closed !== true) return false;
    file.fence = { gen: file.fence.gen + 1, jb: file.fence.jb };
    return true;
  }

  async standing(name: string): Promise<Standing | null> {
    const file = this.held.get(name);
    if (file === undefined || file.fence.gen === 0) return null;
    if (file.fence.closed === true) return { fenced: true };
    const out: Standing = { fenced: false };
    const meta = file.get("meta", "meta") as Meta | undefined;
    const sent = file.get("meta", "out") as Out | undefined;
    if (meta !== undefined) out.meta = meta;
    if (sent !== undefined) out.out = sent;
    return out;
  }

  async adopt(name: string, source: string, carried: Carried): Promise<AdoptAnswer> {
    if (carried.every(([, items]) => items.length === 0)) return "none";
    const file = this.file(name);
    if (file.copied?.from === source) return "copied_before";
    if (file.fence.closed === true) throw new Error(`engine disk: ${name} is fenced; try adopting the copy again later.`);
    const stores = new Map(carried.map(([s, items]) => [s, items] as const));
    const meta = file.get("meta", "meta") as Meta | undefined;
    let ops: DiskOp[];
    let answer: AdoptAnswer;
    if (meta !== undefined) {
      const values = (s: string): Pend[] => (stores.get(s) ?? []).map(([, v]) => v as Pend);
      const sourceMeta = (stores.get("meta") ?? []).find(([k]) => k === "meta")?.[1] as Meta | undefined;
      const joined = joinQueue(
        { meta, pend: file.values("pend") as Pend[], refused: file.values("refused") as Pend[] },
        { ...(sourceMeta === undefined ? {} : { meta: sourceMeta }), pend: values("pend"), refused: values("refused") },
        relabelDependsOn,
      );
      ops = [{ s: "meta", k: "meta", v: joined.meta }];
      for (const p of joined.pend) ops.push({ s: "pend", k: p.k, v: p });
      for (const p of joined.refused) ops.push({ s: "refused", k: p.k, v: p });
      for (const [s, items] of stores) if (s.startsWith("app:")) for (const [k, v] of items) ops.push({ s, k, v });
      answer = "joined";
    } else {
      for (const s of file.stores.values()) s.clear();
      ops = [];
      for (const [s, items] of stores) for (const [k, v] of items) ops.push({ s, k, v });
      answer = "copied";
    }
    this.commitOutside(file, ops);
    file.copied = { from: source };
    return answer;
  }

  /** A write by no open disk (an adoption): generation plus one, keys journalled, other writers hear it. */
  private commitOutside(file: File, ops: readonly DiskOp[]): void {
    for (const op of ops) {
      if (op.del === true) file.stores.get(op.s)?.delete(op.k);
      else file.put(op.s, op.k, op.v);
    }
    const keys = distinctKeys(ops.map((op) => [op.s, op.k] as const));
    const gen = file.fence.gen + 1;
    const jb = file.fence.jb + journalCost(keys);
    file.fence = { gen, jb };
    file.journal.set(gen, { keys, b: jb });
  }

  async remove(name: string): Promise<void> {
    const file = this.held.get(name);
    if (file === undefined) return;
    this.held.delete(name);
    for (const open of [...file.opens]) open.close(true);
  }

  async exists(name: string): Promise<boolean> {
    return this.held.has(name);
  }

  async names(): Promise<string[]> {
    return [...this.held.keys()];
  }

  async booted(name: string): Promise<boolean> {
    const meta = this.held.get(name)?.get("meta", "meta") as Meta | undefined;
    return meta?.booted === true;
  }

  async files(name: string): Promise<{ rows: unknown[]; owed: unknown[] }> {
    const file = this.held.get(name);
    if (file === undefined) return { rows: [], owed: [] };
    const rows = [...(file.stores.get("rows")?.keys() ?? [])].filter((k) => typeof k === "string" && k.startsWith("file\0")).map((k) => file.get("rows", k));
    const owed = [...file.values("pend"), ...file.values("refused")].map((p) => (p as Pend).args);
    return { rows, owed };
  }
}
