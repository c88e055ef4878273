// The transaction a mutator works through. It keeps one mutation's changes apart from the
// request's overlay, records for each row what the change replaced, merges a text saved over an
// older base, and enforces the engine's own rules (ids, caps, reserved and derived fields). The
// same code runs at the press and at the door, so both give the same touches.
//
// Single-threaded; used by the thread that runs the request.

import { hashText } from "../hash";
import { utf8Over } from "../utf8";
import { applyEdits, cutsPair, diffEdits, editsOver, wellFormedText, wellFormedValue, type Splice } from "./edits";
import { applyPatch, joinPatches, ownPatch, type Patch } from "./fieldPatch";
import { FREV_FLOOR, foldRevs, frevCopy, mapKeyName, revOf, type Frev } from "./frev";
import { jsonBytes } from "./jsonBytes";
import { ChangedRows } from "./changedRows";
import { Overlay, withDerived } from "./overlay";
import {
  deriveOf,
  derivedKeys,
  isRowId,
  kindOf,
  lastSeq,
  Refusal,
  RequestError,
  rowKey,
  textKey,
  valuesBytes,
  valuesCapOf,
  valuesClearlyFit,
  valuesTouched,
  type Before,
  type JsonMap,
  type Kind,
  type Merged,
  type Row,
  type TextChange,
  type Texts,
  type Touch,
  type Values,
  type When,
} from "./model";
import { mergeText } from "./textMerge";
import { asMap, copyOwn, hasOwnKey, ownOf, putOwn } from "./own";

export { ChangedRows } from "./changedRows";
export { Overlay, type RowSource } from "./overlay";

/** A text change as a device sends it. */
export interface TextEdit {
  base: unknown;
  edits?: unknown;
  whole?: unknown;
}

export interface TxOptions {
  overlay: Overlay;
  seq: number;
  /** Row key -> reason: rows an earlier refused mutation of the request set out to make. */
  refused?: ReadonlyMap<string, string>;
  facts?: unknown;
  when: When;
  /** The door's limit on one entry's bytes; none at the press. */
  entryLimit?: number;
}

const EMPTY_HASH = hashText("");

function isSplices(value: unknown): value is Splice[] {
  return (
    Array.isArray(value) &&
    value.every((s) => Array.isArray(s) && s.length === 3 && Number.isInteger(s[0]) && typeof s[1] === "string" && typeof s[2] === "string")
  );
}

export class Tx {
  readonly overlay: Overlay;
  readonly seq: number;
  readonly refused: ReadonlyMap<string, string>;
  readonly facts: unknown;
  readonly when: When;
  readonly entryLimit: number | undefined;

  readonly rows: ChangedRows;
  readonly texts = new Map<string, string>();
  readonly mine = new Map<string, string>();
  readonly mineHash = new Map<string, string | undefined>();
  /** Text key -> the words before the transaction first changed that text. */
  readonly before = new Map<string, string>();
  readonly touches = new Map<string, Touch>();
  /** Row key -> the row as the mutation found it (null: none). */
  readonly start = new Map<string, Row | null>();
  readonly merged: Merged[] = [];
  readonly making = new Set<string>();
  readonly partial = new Map<string, { kind: string; id: string }[]>();
  isAlone = false;
  annotations: JsonMap | undefined;
  private changes = 0;
  private readonly weights = new Map<string, number>();
  private weightTotal = 0;
  private readonly deferred = new Map<string, number>();
  private readonly derivedNow = new Set<string>();
  private readonly made = new Set<string>();
  private readonly removed = new Set<string>();
  /** Text key -> the state its first change in this transaction started from. */
  private readonly firstState = new Map<string, { rev: number | null; hash: string }>();
  /**
   * Row keys whose row in `rows`, with its values and revisions, this transaction built and has
   * handed to no reader: a later change of the row writes into it rather than copying it again.
   * A read that returns the row (`get`, `find`, `all`) takes the key out, so a row a mutator holds
   * never changes under it.
   */
  private unshared: Set<string> | undefined;

