// The records every part of the engine shares: rows and their keys, the app's description of
// its kinds, mutations as devices send them, entries as the log holds them, the engine's limits,
// and the two ways a run fails: a refusal (the change lands as an entry that changes nothing)
// and a request error (the whole request is answered with a status and a code).
//
// Pure; callable from any thread of the engine's home. The remembered derivations are per kind
// object and only ever read back as copies.

import { jsonBytes } from "./jsonBytes";
import { copyOwn, ownOf, putOwn } from "./own";
import type { Splice } from "./edits";
import type { Frev } from "./frev";
import type { JsonMap, Patch } from "./fieldPatch";
import { utf8Bytes } from "../utf8";

export type { JsonMap, Patch } from "./fieldPatch";

export const ROW_ID_MAX_BYTES = 256;
export const ROW_VALUES_MAX_BYTES = 384_000;
export const ATOMIC_MAX_MUTATIONS = 90;
export const ATOMIC_MAX_BYTES = 300_000;
export const ENTRY_MAX_BYTES = 64_000_000;
export const REQUEST_ENTRIES_MAX_BYTES = 2 * ENTRY_MAX_BYTES;
export const COMMIT_WORK_MAX_BYTES = 64_000_000;
export const MAX_MUTATIONS = 200;
export const ROWS_WHOLE_MAX = 100;
export const ROWS_WHOLE_AT_ONCE = 4;
/** Words at least this many code units long have their derived values remembered. */
export const DERIVE_REMEMBER_FROM = 16_384;
export const DERIVED_REMEMBERED_MAX = 8;

/** The reason given to the other members of an atomic group when one member is refused. */
export const ATOMIC_REFUSED = "atomic";
/** A save whose expected words are no longer what the device shows. */
export const TEXT_MOVED = "text_moved";

/** The limits the door runs a request under. */
export interface RunLimits {
  entry: number;
  request: number;
}
export const DOOR_LIMITS: RunLimits = { entry: ENTRY_MAX_BYTES, request: REQUEST_ENTRIES_MAX_BYTES };

export interface TextState {
  rev: number;
  hash: string;
}

export interface Row {
  kind: string;
  id: string;
  values: JsonMap;
  mrev: number;
  texts: Record<string, TextState>;
  frev?: Frev;
}

export type Values = JsonMap;
export type Texts = Record<string, string>;

/** What a kind's stamp is given. */
export interface When {
  at: number;
  uid: string;
}

export interface Kind {
  text?: readonly string[];
  maps?: readonly string[];
  indexes?: Readonly<Record<string, (values: Values) => string | null | undefined>>;
  derive?: (texts: Readonly<Texts>) => Values;
  stamp?: (when: When) => Values;
  small?: boolean;
  textMaxBytes?: number;
  valuesMaxBytes?: number;
}
export type Kinds = Readonly<Record<string, Kind>>;

export interface AtomicMark {
  id: string;
  index: number;
  of: number;
}

export type MutationBase = { rev: number } | { row: Row } | { prev: true; from: number } | { lost: true };

export interface Stamps {
  sessionStart?: number;
  made?: number;
  sealed?: true;
  group?: unknown;
  cause?: unknown;
}

export interface Mutation {
  id: string;
  name: string;
  args: JsonMap;
  base?: MutationBase | Record<string, unknown>;
  atomic?: AtomicMark;
  sessionStart?: number;
  made?: number;
  sealed?: boolean;
  group?: unknown;
  cause?: unknown;
}

/** Stands in a lean answer for what the request itself sent. */
export const SENT = "=";

export interface TextChange {
  revBefore: number | null;
  hashBefore?: string;
  hash: string;
  edits: Splice[] | typeof SENT;
  parts?: unknown;
}

export interface Before {
  set?: JsonMap;
  clear?: string[];
}

export interface Touch {
  kind: string;
  id: string;
  mrevBefore: number | null;
  created?: true;
  removed?: true;
  set?: JsonMap;
  unset?: string[];
  patch?: Record<string, Patch>;
  text?: Record<string, TextChange>;
  before?: Before;
  mapsBefore?: Record<string, Before>;
  fought?: Record<string, unknown>;
}

export interface Merged {
  kind: string;
  id: string;
  field: string;
  base?: number;
  baseHash?: string;
  against: number;
  kept: boolean;
}

