// The landing of one log entry on a store. Every store that lands the shelf's entries in order
// ends with the same rows: the same values and revisions, the same words under the same hashes,
// the same derived values. A store that lacks what an entry builds on is told so (`Behind`)
// before anything is written, and fetches again.
//
// Synchronous and single-threaded; the store belongs to the caller's thread.

import { hashText } from "../hash";
import { applyEdits } from "./edits";
import { applyPatch, patchKeys, type Patch } from "./fieldPatch";
import { foldRevs, frevCopy, mapKeyName } from "./frev";
import {
  deriveOf,
  derivedKeys,
  kindOf,
  rowKey,
  textKey,
  valuesTouched,
  type Entry,
  type Kind,
  type Kinds,
  type Row,
  type Texts,
} from "./model";
import { asMap, hasOwnKey, putOwn } from "./own";

/** What `applyEntry` lands on. */
export interface Store {
  row(kind: string, id: string): Row | undefined;
  /** The words, or undefined when the store does not hold them. */
  text(kind: string, id: string, field: string): string | undefined;
  putRow(row: Row): void;
  putText(kind: string, id: string, field: string, words: string): void;
  /** Removes a row and its words; `seq` is the removing entry's. */
  removeRow?(kind: string, id: string, seq: number): void;
}

/** One drain of entries applied as a batch: rows derived and hashes checked once at the end. */
export interface Run {
  later: Map<string, { kind: string; id: string; seq: number }>;
  checks: Map<string, { kind: string; id: string; field: string; hash: string }>;
}

export function newRun(): Run {
  return { later: new Map(), checks: new Map() };
}

/** The store lacks what the entry builds on: an earlier entry, or words it does not hold. */
export class Behind extends Error {
  constructor(
    readonly kind: string,
    readonly id: string,
    readonly field?: string,
  ) {
    super(`behind: ${kind} ${id}` + (field === undefined ? "" : ` ${field}`));
    this.name = "Behind";
  }
}

export class NoRemoval extends Error {
  constructor() {
    super("engine: this store cannot remove a row");
    this.name = "NoRemoval";
  }
}

function neverFolded(kind: Kind | undefined): (name: string) => boolean {
  const derived = kind === undefined ? [] : derivedKeys(kind);
  return (name) => derived.includes(name);
}

/** The row with derived values from the words, each derived field's revision at seq. */
function derivedRow(row: Row, kind: Kind, words: (field: string) => string | undefined, seq: number): Row {
  const texts: Texts = {};
  for (const field of kind.text ?? []) {
    const w = words(field);
    if (w === undefined) throw new Behind(row.kind, row.id, field);
    putOwn(texts, field, w);
  }
  const derived = deriveOf(kind, texts);
  const values = { ...row.values };
  const frev = frevCopy(row.frev);
  for (const field of Object.keys(derived)) {
    if (derived[field] === undefined) delete values[field];
    else putOwn(values, field, derived[field]);
    putOwn(frev, field, seq);
  }
  return { ...row, values, frev };
}