  constructor(options: TxOptions) {
    this.overlay = options.overlay;
    this.seq = options.seq;
    this.refused = options.refused ?? new Map();
    this.facts = options.facts;
    this.when = options.when;
    this.entryLimit = options.entryLimit;
    this.rows = new ChangedRows(this.overlay.kinds);
  }

  /** How many changes the transaction has made so far. */
  get writes(): number {
    return this.changes;
  }

  // ---- reads -------------------------------------------------------------------------------

  kind(kind: string): Kind {
    const found = typeof kind === "string" ? kindOf(this.overlay.kinds, kind) : undefined;
    if (found === undefined) throw new RequestError(400, "kind", { kind });
    return found;
  }

  /** The row at the tip with this request's changes; a row a refused mutation set out to make refuses alike. */
  get(kind: string, id: string): Row | undefined {
    this.kind(kind);
    if (!isRowId(id)) return undefined;
    const key = rowKey(kind, id);
    this.unshared?.delete(key);
    return this.current(key, kind, id);
  }

  private current(key: string, kind: string, id: string): Row | undefined {
    const mine = this.rows.get(key);
    if (mine !== undefined) return mine ?? undefined;
    if (!this.overlay.rows.has(key)) {
      const reason = this.refused.get(key);
      if (reason !== undefined) throw new Refusal(reason);
    }
    return this.overlay.row(kind, id);
  }

  getText(kind: string, id: string, field: string): string {
    this.kind(kind);
    if (!isRowId(id)) return "";
    const words = this.texts.get(textKey(kind, id, field));
    if (words !== undefined) return words;
    if (this.rows.get(rowKey(kind, id)) === null) return "";
    return this.overlay.text(kind, id, field);
  }

  /** The row's kept hash of a text, when it surely names the words a read answers; else nothing. */
  textHash(kind: string, id: string, field: string): string | undefined {
    const row = this.get(kind, id);
    if (row === undefined) return undefined;
    const key = textKey(kind, id, field);
    const wrote = this.texts.has(key) || this.overlay.texts.has(key);
    if (!wrote && this.overlay.source.standIns === true) return undefined;
    return row.texts[field]?.hash;
  }

  all(kind: string): Row[] {
    const k = this.kind(kind);
    if (k.small !== true) throw new RequestError(400, "not_small", { kind });
    const source = this.overlay.source;
    if (source.all === undefined) throw new RequestError(500, "no_all", { kind });
    this.unshared = undefined;
    return this.overlay.merge(kind, source.all(kind), undefined, this.rows);
  }

  private index(kind: string, index: string): void {
    const k = this.kind(kind);
    if (typeof index !== "string" || k.indexes === undefined || !hasOwnKey(k.indexes, index)) {
      throw new RequestError(400, "index", { kind, index });
    }
  }

  find(kind: string, index: string, key: string): Row[] {
    this.index(kind, index);
    const source = this.overlay.source;
    if (source.find === undefined) throw new RequestError(500, "no_find", { kind, index });
    this.unshared = undefined;
    return this.overlay.mergeAt(kind, index, key, source.find(kind, index, key), undefined, this.rows);
  }

  /** Whether a row other than `except` holds the key in the index. */
  taken(kind: string, index: string, key: string, except?: string): boolean {
    return this.find(kind, index, key).some((row) => row.id !== except);
  }

  /** Key -> ids of every row whose index key starts with the prefix; nothing when the source cannot read a range. */
  keysUnder(kind: string, index: string, prefix: string): Map<string, string[]> | undefined {
    this.index(kind, index);
    const range = this.overlay.source.keysUnder?.(kind, index, prefix);
    if (range === undefined) return undefined;
    const fn = (kindOf(this.overlay.kinds, kind)?.indexes ?? {})[index] as (values: Values) => unknown;
    const byId = new Map<string, string>();
    for (const [key, ids] of range) for (const id of ids) byId.set(id, key);
    for (const layer of [this.overlay.rows, this.rows]) {
      for (const [rk, row] of layer.entries()) {
        if (!rk.startsWith(kind + "\0")) continue;
        const id = rk.slice(kind.length + 1);
        const at = row === null ? undefined : fn(row.values);
        if (at === null || at === undefined || !String(at).startsWith(prefix)) byId.delete(id);
        else byId.set(id, String(at));
      }
    }
    const out = new Map<string, string[]>();
    for (const [id, key] of byId) {
      const ids = out.get(key);
      if (ids === undefined) out.set(key, [id]);
      else ids.push(id);
    }
    return out;
  }