export interface Entry {
  seq: number;
  at: number;
  device: string;
  uid: string;
  mutation: { id: string; name: string };
  touched: Touch[];
  stamps?: Stamps;
  atomic?: AtomicMark;
  refused?: string;
  merged?: Merged[];
  partial?: Record<string, { kind: string; id: string }[]>;
  alone?: true;
  annotations?: JsonMap;
}

/** A change the run refuses: it lands as an entry that changes nothing and names the reason. */
export class Refusal extends Error {
  readonly reason: string;
  constructor(reason: string) {
    super(reason);
    this.name = "Refusal";
    this.reason = reason;
  }
}

/** A failure that answers the whole request with a status and a code. */
export class RequestError extends Error {
  readonly status: number;
  readonly code: string;
  readonly detail: Record<string, unknown>;
  constructor(status: number, code: string, detail: Record<string, unknown> = {}) {
    super(`${status} ${code}`);
    this.name = "RequestError";
    this.status = status;
    this.code = code;
    this.detail = detail;
  }
}

export function rowKey(kind: string, id: string): string {
  return kind + "\0" + id;
}

export function textKey(kind: string, id: string, field: string): string {
  return kind + "\0" + id + "\0" + field;
}

/** The kind and id of a row key: the text before the first NUL is the kind. */
export function splitRowKey(key: string): [kind: string, id: string] {
  const nul = key.indexOf("\0");
  return nul < 0 ? [key, ""] : [key.slice(0, nul), key.slice(nul + 1)];
}

// Row and text keys join kind, id and field with NUL, and stores drop a row's words by the
// "kind\0id\0" prefix: an id holding NUL ("x\0body") would share another row's prefix. Other
// control characters are refused with it, as a note's file name refuses them.
// eslint-disable-next-line no-control-regex -- control characters are what is refused
const ID_CONTROL = /[\u0000-\u001f\u007f]/;

/** Whether a value can name a row: a string of at most ROW_ID_MAX_BYTES UTF-8 bytes, without control characters. */
export function isRowId(id: unknown): id is string {
  return typeof id === "string" && (id.length <= ROW_ID_MAX_BYTES / 3 || utf8Bytes(id) <= ROW_ID_MAX_BYTES) && !ID_CONTROL.test(id);
}

/** A row's revision: the largest of its mrev and its texts' revs. */
export function lastSeq(row: Row): number {
  let seq = row.mrev;
  for (const field of Object.keys(row.texts)) {
    const rev = (row.texts[field] as TextState).rev;
    if (rev > seq) seq = rev;
  }
  return seq;
}

/** The stamps of a mutation that are present; nothing when none is. */
export function stampsOf(mutation: Mutation): Stamps | undefined {
  const out: Stamps = {};
  if (typeof mutation.sessionStart === "number") out.sessionStart = mutation.sessionStart;
  if (typeof mutation.made === "number") out.made = mutation.made;
  if (mutation.sealed === true) out.sealed = true;
  if (mutation.group !== undefined && mutation.group !== null) out.group = mutation.group;
  if (mutation.cause !== undefined && mutation.cause !== null) out.cause = mutation.cause;
  return Object.keys(out).length > 0 ? out : undefined;
}

/** Whether a touch changed values: it made the row, set or unset a field, or patched a map. */
export function valuesTouched(touch: Touch): boolean {
  if (touch.created === true) return true;
  if (touch.set !== undefined && Object.keys(touch.set).length > 0) return true;
  if (touch.unset !== undefined && touch.unset.length > 0) return true;
  return touch.patch !== undefined && Object.keys(touch.patch).length > 0;
}

const derivedKeysOf = new WeakMap<Kind, readonly string[]>();

/** The fields a kind derives from its texts, worked out once by deriving from empty texts. */
export function derivedKeys(kind: Kind): readonly string[] {
  if (kind.derive === undefined) return [];
  let keys = derivedKeysOf.get(kind);
  if (keys === undefined) {
    const empty: Texts = {};
    for (const field of kind.text ?? []) putOwn(empty, field, "");
    keys = Object.freeze(Object.keys(kind.derive(empty)));
    derivedKeysOf.set(kind, keys);
  }
  return keys;
}

const rememberedOf = new WeakMap<Kind, { words: string; values: Values }[]>();

