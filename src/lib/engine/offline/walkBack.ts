// Walking a row or a text back through the log: the shelf keeps only its current rows, and the
// past is recovered by undoing, newest first, the entries that touched them. An entry carries
// what undoing it needs (the values it replaced, the revision and hash a text had, splices that
// can be inverted); where one does not, or the log lacks it, the walk answers `broken` or
// `missing` instead of guessing, and the caller treats that as "not known".
//
// Pure and synchronous: the caller reads the row, its words and the entries first.

import { hashText } from "../../../../shared/src/hash";
import type { Splice } from "../../../../shared/src/engine/edits";
import { applyEdits } from "../../../../shared/src/engine/edits";
import { deriveOf, derivedKeys, type Entry, type JsonMap, type Kind, type Row, type Touch } from "../../../../shared/src/engine/model";
import { asMap, hasOwnKey, putOwn } from "../../../../shared/src/engine/own";

/** What a walk back answers. */
export type WalkBack<T> = { at: T } | { absent: true } | { missing: number } | { broken: number };

export const EMPTY_HASH = hashText("");

/** The past a walk reads: the entries after the asked seq that touch the row, by seq. */
export type EntriesBySeq = ReadonlyMap<number, Entry>;

function touchOf(entry: Entry, kind: string, id: string): Touch | undefined {
  let found: Touch | undefined;
  for (const t of entry.touched) if (t.kind === kind && t.id === id) found = t;
  return found;
}

/** The newest removal of the row in the entries before `seq`: where a row made again walks on from. */
function removalBefore(entries: EntriesBySeq, kind: string, id: string, seq: number): { entry: Entry; touch: Touch } | undefined {
  let found: { entry: Entry; touch: Touch } | undefined;
  for (const [s, entry] of entries) {
    if (s >= seq || (found !== undefined && s < found.entry.seq)) continue;
    const touch = touchOf(entry, kind, id);
    if (touch?.removed === true) found = { entry, touch };
  }
  return found;
}

/** The row a removal leaves to walk back from: no values, every text empty at the removal. */
export function rowFromRemoval(entry: Entry, touch: Touch): Row {
  const texts: Row["texts"] = {};
  for (const field of Object.keys(touch.text ?? {})) putOwn(texts, field, { rev: entry.seq, hash: touch.text?.[field]?.hash ?? EMPTY_HASH });
  return { kind: touch.kind, id: touch.id, values: {}, mrev: entry.seq, texts };
}

/** Splices that undo these: applied to the text they made, they give back the one they read. */
export function invertSplices(edits: readonly Splice[]): Splice[] {
  const out: Splice[] = [];
  let shift = 0;
  for (const [start, remove, insert] of edits) {
    out.push([start + shift, insert, remove]);
    shift += insert.length - remove.length;
  }
  return out;
}

/** A text walked back to `seq` from the words held at its current revision and hash. */
export function walkTextBack(state: { rev: number; hash: string } | undefined, words: string, kind: string, id: string, field: string, seq: number, entries: EntriesBySeq): WalkBack<string> {
  if (state === undefined) return { absent: true };
  let { rev, hash } = state;
  if (hashText(words) !== hash) return { broken: rev };
  while (rev > seq) {
    const entry = entries.get(rev);
    if (entry === undefined) return { missing: rev };
    const change = touchOf(entry, kind, id)?.text?.[field];
    if (change === undefined || change.hash !== hash) return { broken: rev };
    if (change.revBefore === null) {
      // Made again after a removal the walk also passes: on from what the removal left.
      const removal = removalBefore(entries, kind, id, rev);
      if (removal === undefined) return { absent: true };
      const left = rowFromRemoval(removal.entry, removal.touch).texts[field];
      if (left === undefined) return { absent: true };
      return walkTextBack(left, "", kind, id, field, seq, entries);
    }
    if (!Array.isArray(change.edits) || typeof change.hashBefore !== "string" || !(change.revBefore < rev)) return { broken: rev };
    let before: string;
    try {
      before = applyEdits(words, invertSplices(change.edits as Splice[]));
    } catch {
      return { broken: rev };
    }
    if (hashText(before) !== change.hashBefore) return { broken: rev };
    words = before;
    rev = change.revBefore;
    hash = change.hashBefore;
  }
  return { at: words };
}

function layBack(values: JsonMap, before: { set?: JsonMap; clear?: string[] } | undefined): void {
  for (const name of before?.clear ?? []) delete values[name];
  const set = before?.set ?? {};
  for (const name of Object.keys(set)) putOwn(values, name, set[name]);
}