  /** The row as it stood after that seq, or null when the source keeps no such past. */
  getAt(kind: string, id: string, seq: number): Row | null {
    this.kind(kind);
    if (!isRowId(id)) return null;
    return this.overlay.source.rowAt?.(kind, id, seq) ?? null;
  }

  getTextAt(kind: string, id: string, field: string, seq: number): string | null {
    this.kind(kind);
    if (!isRowId(id)) return null;
    return this.overlay.source.textAt(kind, id, field, seq);
  }

  // ---- changes -----------------------------------------------------------------------------

  private begin(key: string, kind: string, id: string, row: Row | undefined): Touch {
    if (!this.start.has(key)) this.start.set(key, row ?? null);
    let touch = this.touches.get(key);
    if (touch === undefined) {
      const start = this.start.get(key);
      touch = { kind, id, mrevBefore: start ? start.mrev : null };
      this.touches.set(key, touch);
    }
    return touch;
  }

  private must(kind: string, id: string): Row {
    if (!isRowId(id)) throw new Refusal(typeof id === "string" ? "bad_args" : "no_row");
    const row = this.current(rowKey(kind, id), kind, id);
    if (row === undefined) throw new Refusal("no_row");
    return row;
  }

  private stampInto(row: Row, touch: Touch, kind: Kind): Row {
    if (kind.stamp === undefined) return row;
    const stamped = wellFormedValue(kind.stamp(this.when));
    const values = { ...row.values };
    const frev = frevCopy(row.frev);
    touch.set ??= {};
    for (const field of Object.keys(stamped)) {
      const value = stamped[field];
      if (value === undefined) continue;
      putOwn(values, field, value);
      putOwn(frev, field, this.seq);
      putOwn(touch.set, field, value);
      if (touch.unset !== undefined) touch.unset = touch.unset.filter((f) => f !== field);
    }
    return { ...row, values, mrev: this.seq, frev };
  }

  private weigh(key: string, weight: number): void {
    this.weightTotal += weight - (this.weights.get(key) ?? 0);
    this.weights.set(key, weight);
    if (this.entryLimit !== undefined && this.weightTotal > this.entryLimit) throw new Refusal("too_large");
  }

  private checkText(kind: Kind, words: string): void {
    if (kind.textMaxBytes !== undefined && utf8Over(words, kind.textMaxBytes)) throw new Refusal("too_large");
  }

