// One request's changes laid over a row source: the next mutation of the request reads what
// the earlier ones changed. Rows whose derived values depend on words saved in the request
// are derived once, at the request's end (`settle`), from the words as the request leaves them.
//
// Single-threaded; used by the thread that runs the request.

import { ChangedRows, indexKeyOf } from "./changedRows";
import { deriveOf, kindOf, rowKey, splitRowKey, textKey, type Kinds, type Row, type Texts } from "./model";
import { putOwn } from "./own";
import { frevCopy } from "./frev";

/** What a run reads: the caller's rows and words, and optionally their past and their indexes. */
export interface RowSource {
  row(kind: string, id: string): Row | undefined;
  /** The words of a text; undefined or "" for none. */
  text(kind: string, id: string, field: string): string | undefined;
  /** The words as they stood at that seq, or null when the log no longer reaches it. */
  textAt(kind: string, id: string, field: string, seq: number): string | null;
  all?(kind: string): Iterable<Row>;
  find?(kind: string, index: string, key: string): Iterable<Row>;
  rowAt?(kind: string, id: string, seq: number): Row | null;
  keysUnder?(kind: string, index: string, prefix: string): ReadonlyMap<string, readonly string[]> | undefined;
  /** Words not yet fetched read as the empty text (a device's view). */
  standIns?: boolean;
}

export class Overlay {
  rows: ChangedRows;
  texts = new Map<string, string>();
  /** Text key -> the words the device itself made in the text's last change. */
  mine = new Map<string, string>();
  mineHash = new Map<string, string>();
  /** Text key -> seq its last change in the part of the request that landed before. */
  readonly landed: ReadonlyMap<string, number>;
  /** Row key -> seq: rows whose derived values wait for the request's end. */
  stale = new Map<string, number>();

  constructor(
    readonly source: RowSource,
    readonly kinds: Kinds,
    landed?: ReadonlyMap<string, number>,
  ) {
    this.rows = new ChangedRows(kinds);
    this.landed = landed ?? new Map();
  }

  row(kind: string, id: string): Row | undefined {
    const changed = this.rows.get(rowKey(kind, id));
    if (changed !== undefined) return changed ?? undefined;
    return this.source.row(kind, id);
  }

  text(kind: string, id: string, field: string): string {
    const words = this.texts.get(textKey(kind, id, field));
    if (words !== undefined) return words;
    if (this.rows.get(rowKey(kind, id)) === null) return "";
    return this.source.text(kind, id, field) ?? "";
  }

  /**
   * The stored rows of a kind with this request's changes, then the extra ones, laid over them:
   * removed rows and rows `keep` rejects dropped, rows made here added in the order of change.
   */
  merge(kind: string, stored: Iterable<Row>, keep?: (row: Row) => boolean, extra?: ChangedRows): Row[] {
    const out = new Map<string, Row>();
    for (const row of stored) out.set(rowKey(row.kind, row.id), row);
    for (const layer of extra ? [this.rows, extra] : [this.rows]) {
      for (const [key, row] of layer.entries()) {
        if (splitRowKey(key)[0] !== kind) continue;
        if (row === null || (keep !== undefined && !keep(row))) out.delete(key);
        else out.set(key, row);
      }
    }
    return [...out.values()];
  }

  /** As `merge`, for the rows under one index key: only changed rows under the key or already answered are looked at. */
  mergeAt(kind: string, index: string, key: string, stored: Iterable<Row>, keep?: (row: Row) => boolean, extra?: ChangedRows): Row[] {
    const own = this.rows.size > 0;
    const more = extra !== undefined && extra.size > 0;
    // Nothing changed yet in this request (a listing mutation's usual case): the stored rows as they are.
    if (!own && !more && keep === undefined) return Array.isArray(stored) ? (stored as Row[]).slice() : [...stored];
    const layers = own ? (more ? [this.rows, extra] : [this.rows]) : more ? [extra] : [];
    const fn = kindOf(this.kinds, kind)?.indexes?.[index];
    const out = new Map<string, Row>();
    for (const row of stored) out.set(rowKey(row.kind, row.id), row);
    for (const layer of layers) {
      const look = new Set(layer.under(kind, index, key));
      for (const k of out.keys()) if (layer.has(k)) look.add(k);
      const ordered = [...look].sort((a, b) => layer.placeOf(a) - layer.placeOf(b));
      for (const k of ordered) {
        const row = layer.get(k);
        if (row === undefined) continue;
        if (row === null || fn === undefined || indexKeyOf(fn, row) !== key || (keep !== undefined && !keep(row))) out.delete(k);
        else out.set(k, row);
      }
    }
    return [...out.values()];
  }

  /** A function that puts rows, words, mine and deferred derivations back as they are now. */
  save(): () => void {
    const rows = this.rows.copy();
    const texts = new Map(this.texts);
    const mine = new Map(this.mine);
    const mineHash = new Map(this.mineHash);
    const stale = new Map(this.stale);
    return () => {
      this.rows = rows;
      this.texts = texts;
      this.mine = mine;
      this.mineHash = mineHash;
      this.stale = stale;
    };
  }

  /** Derives every row marked stale from the words as the request leaves them. */
  settle(): void {
    for (const [key, seq] of this.stale) {
      const row = this.rows.get(key);
      if (!row) continue;
      const kind = kindOf(this.kinds, row.kind);
      if (kind?.derive === undefined) continue;
      this.rows.set(key, withDerived(row, deriveOf(kind, this.textsOf(row, kind.text ?? [])), seq));
    }
    this.stale.clear();
  }

  private textsOf(row: Row, fields: readonly string[]): Texts {
    const texts: Texts = {};
    for (const field of fields) putOwn(texts, field, this.text(row.kind, row.id, field));
    return texts;
  }
}

/** The row with derived values set (undefined removes) and their revisions at seq. */
export function withDerived(row: Row, derived: Row["values"], seq: number): Row {
  const values = { ...row.values };
  const frev = frevCopy(row.frev);
  for (const field of Object.keys(derived)) {
    const value = derived[field];
    if (value === undefined) delete values[field];
    else putOwn(values, field, value);
    putOwn(frev, field, seq);
  }
  // Spreads define members (never assign), so a field named "__proto__" stays a field.
  return { ...row, values, frev };
}
