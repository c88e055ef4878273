// A request's mutations turned into log entries. The device runs it at the press to show a
// change at once, and the door runs it again to land it; both must give the same entries for
// the same inputs, so everything a landing depends on is decided here: the app's check, the
// change's base, the mutator, the caps, atomic groups that land all or none, and how a refused
// change refuses what follows of the rows it set out to make.
//
// Single-threaded; one run at a time over a given overlay.

import { ARGS_DEPTH_MAX, deeperThan } from "./jsonDepth";
import { wellFormedValue } from "./edits";
import { heldBytes } from "./held";
import { jsonBytes } from "./jsonBytes";
import {
  ATOMIC_MAX_BYTES,
  ATOMIC_REFUSED,
  lastSeq,
  Refusal,
  RequestError,
  rowKey,
  stampsOf,
  type Entry,
  type JsonMap,
  type Kinds,
  type Mutation,
  type Row,
  type RunLimits,
  type Touch,
} from "./model";
import { hasOwnKey, ownOf, putOwn } from "./own";
import { Overlay, type RowSource } from "./overlay";
import { TEXT_MUTATION, textMutator } from "./text";
import { Tx } from "./tx";

export interface Actor {
  uid: string;
  role: string;
  /** A reader's grants: folder id -> level, "" standing for the shelf's root. The owner needs none. */
  grants?: Readonly<Record<string, string>>;
}

export type ResolvedBase = { lost: true } | { rev: number } | { rev: number; row: Row };

export interface MutatorContext {
  mutation: Mutation;
  actor: Actor;
  base?: ResolvedBase;
  atPress: boolean;
}

export type Mutator = (tx: Tx, args: JsonMap, context: MutatorContext) => void | Promise<void>;

/** A reader of rows as the run sees them. */
export interface Reader {
  get(kind: string, id: string): Row | undefined;
}

/** Re-aims a guard's revision of a row; `acrossMerges` for a guard that reads across merges. */
export type Reaim = (kind: string, id: string, rev: number, acrossMerges?: boolean) => number;

export interface App {
  kinds: Kinds;
  mutators: Readonly<Record<string, Mutator>>;
  check?(mutation: Mutation, actor: Actor, reader: Reader): string | null | undefined | Promise<string | null | undefined>;
  ahead?(reader: Reader & { find(kind: string, index: string, key: string): Row[] }, mutations: readonly Mutation[]): void | Promise<void>;
  guardRevs?(mutation: Mutation, reaim: Reaim): JsonMap;
  baseRow?(mutation: Mutation): { kind: string; id: string } | undefined;
  unmade?(mutation: Mutation, reason: string): readonly { kind: string; id: string }[];
  /** The arguments of a save that joins its sitting's change: the older change's and the newer save's made one. */
  joinArgs?(older: JsonMap, newer: JsonMap): JsonMap;
  fought?(entry: Entry, touch: Touch): boolean;
  /** The arguments of a pending change joined with a newer one of the same row; absent: the newer ones win. */
  joinArgs?(older: JsonMap, newer: JsonMap): JsonMap;
}

/** What this request's own earlier changes did to a row's revision. */
export interface Move {
  from: number;
  to: number;
  past?: number;
}

export interface RunRequest {
  device: string;
  mutations: readonly Mutation[];
  limits?: RunLimits;
  landedTexts?: ReadonlyMap<string, number>;
  moves?: ReadonlyMap<string, Move>;
  unmade?: readonly { kind: string; id: string; reason: string }[];
}

export interface RunAnswer {
  entries: Entry[];
  overlay: Overlay;
}

interface RunState {
  app: App;
  overlay: Overlay;
  request: RunRequest;
  actor: Actor;
  time: number;
  facts: unknown;
  atPress: boolean;
  refused: Map<string, string>;
  moves: Map<string, Move>;
}

interface Ran {
  entry: Entry;
  /** The landed transaction; none when refused. */
  tx?: Tx;
  /** Rows the mutation set out to make. */
  making: Set<string>;
}

