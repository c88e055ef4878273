// An in-memory shelf for tests: a row source that keeps its past (`textAt`, `rowAt`) and a store
// that `applyEntry` lands on; and a plain store with no past, optionally unable to remove rows.

import { canonicalJson } from "../canonicalJson";
import { hashText } from "../hash";
import type { Store } from "./apply";
import { kindOf, rowKey, splitRowKey, textKey, type Kinds, type Row } from "./model";
import type { Overlay, RowSource } from "./overlay";
import { ackedIndex } from "./rowIndex";

export class PlainStore implements Store {
  readonly rows = new Map<string, Row>();
  readonly texts = new Map<string, string>();
  removeRow?: (kind: string, id: string, seq: number) => void;

  constructor(canRemove = true) {
    if (canRemove) {
      this.removeRow = (kind, id) => {
        const key = rowKey(kind, id);
        this.rows.delete(key);
        for (const tk of [...this.texts.keys()]) if (tk.startsWith(key + "\0")) this.texts.delete(tk);
      };
    }
  }

  row(kind: string, id: string): Row | undefined {
    return this.rows.get(rowKey(kind, id));
  }

  text(kind: string, id: string, field: string): string | undefined {
    return this.texts.get(textKey(kind, id, field));
  }

  putRow(row: Row): void {
    this.rows.set(rowKey(row.kind, row.id), row);
  }

  putText(kind: string, id: string, field: string, words: string): void {
    this.texts.set(textKey(kind, id, field), words);
  }

  /** Rows and words as one canonical text, for comparing stores byte for byte. */
  dump(): string {
    const rows = [...this.rows.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([, r]) => r);
    const texts = [...this.texts.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    return canonicalJson({ rows, texts });
  }
}

/** A shelf with a past: every row and text version is kept by seq. */
export class MemorySource extends PlainStore implements RowSource {
  // A removal is kept as `null` at its seq: the row and its words are absent from then on.
  private readonly rowPast = new Map<string, [number, Row | null][]>();
  private readonly textPast = new Map<string, [number, string | null][]>();
  ranges = false;
  standIns?: boolean;

  // A removed row's past stays readable: the log reaches its versions before the removal.
  constructor(readonly kinds: Kinds) {
    super(true);
    const remove = this.removeRow as (kind: string, id: string, seq: number) => void;
    this.removeRow = (kind, id, seq) => {
      const row = this.row(kind, id);
      if (row !== undefined) for (const field of Object.keys(row.texts)) this.pastOf(this.textPast, textKey(kind, id, field)).push([seq, null]);
      this.pastOf(this.rowPast, rowKey(kind, id)).push([seq, null]);
      remove(kind, id, seq);
    };
  }

  private pastOf<T>(map: Map<string, [number, T][]>, key: string): [number, T][] {
    let list = map.get(key);
    if (list === undefined) map.set(key, (list = []));
    return list;
  }

  override putRow(row: Row): void {
    super.putRow(row);
    this.pastOf(this.rowPast, rowKey(row.kind, row.id)).push([row.mrev, row]);
  }

  override putText(kind: string, id: string, field: string, words: string): void {
    super.putText(kind, id, field, words);
    const rev = this.row(kind, id)?.texts[field]?.rev ?? 0;
    this.pastOf(this.textPast, textKey(kind, id, field)).push([rev, words]);
  }

  textAt(kind: string, id: string, field: string, seq: number): string | null {
    let found: string | null = null;
    for (const [rev, words] of this.textPast.get(textKey(kind, id, field)) ?? []) if (rev <= seq) found = words;
    return found;
  }

  rowAt(kind: string, id: string, seq: number): Row | null {
    let found: Row | null = null;
    for (const [rev, row] of this.rowPast.get(rowKey(kind, id)) ?? []) if (rev <= seq) found = row;
    return found;
  }

  all(kind: string): Row[] {
    return [...this.rows.values()].filter((r) => r.kind === kind);
  }

  find(kind: string, index: string, key: string): Row[] {
    return [...(ackedIndex(this.kinds, this.rows)?.rows(kind, index, key).values() ?? [])];
  }

  keysUnder(kind: string, index: string, prefix: string): ReadonlyMap<string, readonly string[]> | undefined {
    if (!this.ranges) return undefined;
    const fn = kindOf(this.kinds, kind)?.indexes?.[index];
    const out = new Map<string, string[]>();
    if (fn === undefined) return out;
    for (const row of this.all(kind)) {
      const at = fn(row.values);
      if (typeof at !== "string" || !at.startsWith(prefix)) continue;
      out.set(at, [...(out.get(at) ?? []), row.id]);
    }
    return out;
  }

  /** The same shelf, past included, with every map filled in the reverse order. */
  reordered(): MemorySource {
    const out = new MemorySource(this.kinds);
    out.standIns = this.standIns;
    out.ranges = this.ranges;
    for (const [k, r] of [...this.rows].reverse()) out.rows.set(k, r);
    for (const [k, t] of [...this.texts].reverse()) out.texts.set(k, t);
    for (const [k, p] of [...this.rowPast].reverse()) out.rowPast.set(k, p.slice());
    for (const [k, p] of [...this.textPast].reverse()) out.textPast.set(k, p.slice());
    return out;
  }

  /** A copy of the present (no past) as a plain store. */
  plainCopy(): PlainStore {
    const out = new PlainStore();
    for (const [k, r] of this.rows) out.rows.set(k, r);
    for (const [k, t] of this.texts) out.texts.set(k, t);
    return out;
  }
}

/** The store a run leaves: the source with the settled overlay laid over it, as a plain store. */
export function resultOf(source: PlainStore, overlay: Overlay): PlainStore {
  const out = new PlainStore();
  for (const [k, r] of source.rows) out.rows.set(k, r);
  for (const [k, t] of source.texts) out.texts.set(k, t);
  for (const [key, row] of overlay.rows.entries()) {
    if (row === null) {
      out.rows.delete(key);
      for (const tk of [...out.texts.keys()]) if (tk.startsWith(key + "\0")) out.texts.delete(tk);
    } else out.rows.set(key, row);
  }
  for (const [tk, words] of overlay.texts) {
    const [kind, rest] = splitRowKey(tk);
    const id = rest.slice(0, rest.lastIndexOf("\0"));
    if (out.rows.has(rowKey(kind, id))) out.texts.set(tk, words);
  }
  return out;
}

/** Checks that every word a store holds has the hash its row names. */
export function hashesHold(store: PlainStore): boolean {
  for (const [tk, words] of store.texts) {
    const [kind, rest] = splitRowKey(tk);
    const cut = rest.lastIndexOf("\0");
    const row = store.rows.get(rowKey(kind, rest.slice(0, cut)));
    if (row?.texts[rest.slice(cut + 1)]?.hash !== hashText(words)) return false;
  }
  return true;
}