  /** Makes a row; false when it is there already (a resend's create changes nothing). */
  create(kind: string, id: string, values?: Values, texts?: Readonly<Texts>): boolean {
    const k = this.kind(kind);
    const clean = wellFormedValue(values ?? {});
    if (hasOwnKey(clean, FREV_FLOOR)) throw new RequestError(400, "reserved_field", { kind, field: FREV_FLOOR });
    if (typeof id === "string") this.making.add(rowKey(kind, id));
    if (!isRowId(id)) throw new Refusal("bad_args");
    const key = rowKey(kind, id);
    if (this.current(key, kind, id) !== undefined) return false;
    if (this.removed.has(key)) throw new RequestError(500, "remade", { kind, id });

    const rowValues: Values = {};
    const frev: Frev = {};
    for (const field of Object.keys(clean)) {
      if (clean[field] === undefined) continue;
      putOwn(rowValues, field, clean[field]);
      putOwn(frev, field, this.seq);
    }
    const touch = this.begin(key, kind, id, undefined);
    touch.created = true;
    touch.set = copyOwn(rowValues);
    const textStates: Row["texts"] = {};
    const words: Texts = {};
    for (const field of k.text ?? []) {
      const given = texts !== undefined && hasOwnKey(texts, field) ? texts[field] : undefined;
      const text = wellFormedText(typeof given === "string" ? given : "");
      this.checkText(k, text);
      const hash = hashText(text);
      putOwn(textStates, field, { rev: this.seq, hash });
      putOwn(words, field, text);
      const tk = textKey(kind, id, field);
      this.texts.set(tk, text);
      this.before.set(tk, "");
      this.firstState.set(tk, { rev: null, hash });
      touch.text ??= {};
      putOwn(touch.text, field, { revBefore: null, hash, edits: text === "" ? [] : [[0, "", text]] } satisfies TextChange);
      this.weigh(tk, jsonBytes(text));
    }
    let row: Row = { kind, id, values: rowValues, mrev: this.seq, texts: textStates, frev };
    if (k.derive !== undefined) {
      row = withDerived(row, this.derived(k, kind, words), this.seq);
      this.derivedNow.add(key);
      this.deferred.delete(key);
    }
    row = this.stampInto(row, touch, k);
    this.rows.set(key, row);
    this.made.add(key);
    this.changes++;
    return true;
  }

  private derived(k: Kind, kind: string, texts: Texts): Values {
    const derived = deriveOf(k, texts);
    const known = derivedKeys(k);
    for (const field of Object.keys(derived)) if (!known.includes(field)) throw new RequestError(500, "derive_keys", { kind, field });
    return derived;
  }

  private checkFields(kind: string, k: Kind, fields: readonly string[]): void {
    const derived = derivedKeys(k);
    for (const field of fields) {
      if (field === FREV_FLOOR) throw new RequestError(400, "reserved_field", { kind, field });
      if ((k.text ?? []).includes(field)) throw new RequestError(400, "text_field", { kind, field });
      if (derived.includes(field)) throw new RequestError(400, "derived_field", { kind, field });
    }
  }

  private fight(touch: Touch, key: string, base: number | undefined, name: string, previous: unknown): void {
    if (base === undefined) return;
    const start = this.start.get(key);
    if (!start || start.mrev <= base || revOf(start.frev, name) <= base) return;
    touch.fought ??= {};
    if (!hasOwnKey(touch.fought, name)) putOwn(touch.fought, name, previous === undefined ? null : previous);
  }

  /** Sets fields (a map field whole; an undefined value removes the field). */
  set(kind: string, id: string, values: Values, options?: { base?: number }): void {
    const k = this.kind(kind);
    const clean = wellFormedValue(values ?? {});
    const row = this.must(kind, id);
    const fields = Object.keys(clean);
    this.checkFields(kind, k, fields);
    // Setting no field changes nothing: the row keeps its revision, as where the entry lands.
    if (fields.length === 0) return;
    const key = rowKey(kind, id);
    const touch = this.begin(key, kind, id, row);
    const start = this.start.get(key);
    const inPlace = this.writesInPlace(key, row);
    const next = inPlace ? row.values : { ...row.values };
    const frev = inPlace ? (row.frev as Frev) : frevCopy(row.frev);
    for (const field of fields) {
      const value = clean[field];
      this.fight(touch, key, options?.base, field, ownOf(start?.values, field));
      if (value === undefined) {
        delete next[field];
        if (touch.set !== undefined) delete touch.set[field];
        touch.unset ??= [];
        if (!touch.unset.includes(field)) touch.unset.push(field);
      } else {
        putOwn(next, field, value);
        touch.set ??= {};
        putOwn(touch.set, field, value);
        if (touch.unset !== undefined) touch.unset = touch.unset.filter((f) => f !== field);
      }
      putOwn(frev, field, this.seq);
    }
    this.keep(key, row, next, frev);
  }

  /** Whether the change writes into the row itself; if so its index keys are taken out first, to be put back by `keep`. */
  private writesInPlace(key: string, row: Row): boolean {
    if (this.unshared?.has(key) !== true || row.frev === undefined) return false;
    this.rows.lift(key);
    return true;
  }