/** Lands the entry, or throws `Behind` / `NoRemoval` having written nothing. */
export function applyEntry(store: Store, entry: Entry, kinds: Kinds, later?: Run["later"], checks?: Run["checks"]): void {
  const seq = entry.seq;
  const writes: (() => void)[] = [];
  for (const touch of entry.touched) {
    const { kind, id } = touch;
    const k = kindOf(kinds, kind);
    const stored = store.row(kind, id);
    if (touch.removed === true) {
      if (stored === undefined || stored.mrev >= seq || Object.values(stored.texts).some((t) => t.rev >= seq)) continue;
      const removeRow = store.removeRow;
      if (removeRow === undefined) throw new NoRemoval();
      writes.push(() => removeRow.call(store, kind, id, seq));
      continue;
    }
    let row: Row;
    if (stored !== undefined) row = { ...stored, values: { ...stored.values }, texts: { ...stored.texts } };
    else if (touch.created === true) row = { kind, id, values: {}, mrev: 0, texts: {} };
    else throw new Behind(kind, id);

    const due = row.mrev < seq && valuesTouched(touch);
    if (due) {
      const frev = frevCopy(row.frev, touch.patch !== undefined);
      const set = touch.set ?? {};
      for (const field of Object.keys(set)) {
        if (set[field] === undefined) delete row.values[field];
        else putOwn(row.values, field, set[field]);
        putOwn(frev, field, seq);
      }
      for (const field of touch.unset ?? []) {
        delete row.values[field];
        putOwn(frev, field, seq);
      }
      const patches = touch.patch ?? {};
      for (const field of Object.keys(patches)) {
        const patch = patches[field] as Patch;
        const map = applyPatch(asMap(row.values[field]), patch);
        if (map === undefined) delete row.values[field];
        else putOwn(row.values, field, map);
        for (const name of patchKeys(patch)) putOwn(frev, mapKeyName(field, name), seq);
      }
      row.mrev = seq;
      row.frev = frev;
    }

    const words = new Map<string, string>();
    const texts = touch.text ?? {};
    for (const field of Object.keys(texts)) {
      const change = texts[field];
      if (change === undefined) continue;
      const current = hasOwnKey(row.texts, field) ? row.texts[field] : undefined;
      if (current !== undefined && current.rev >= seq) continue;
      if (change.revBefore === null ? current !== undefined : current?.rev !== change.revBefore) throw new Behind(kind, id, field);
      const before = change.revBefore === null ? "" : store.text(kind, id, field);
      if (before === undefined) throw new Behind(kind, id, field);
      let after: string;
      try {
        if (!Array.isArray(change.edits)) throw new Error("lean");
        after = applyEdits(before, change.edits);
      } catch {
        throw new Behind(kind, id, field);
      }
      if (checks !== undefined) checks.set(textKey(kind, id, field), { kind, id, field, hash: change.hash });
      else if (hashText(after) !== change.hash) throw new Behind(kind, id, field);
      putOwn(row.texts, field, { rev: seq, hash: change.hash });
      words.set(field, after);
    }

    // Derived values follow the words: a created row, or any text this entry changed.
    if (k?.derive !== undefined && ((due && touch.created === true) || words.size > 0)) {
      if (later !== undefined) later.set(rowKey(kind, id), { kind, id, seq });
      else row = derivedRow(row, k, (field) => words.get(field) ?? (touch.created === true && !hasOwnKey(row.texts, field) ? "" : store.text(kind, id, field)), seq);
    }
    if (due && row.frev !== undefined) row.frev = foldRevs(row.values, row.frev, neverFolded(k));

    const done = row;
    writes.push(() => {
      store.putRow(done);
      for (const [field, w] of words) store.putText(kind, id, field, w);
    });
  }
  for (const write of writes) write();
}

/** The run's deferred hash checks and derivations; strict makes a check whose words are gone `Behind`. */
export function settleRun(store: Store, run: Run, kinds: Kinds, strict: boolean): void {
  for (const check of run.checks.values()) {
    const words = store.text(check.kind, check.id, check.field);
    const row = store.row(check.kind, check.id);
    const now = row !== undefined && hasOwnKey(row.texts, check.field) ? row.texts[check.field]?.hash : undefined;
    if (words === undefined || now !== check.hash) {
      if (strict) throw new Behind(check.kind, check.id, check.field);
      continue;
    }
    if (hashText(words) !== check.hash) throw new Behind(check.kind, check.id, check.field);
  }
  run.checks.clear();
  for (const { kind, id, seq } of run.later.values()) {
    const row = store.row(kind, id);
    const k = kindOf(kinds, kind);
    if (row === undefined || k === undefined) continue;
    store.putRow(derivedRow(row, k, (field) => store.text(kind, id, field), seq));
  }
  run.later.clear();
}
