// What the notes model reads of the shelf: rows by id, rows by an index key, whether a key is
// held, and a row as it stood at a past seq. The engine's transaction answers all four; the
// in-memory reader below answers them for tests and for the import planner's plans.
//
// Single-threaded: a reader belongs to the transaction or plan that made it.

import { ownOf } from "../engine/own";

export interface TextState {
  rev: number;
  hash: string;
}

/** A row as every store keeps it. */
export interface NotesRow {
  kind: string;
  id: string;
  values: Record<string, unknown>;
  mrev: number;
  texts: Record<string, TextState>;
  frev?: Record<string, number>;
}

export interface NotesReader {
  get(kind: string, id: string): NotesRow | undefined;
  find(kind: string, index: string, key: string): NotesRow[];
  taken(kind: string, index: string, key: string, exceptId?: string): boolean;
  getAt(kind: string, id: string, seq: number): NotesRow | null;
}

export type IndexFunctions = Readonly<Record<string, Readonly<Record<string, (values: Record<string, unknown>) => string | null | undefined>>>>;

/** A reader over rows held in memory, indexed by the given index functions per kind. */
export class MemoryReader implements NotesReader {
  private readonly rows = new Map<string, NotesRow>();
  private readonly past = new Map<string, { seq: number; row: NotesRow }[]>();

  constructor(private readonly indexes: IndexFunctions) {}

  put(row: NotesRow, seq = 0): void {
    const key = row.kind + "\0" + row.id;
    this.rows.set(key, row);
    const list = this.past.get(key) ?? [];
    list.push({ seq, row });
    this.past.set(key, list);
  }

  get(kind: string, id: string): NotesRow | undefined {
    return this.rows.get(kind + "\0" + id);
  }

  find(kind: string, index: string, key: string): NotesRow[] {
    const fn = ownOf(ownOf(this.indexes, kind), index);
    if (fn === undefined) return [];
    const out: NotesRow[] = [];
    for (const row of this.rows.values()) if (row.kind === kind && fn(row.values) === key) out.push(row);
    return out;
  }

  taken(kind: string, index: string, key: string, exceptId?: string): boolean {
    return this.find(kind, index, key).some((row) => row.id !== exceptId);
  }

  getAt(kind: string, id: string, seq: number): NotesRow | null {
    const list = this.past.get(kind + "\0" + id) ?? [];
    let found: NotesRow | null = null;
    for (const item of list) if (item.seq <= seq) found = item.row;
    return found;
  }
}