/** Runs a request's mutations over the row source; throws a `RequestError` that answers the whole request. */
export async function runMutations(
  app: App,
  source: RowSource,
  request: RunRequest,
  actor: Actor,
  start: number,
  time: number,
  facts: unknown,
  atPress: boolean,
): Promise<RunAnswer> {
  for (const mutation of request.mutations) {
    if (deeperThan(mutation.args, ARGS_DEPTH_MAX)) throw new RequestError(400, "shape", { mutation: mutation.id });
  }
  const overlay = new Overlay(source, app.kinds, request.landedTexts);
  const state: RunState = { app, overlay, request, actor, time, facts, atPress, refused: new Map(), moves: new Map(request.moves ?? []) };
  if (app.ahead !== undefined && request.mutations.length > 1) {
    const tx = new Tx({ overlay, seq: start, when: { at: time, uid: actor.uid }, facts });
    try {
      await app.ahead({ get: (kind, id) => tx.get(kind, id), find: (kind, index, key) => tx.find(kind, index, key) }, request.mutations);
    } catch {
      // A prefetch only warms the source; the run reads what it needs itself.
    }
  }
  for (const u of request.unmade ?? []) {
    const key = rowKey(u.kind, u.id);
    if (overlay.row(u.kind, u.id) === undefined && !state.refused.has(key)) state.refused.set(key, u.reason);
  }

  const entries: Entry[] = [];
  let seq = start;
  let weighed = 0;
  const mutations = request.mutations;
  for (let i = 0; i < mutations.length; ) {
    const first = mutations[i] as Mutation;
    let unit: Entry[];
    if (first.atomic === undefined) {
      seq++;
      const ran = await runOne(state, first, seq);
      if (ran.tx === undefined) markRefused(state, ran.making, ran.entry.refused as string);
      else {
        ran.tx.commit();
        learnMoves(state, ran.entry, ran.tx);
      }
      unit = [ran.entry];
      i++;
    } else {
      let n = 1;
      while (i + n < mutations.length && mutations[i + n]?.atomic?.id === first.atomic.id) n++;
      unit = await runGroup(state, mutations.slice(i, i + n), seq);
      seq += n;
      i += n;
    }
    for (const entry of unit) entries.push(entry);
    const limits = request.limits;
    if (limits !== undefined) {
      for (const entry of unit) weighed += jsonBytes(entry);
      if (weighed > limits.request && entries.length > unit.length) throw new RequestError(413, "too_large", { entries: true, limit: limits.request });
    }
  }
  overlay.settle();
  return { entries, overlay };
}

function markRefused(state: RunState, rows: Iterable<string>, reason: string): void {
  for (const key of rows) if (!state.refused.has(key)) state.refused.set(key, reason);
}

function refusedEntry(state: RunState, mutation: Mutation, seq: number, reason: string): Entry {
  const entry = baseEntry(state, mutation, seq);
  entry.refused = reason;
  return entry;
}

function baseEntry(state: RunState, mutation: Mutation, seq: number): Entry {
  const entry: Entry = {
    seq,
    at: state.time,
    device: state.request.device,
    uid: state.actor.uid,
    mutation: { id: mutation.id, name: mutation.name },
    touched: [],
  };
  const stamps = stampsOf(mutation);
  if (stamps !== undefined) entry.stamps = stamps;
  if (mutation.atomic !== undefined) entry.atomic = mutation.atomic;
  return entry;
}