/** The kind's derived values of those texts: a fresh copy on every call. */
export function deriveOf(kind: Kind, texts: Readonly<Texts>): Values {
  const derive = kind.derive;
  if (derive === undefined) return {};
  const fields = kind.text ?? [];
  const only = fields.length === 1 ? (texts[fields[0] as string] ?? "") : undefined;
  if (only === undefined || only.length < DERIVE_REMEMBER_FROM) return copyOwn(derive(texts));
  let list = rememberedOf.get(kind);
  if (list === undefined) rememberedOf.set(kind, (list = []));
  const at = list.findIndex((r) => r.words === only);
  if (at >= 0) {
    const hit = list[at] as { words: string; values: Values };
    if (at > 0) {
      list.splice(at, 1);
      list.unshift(hit);
    }
    return structuredCopy(hit.values);
  }
  const values = copyOwn(derive(texts));
  list.unshift({ words: only, values: structuredCopy(values) });
  if (list.length > DERIVED_REMEMBERED_MAX) list.length = DERIVED_REMEMBERED_MAX;
  return values;
}

/** A deep copy of a JSON-like value, members defined (never assigned). */
export function structuredCopy<T>(value: T): T {
  if (typeof value !== "object" || value === null) return value;
  if (Array.isArray(value)) return value.map((v: unknown) => structuredCopy(v)) as T;
  const proto: unknown = Object.getPrototypeOf(value);
  if (proto !== Object.prototype && proto !== null) return value;
  const out: Record<string, unknown> = {};
  const source = value as Record<string, unknown>;
  for (const key of Object.keys(source)) putOwn(out, key, structuredCopy(source[key]));
  return out as T;
}

/** The cap on a row's values of this kind. */
export function valuesCapOf(kind: Kind | undefined): number {
  const own = kind?.valuesMaxBytes;
  return own !== undefined && own < ROW_VALUES_MAX_BYTES ? own : ROW_VALUES_MAX_BYTES;
}

function weight(value: unknown): number {
  if (value === null || typeof value === "boolean") return 1;
  if (typeof value === "number") return Math.ceil(String(value).length / 2) + 1;
  if (typeof value === "string") return utf8Bytes(value);
  if (Array.isArray(value)) {
    let w = 3;
    for (const item of value as unknown[]) w += 1 + (item === undefined ? 1 : weight(item));
    return w;
  }
  if (typeof value === "object") {
    let w = 3;
    const map = value as Record<string, unknown>;
    for (const key of Object.keys(map)) {
      const item = map[key];
      if (item === undefined) continue;
      w += 1 + utf8Bytes(key) + weight(item);
    }
    return w;
  }
  return 0;
}

/** A row's weight against its cap: the larger of its JSON size and its storage weight. */
export function valuesBytes(row: Pick<Row, "values" | "frev">): number {
  const frev = row.frev ?? {};
  const json = jsonBytes(row.values) + jsonBytes(frev);
  const stored = weight(row.values) + weight(frev);
  return json > stored ? json : stored;
}

/**
 * At least the length of the revisions' JSON. Many revisions are a dictionary (see `frevCopy`),
 * which JSON.stringify writes slowly: those are bounded from their names alone (a UTF-16 unit
 * writes at most 6 characters of JSON, a number at most 25, and each name adds its quotes,
 * colon and comma); a few are written.
 */
function frevJsonBound(frev: Readonly<Frev> | undefined): number {
  if (frev === undefined) return 2;
  const names = Object.keys(frev);
  if (names.length <= 12) return JSON.stringify(frev).length;
  let bound = 2;
  for (const name of names) bound += 6 * name.length + 29;
  return bound;
}

/** Whether the row fits the cap so clearly that the exact weighing can be skipped. */
export function valuesClearlyFit(row: Pick<Row, "values" | "frev">, cap: number): boolean {
  return 4.5 * (JSON.stringify(row.values).length + frevJsonBound(row.frev)) + 8 <= cap;
}

/** Ids for a whole-row read: each URI-encoded, joined by ",". */
export function idsParam(ids: readonly string[]): string {
  return ids.map((id) => encodeURIComponent(id)).join(",");
}

/** The kind's own description; nothing for a name the app does not have as its own member. */
export function kindOf(kinds: Kinds, kind: string): Kind | undefined {
  return ownOf(kinds, kind);
}