  /** Sets the changed row: the unshared row itself when its values and revisions were written in place, else a new row. */
  private keep(key: string, row: Row, values: JsonMap, frev: Frev): void {
    if (values === row.values && frev === row.frev) {
      row.mrev = this.seq;
      this.rows.set(key, row);
    } else {
      this.rows.set(key, { ...row, values, mrev: this.seq, frev });
      (this.unshared ??= new Set()).add(key);
    }
    this.changes++;
  }

  /**
   * Sets and clears keys of a map field. With `given`, the caller hands the patch over: built for
   * this call and kept by no one else, no key set to undefined, each cleared key once and none
   * both set and cleared. The transaction then keeps it as it is rather than a copy of its own.
   */
  patch(kind: string, id: string, field: string, patch: Patch, options?: { base?: number; given?: boolean }): void {
    const k = this.kind(kind);
    if (typeof field !== "string" || !(k.maps ?? []).includes(field)) throw new RequestError(400, "map_field", { kind, field });
    // Normalised first: a key set to undefined sets nothing, here as where the entry lands. A
    // given patch that needed no repair is normal already.
    const formed = wellFormedValue(patch ?? {});
    const clean = options?.given === true && formed === patch ? formed : ownPatch(formed);
    const row = this.must(kind, id);
    if (clean.set === undefined && clean.clear === undefined) return;
    const key = rowKey(kind, id);
    const touch = this.begin(key, kind, id, row);
    const startMap = asMap(this.start.get(key)?.values[field]);
    const old = asMap(row.values[field]);
    const inPlace = this.writesInPlace(key, row);
    const next = inPlace ? row.values : { ...row.values };
    // The map itself is always new: the old one may be the row as the mutation found it.
    const map = applyPatch(old, clean);
    if (map === undefined) delete next[field];
    else putOwn(next, field, map);
    const frev = inPlace ? (row.frev as Frev) : frevCopy(row.frev, true);
    const base = options?.base;
    const stamp = (name: string): void => {
      const revName = mapKeyName(field, name);
      if (base !== undefined) this.fight(touch, key, base, revName, startMap !== undefined && hasOwnKey(startMap, name) ? startMap[name] : undefined);
      putOwn(frev, revName, this.seq);
    };
    // The names in `patchKeys` order: set, then cleared.
    if (clean.set !== undefined) for (const name of Object.keys(clean.set)) stamp(name);
    for (const name of clean.clear ?? []) stamp(name);
    touch.patch ??= {};
    // `clean` is this call's own (a copy, or the patch handed over): the touch's first patch of a field keeps it as it is.
    putOwn(touch.patch, field, hasOwnKey(touch.patch, field) ? joinPatches(touch.patch[field] as Patch, clean) : clean);
    this.keep(key, row, next, frev);
  }