async function runGroup(state: RunState, members: readonly Mutation[], seq: number): Promise<Entry[]> {
  const restore = state.overlay.save();
  const moves = new Map(state.moves);
  const ran: Ran[] = [];
  let failed: string | undefined;
  for (let j = 0; j < members.length; j++) {
    const r = await runOne(state, members[j] as Mutation, seq + 1 + j);
    ran.push(r);
    if (r.tx === undefined) {
      failed = r.entry.refused;
      break;
    }
    r.tx.commit();
    learnMoves(state, r.entry, r.tx);
  }
  let tooLarge = false;
  if (failed === undefined) {
    let held = 0;
    for (const r of ran) held += heldBytes(r.entry);
    tooLarge = held > ATOMIC_MAX_BYTES;
    if (!tooLarge) return ran.map((r) => r.entry);
  }
  restore();
  state.moves = moves;
  const out: Entry[] = [];
  for (let j = 0; j < members.length; j++) {
    const mutation = members[j] as Mutation;
    const r = ran[j];
    const own = r !== undefined && r.tx === undefined ? (r.entry.refused as string) : undefined;
    const reason = tooLarge ? "too_large" : (own ?? ATOMIC_REFUSED);
    const making = r?.making ?? (await dryRun(state, mutation, seq + 1 + j));
    markRefused(state, making, reason);
    out.push(refusedEntry(state, mutation, seq + 1 + j, reason));
  }
  return out;
}

/** The rows a mutation sets out to make, learned by running it over a fresh transaction and keeping nothing. */
async function dryRun(state: RunState, mutation: Mutation, seq: number): Promise<Set<string>> {
  const tx = newTx(state, seq);
  try {
    const mutator = mutatorOf(state.app, mutation.name);
    if (mutator !== undefined) await mutator(tx, argsOf(mutation), contextOf(state, mutation, undefined));
  } catch {
    // What it set out to make before it failed is what counts.
  }
  return tx.making;
}

function newTx(state: RunState, seq: number): Tx {
  const options = { overlay: state.overlay, seq, refused: state.refused, facts: state.facts, when: { at: state.time, uid: state.actor.uid } };
  const entry = state.request.limits?.entry;
  return new Tx(entry === undefined ? options : { ...options, entryLimit: entry });
}

function mutatorOf(app: App, name: string): ((tx: Tx, args: JsonMap, context: MutatorContext) => void | Promise<void>) | undefined {
  if (typeof name !== "string") return undefined;
  const own = ownOf(app.mutators, name);
  if (own !== undefined) return own;
  return name === TEXT_MUTATION ? textMutator : undefined;
}

function argsOf(mutation: Mutation): JsonMap {
  const args = typeof mutation.args === "object" && mutation.args !== null ? mutation.args : {};
  if (mutation.name !== TEXT_MUTATION || !hasOwnKey(args, "change")) return wellFormedValue(args);
  // A text change's splices are read as sent: the transaction repairs what it must itself.
  const rest: JsonMap = {};
  for (const key of Object.keys(args)) if (key !== "change") putOwn(rest, key, args[key]);
  const clean = wellFormedValue(rest);
  const out: JsonMap = {};
  for (const key of Object.keys(clean)) putOwn(out, key, clean[key]);
  putOwn(out, "change", args.change);
  return out;
}

function contextOf(state: RunState, mutation: Mutation, base: ResolvedBase | undefined): MutatorContext {
  const context: MutatorContext = { mutation, actor: state.actor, atPress: state.atPress };
  if (base !== undefined) context.base = base;
  return context;
}

const isSeq = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;

function resolveBase(state: RunState, mutation: Mutation, tx: Tx): ResolvedBase | undefined {
  const base = mutation.base as Record<string, unknown> | undefined;
  if (base === undefined) return undefined;
  const bad = (): RequestError => new RequestError(400, "base", { mutation: mutation.id });
  if (typeof base !== "object" || base === null) throw bad();
  if (base.lost === true) return { lost: true };
  if (hasOwnKey(base, "rev") && !hasOwnKey(base, "row")) {
    if (!isSeq(base.rev)) throw bad();
    return { rev: base.rev };
  }
  if (hasOwnKey(base, "row")) {
    const row = base.row as Row | null;
    if (typeof row !== "object" || row === null || typeof row.mrev !== "number" || typeof row.values !== "object" || row.values === null || typeof row.texts !== "object" || row.texts === null) {
      throw bad();
    }
    return { rev: lastSeq(row), row };
  }
  if (base.prev === true) {
    const named = state.app.baseRow?.(mutation);
    if (named === undefined || !isSeq(base.from)) throw bad();
    const row = tx.get(named.kind, named.id);
    if (row === undefined) return undefined;
    const move = state.moves.get(rowKey(named.kind, named.id));
    const now = lastSeq(row);
    if (move !== undefined && move.from === base.from && move.to === now) return { rev: move.to };
    throw new RequestError(409, "needs_base", { mutation: mutation.id, rowKind: named.kind, id: named.id });
  }
  throw bad();
}