function named(before: { set?: JsonMap; clear?: string[] } | undefined, name: string): boolean {
  return hasOwnKey(before?.set ?? {}, name) || (before?.clear ?? []).includes(name);
}

/** Undoes one touch's values; false when the touch does not carry what that needs. */
function undoValues(values: JsonMap, touch: Touch, derived: readonly string[]): boolean {
  if (touch.removed === true) {
    layBack(values, touch.before);
    return true;
  }
  const changed = [...Object.keys(touch.set ?? {}), ...(touch.unset ?? [])];
  for (const name of changed) if (!named(touch.before, name) && !derived.includes(name)) return false;
  for (const field of Object.keys(touch.patch ?? {})) {
    if (named(touch.before, field)) continue;
    const keys = touch.mapsBefore?.[field];
    if (keys === undefined) return false;
    const map = { ...(asMap(values[field]) ?? {}) };
    layBack(map, keys);
    if (Object.keys(map).length === 0) delete values[field];
    else putOwn(values, field, map);
  }
  layBack(values, touch.before);
  return true;
}

/**
 * The row walked back to `seq`, from the row as it stands (or as a removal left it). `words`
 * gives the current words of each text field, when at hand; a kind that derives values from
 * its texts gets them worked out again from the walked-back words, or dropped without them.
 */
export function walkRowBack(start: Row, kind: Kind | undefined, seq: number, entries: EntriesBySeq, words?: (field: string) => string | undefined): WalkBack<Row> {
  const derived = kind === undefined ? [] : derivedKeys(kind);
  const values: JsonMap = { ...start.values };
  let mrev = start.mrev;
  while (mrev > seq) {
    const entry = entries.get(mrev);
    if (entry === undefined) return { missing: mrev };
    const touch = touchOf(entry, start.kind, start.id);
    if (touch?.created === true && touch.removed !== true) {
      const removal = removalBefore(entries, start.kind, start.id, mrev);
      return removal === undefined ? { absent: true } : walkRowBack(rowFromRemoval(removal.entry, removal.touch), kind, seq, entries, () => "");
    }
    if (touch === undefined) return { broken: mrev };
    const changes = touch.removed === true || touch.set !== undefined || touch.unset !== undefined || touch.patch !== undefined;
    if (!changes || touch.mrevBefore === null || !(touch.mrevBefore < mrev)) return { broken: mrev };
    if (!undoValues(values, touch, derived)) return { broken: mrev };
    mrev = touch.mrevBefore;
  }
  const texts: Row["texts"] = {};
  let moved = false;
  for (const field of Object.keys(start.texts)) {
    let state = start.texts[field] as { rev: number; hash: string };
    let gone = false;
    while (state.rev > seq) {
      moved = true;
      const entry = entries.get(state.rev);
      if (entry === undefined) return { missing: state.rev };
      const change = touchOf(entry, start.kind, start.id)?.text?.[field];
      if (change === undefined || change.hash !== state.hash) return { broken: state.rev };
      if (change.revBefore === null) {
        gone = true;
        break;
      }
      if (typeof change.hashBefore !== "string" || !(change.revBefore < state.rev)) return { broken: state.rev };
      state = { rev: change.revBefore, hash: change.hashBefore };
    }
    if (!gone) putOwn(texts, field, state);
  }
  if (mrev === start.mrev && !moved) return { at: start };
  if (moved && kind?.derive !== undefined) {
    const now: Record<string, string> = {};
    let whole = words !== undefined;
    for (const field of kind.text ?? []) {
      const state = texts[field];
      const current = start.texts[field];
      if (state === undefined) {
        putOwn(now, field, "");
        continue;
      }
      const held = words?.(field);
      if (held === undefined || current === undefined) {
        whole = false;
        break;
      }
      const back = walkTextBack(current, held, start.kind, start.id, field, seq, entries);
      if (!("at" in back)) {
        whole = false;
        break;
      }
      putOwn(now, field, back.at);
    }
    for (const name of derived) delete values[name];
    if (whole) {
      const made = deriveOf(kind, now);
      for (const name of Object.keys(made)) if (made[name] !== undefined) putOwn(values, name, made[name]);
    }
  }
  const row: Row = { kind: start.kind, id: start.id, values, mrev, texts };
  if (start.frev !== undefined) row.frev = frevAt(start.frev, seq);
  return { at: row };
}

/** Field revisions cut to those at or below a seq. */
export function frevAt(frev: Readonly<Record<string, number>>, seq: number): Record<string, number> {
  const out: Record<string, number> = {};
  for (const name of Object.keys(frev)) {
    const rev = frev[name] as number;
    if (rev <= seq) putOwn(out, name, rev);
  }
  return out;
}