  /** Changes a text field: the words the device made, merged over what landed since its base. */
  editText(kind: string, id: string, field: string, change: TextEdit): void {
    const k = this.kind(kind);
    if (typeof field !== "string" || !(k.text ?? []).includes(field)) throw new RequestError(400, "text_field", { kind, field });
    const row = this.must(kind, id);
    const key = rowKey(kind, id);
    const tk = textKey(kind, id, field);
    const state = row.texts[field] ?? { rev: row.mrev, hash: EMPTY_HASH };
    const current = this.getText(kind, id, field);
    const needsBase = (): RequestError => new RequestError(409, "needs_base", { kind, id, field });

    const base = asMap(change?.base);
    if (base === undefined) throw new RequestError(400, "base_hash", { kind, id, field });
    let baseWords: string;
    let baseRev: number | undefined;
    let baseHash: string | undefined;
    let sent: string | undefined;
    let named: number | undefined;
    if (base.prev === true) {
      const mine = this.mine.get(tk) ?? this.overlay.mine.get(tk);
      const wrote = this.texts.has(tk) || this.overlay.texts.has(tk);
      if (mine !== undefined) {
        baseWords = mine;
        baseHash = this.mineHash.has(tk) ? this.mineHash.get(tk) : this.overlay.mineHash.get(tk);
      } else if (!wrote && this.overlay.landed.has(tk)) {
        named = this.overlay.landed.get(tk) as number;
        baseWords = "";
      } else {
        throw new RequestError(400, "prev", { kind, id, field });
      }
    } else if (typeof base.rev === "number" && !hasOwnKey(base, "text")) {
      named = base.rev;
      baseWords = "";
    } else if (hasOwnKey(base, "text")) {
      if (typeof base.text !== "string") throw new RequestError(400, "base_hash", { kind, id, field });
      sent = base.text;
      baseWords = wellFormedText(sent);
      if (typeof base.rev === "number") baseRev = base.rev;
      if (baseWords === current) baseHash = state.hash;
    } else {
      throw new RequestError(400, "base_hash", { kind, id, field });
    }
    if (named !== undefined) {
      baseRev = named;
      if (named === state.rev) {
        baseWords = current;
        baseHash = state.hash;
      } else if (Number.isInteger(named) && named < state.rev) {
        const past = this.overlay.source.textAt(kind, id, field, named);
        if (past === null) throw needsBase();
        baseWords = past;
      } else {
        throw needsBase();
      }
      if ((baseHash ?? hashText(baseWords)) !== base.hash) throw needsBase();
    }
    if ((baseHash ?? hashText(baseWords)) !== base.hash) throw new RequestError(400, "base_hash", { kind, id, field });

    let raw: string;
    let splices: readonly Splice[] | undefined;
    try {
      if (change.whole !== undefined) {
        if (typeof change.whole !== "string") throw new Error("whole");
        raw = change.whole;
      } else {
        if (!isSplices(change.edits)) throw new Error("edits");
        splices = sent !== undefined ? change.edits : editsOver(baseWords, change.edits);
        raw = applyEdits(sent ?? baseWords, splices);
      }
    } catch {
      throw new RequestError(400, "edits", { kind, id, field });
    }
    const mine = wellFormedText(raw);
    const repaired = mine !== raw || (sent !== undefined && baseWords !== sent);

    const forward = baseWords === current;
    let result = mine;
    if (!forward) {
      const answer = mergeText(baseWords, mine, current);
      const merged = wellFormedText(answer.content);
      let kept = answer.overlap;
      if (k.textMaxBytes !== undefined && utf8Over(merged, k.textMaxBytes)) kept = true;
      else result = merged;
      const record: Merged = { kind, id, field, against: state.rev, kept };
      if (baseRev !== undefined) record.base = baseRev;
      else record.baseHash = base.hash as string;
      this.merged.push(record);
    }
    this.checkText(k, result);

    const hash = result === current ? state.hash : hashText(result);
    const touch = this.begin(key, kind, id, row);
    const first = !this.firstState.has(tk);
    if (first) {
      this.before.set(tk, current);
      this.firstState.set(tk, { rev: row.texts[field] === undefined ? null : state.rev, hash: state.hash });
    }
    const from = this.firstState.get(tk) as { rev: number | null; hash: string };
    const edits: Splice[] =
      first && forward && !repaired && splices !== undefined && !cutsPair(splices)
        ? splices.map((s) => [s[0], s[1], s[2]] as Splice)
        : diffEdits(this.before.get(tk) as string, result);
    const text: TextChange = { revBefore: from.rev, hash, edits };
    if (from.rev !== null) text.hashBefore = from.hash;
    touch.text ??= {};
    putOwn(touch.text, field, text);
    this.weigh(tk, jsonBytes(edits));

    const texts = { ...row.texts };
    putOwn(texts, field, { rev: this.seq, hash });
    const next = this.stampInto({ ...row, texts }, touch, k);
    this.rows.set(key, next);
    // Unstamped, the new row shares its values with the one before, which may be shared.
    this.unshared?.delete(key);
    this.texts.set(tk, result);
    this.mine.set(tk, mine);
    this.mineHash.set(tk, result === mine ? hash : undefined);
    if (k.derive !== undefined && !this.derivedNow.has(key)) this.deferred.set(key, this.seq);
    else if (k.derive !== undefined) {
      // A row made in this mutation was derived at once; derive again from its new words.
      this.deferred.set(key, this.seq);
      this.derivedNow.delete(key);
    }
    this.changes++;
  }