async function runOne(state: RunState, mutation: Mutation, seq: number): Promise<Ran> {
  const { app } = state;
  const mutator = mutatorOf(app, mutation.name);
  if (mutator === undefined) throw new RequestError(400, "mutation", { name: mutation.name, mutation: mutation.id });
  let args = argsOf(mutation);
  if (app.guardRevs !== undefined && state.moves.size > 0) args = app.guardRevs({ ...mutation, args }, reaimer(state));
  const entry = baseEntry(state, mutation, seq);
  const tx = newTx(state, seq);
  try {
    if (app.check !== undefined) {
      const word = await app.check(mutation, state.actor, { get: (kind, id) => tx.get(kind, id) });
      if (typeof word === "string" && word !== "") throw new Refusal(word);
    }
    const base = resolveBase(state, mutation, tx);
    await mutator(tx, args, contextOf(state, mutation, base));
    tx.foldRevs();
    tx.capValues();
    fill(entry, tx);
    const limit = state.request.limits?.entry;
    if (limit !== undefined && jsonBytes(entry) > limit) throw new Refusal("too_large");
    return { entry, tx, making: tx.making };
  } catch (e) {
    if (e instanceof RequestError) {
      if (hasOwnKey(e.detail, "mutation")) throw e;
      throw new RequestError(e.status, e.code, { ...e.detail, mutation: mutation.id });
    }
    if (!(e instanceof Refusal)) throw e;
    let making: Set<string> = tx.making;
    if (making.size === 0 && tx.touches.size === 0) making = await dryRun(state, mutation, seq);
    making = new Set(making);
    for (const row of app.unmade?.(mutation, e.reason) ?? []) {
      if (state.overlay.row(row.kind, row.id) === undefined) making.add(rowKey(row.kind, row.id));
    }
    return { entry: refusedEntry(state, mutation, seq, e.reason), making };
  }
}

function fill(entry: Entry, tx: Tx): void {
  entry.touched = tx.touched();
  if (tx.merged.length > 0) entry.merged = tx.merged.slice();
  if (tx.partial.size > 0) {
    const partial: Record<string, { kind: string; id: string }[]> = {};
    for (const [reason, rows] of tx.partial) putOwn(partial, reason, rows);
    entry.partial = partial;
  }
  if (tx.isAlone) entry.alone = true;
  if (tx.annotations !== undefined) entry.annotations = tx.annotations;
}

function reaimer(state: RunState): Reaim {
  return (kind, id, rev, acrossMerges) => {
    const move = state.moves.get(rowKey(kind, id));
    if (move === undefined) return rev;
    if (rev === move.from) return move.to;
    if (acrossMerges === true && move.past !== undefined && rev === move.past) return move.to;
    return rev;
  };
}

function learnMoves(state: RunState, entry: Entry, tx: Tx): void {
  const merged = new Set<string>();
  for (const m of entry.merged ?? []) merged.add(rowKey(m.kind, m.id));
  for (const touch of entry.touched) {
    if (touch.fought !== undefined || state.app.fought?.(entry, touch) === true) merged.add(rowKey(touch.kind, touch.id));
  }
  for (const touch of entry.touched) {
    const key = rowKey(touch.kind, touch.id);
    if (touch.removed === true) {
      state.moves.delete(key);
      continue;
    }
    const before = touch.created === true ? 0 : tx.revBefore(touch.kind, touch.id);
    const old = state.moves.get(key);
    const chained = old !== undefined && old.to === before;
    const chainStart = chained ? (old.past ?? old.from) : before;
    const move: Move = { from: chained ? old.from : before, to: entry.seq };
    if (merged.has(key)) move.from = entry.seq;
    if (chainStart !== move.from) move.past = chainStart;
    state.moves.set(key, move);
  }
}