  /** Removes a row; false when it was not there. */
  remove(kind: string, id: string): boolean {
    const k = this.kind(kind);
    if (!isRowId(id)) return false;
    const key = rowKey(kind, id);
    const row = this.current(key, kind, id);
    if (row === undefined) return false;
    if (!this.start.has(key)) this.start.set(key, row);
    const start = this.start.get(key) ?? null;
    for (const field of Object.keys(row.texts)) {
      const tk = textKey(kind, id, field);
      this.weigh(tk, 0);
    }
    if (this.made.has(key) || start === null) {
      this.touches.delete(key);
    } else {
      const derived = derivedKeys(k);
      const before: JsonMap = {};
      for (const field of Object.keys(start.values)) {
        if (start.values[field] !== undefined && !derived.includes(field)) putOwn(before, field, start.values[field]);
      }
      const touch: Touch = { kind, id, mrevBefore: start.mrev, removed: true, before: { set: before } };
      for (const field of Object.keys(start.texts)) {
        const tk = textKey(kind, id, field);
        const words = this.before.get(tk) ?? this.overlay.text(kind, id, field);
        const state = start.texts[field] as { rev: number; hash: string };
        touch.text ??= {};
        putOwn(touch.text, field, { revBefore: state.rev, hashBefore: state.hash, hash: EMPTY_HASH, edits: words === "" ? [] : [[0, words, ""]] });
        this.weigh(tk, jsonBytes(words));
      }
      // Map.set keeps an existing key's place: the touch stays where the row was first changed.
      this.touches.set(key, touch);
    }
    for (const field of k.text ?? []) {
      const tk = textKey(kind, id, field);
      this.texts.set(tk, "");
      this.mine.delete(tk);
      this.mineHash.delete(tk);
    }
    this.rows.set(key, null);
    this.unshared?.delete(key);
    this.removed.add(key);
    this.deferred.delete(key);
    this.derivedNow.delete(key);
    this.changes++;
    return true;
  }

  /** The entry lands before what follows, a page of its own. */
  alone(): void {
    this.isAlone = true;
  }

  annotate(values: JsonMap): void {
    this.annotations ??= {};
    const clean = wellFormedValue(values);
    for (const key of Object.keys(clean)) putOwn(this.annotations, key, clean[key]);
  }

  /** A bulk mutation leaves these rows; the rest lands. */
  refuseRows(reason: string, rows: readonly { kind: string; id: string }[]): void {
    let list = this.partial.get(reason);
    if (list === undefined) this.partial.set(reason, (list = []));
    for (const row of rows) list.push({ kind: row.kind, id: row.id });
  }

  refuse(reason: string): never {
    throw new Refusal(reason);
  }

  // ---- called by the run after the mutator -------------------------------------------------

  /** Folds the revisions of every row whose values the mutation touched. */
  foldRevs(): void {
    // The mutator is done: rows leave the transaction from here on.
    this.unshared = undefined;
    for (const [key, touch] of this.touches) {
      if (touch.removed === true || !valuesTouched(touch)) continue;
      const row = this.rows.get(key);
      if (!row || row.frev === undefined) continue;
      const derived = derivedKeys(this.kind(row.kind));
      const folded = foldRevs(row.values, row.frev, (name) => derived.includes(name));
      if (folded !== row.frev) this.rows.set(key, { ...row, frev: folded });
    }
  }

  /** Refuses a row grown past its kind's cap; a row kept or shrunk past the cap lands. */
  capValues(): void {
    for (const [key, row] of this.rows.entries()) {
      if (!row) continue;
      const cap = valuesCapOf(kindOf(this.overlay.kinds, row.kind));
      if (valuesClearlyFit(row, cap)) continue;
      const bytes = valuesBytes(row);
      if (bytes <= cap) continue;
      const start = this.start.get(key);
      if (!start || bytes > valuesBytes(start)) throw new Refusal("too_large");
    }
  }

  /** The touches in the order rows were first changed, derived fields left out, with what they replaced. */
  touched(): Touch[] {
    const out: Touch[] = [];
    for (const [key, touch] of this.touches) {
      const derived = derivedKeys(this.kind(touch.kind));
      const t: Touch = { ...touch };
      if (t.set !== undefined) {
        const set: JsonMap = {};
        for (const field of Object.keys(t.set)) if (!derived.includes(field)) putOwn(set, field, t.set[field]);
        if (Object.keys(set).length > 0) t.set = set;
        else delete t.set;
      }
      if (t.unset !== undefined) {
        const unset = t.unset.filter((f) => !derived.includes(f));
        if (unset.length > 0) t.unset = unset;
        else delete t.unset;
      }
      const start = this.start.get(key);
      if (start && t.created !== true && t.removed !== true) {
        const before: Before = {};
        const recall = (field: string): void => {
          const value = hasOwnKey(start.values, field) ? start.values[field] : undefined;
          if (value === undefined) (before.clear ??= []).push(field);
          else putOwn((before.set ??= {}), field, value);
        };
        for (const field of Object.keys(t.set ?? {})) recall(field);
        for (const field of t.unset ?? []) recall(field);
        if (t.patch !== undefined) {
          for (const field of Object.keys(t.patch)) {
            if (hasOwnKey(t.set ?? {}, field) || (t.unset ?? []).includes(field)) continue;
            const map = asMap(start.values[field]);
            if (map === undefined || Object.keys(map).length === 0) {
              recall(field);
              continue;
            }
            const keys: Before = {};
            const patch = t.patch[field] as Patch;
            const recallKey = (name: string): void => {
              if (hasOwnKey(map, name) && map[name] !== undefined) putOwn((keys.set ??= {}), name, map[name]);
              else (keys.clear ??= []).push(name);
            };
            // The names in `patchKeys` order: set, then cleared.
            if (patch.set !== undefined) for (const name of Object.keys(patch.set)) recallKey(name);
            for (const name of patch.clear ?? []) recallKey(name);
            t.mapsBefore ??= {};
            putOwn(t.mapsBefore, field, keys);
          }
        }
        if (before.set !== undefined || before.clear !== undefined) t.before = before;
      }
      out.push(t);
    }
    return out;
  }

  /** The revision of the row as the mutation found it (0 for a row it made). */
  revBefore(kind: string, id: string): number {
    const start = this.start.get(rowKey(kind, id));
    if (start === undefined) {
      const row = this.overlay.row(kind, id);
      return row ? lastSeq(row) : 0;
    }
    return start ? lastSeq(start) : 0;
  }

  /** Hands the transaction's changes to the request's overlay. */
  commit(): void {
    const overlay = this.overlay;
    for (const [key, row] of this.rows.entries()) {
      overlay.rows.set(key, row);
      if (row === null) overlay.stale.delete(key);
    }
    for (const [tk, words] of this.texts) overlay.texts.set(tk, words);
    for (const [tk, mine] of this.mine) {
      overlay.mine.set(tk, mine);
      const hash = this.mineHash.get(tk);
      if (hash === undefined) overlay.mineHash.delete(tk);
      else overlay.mineHash.set(tk, hash);
    }
    for (const key of this.removed) {
      for (const tk of [...overlay.mine.keys()]) {
        if (tk.startsWith(key + "\0") && !this.mine.has(tk)) {
          overlay.mine.delete(tk);
          overlay.mineHash.delete(tk);
        }
      }
    }
    for (const key of this.derivedNow) overlay.stale.delete(key);
    for (const [key, seq] of this.deferred) overlay.stale.set(key, seq);
  }
}
