// The door: lands a device's numbered request as entries of the shelf's log, exactly once and
// in order, claiming pages against the log's tip. A request sent again answers from what
// landed; a request cut short by a lost claim goes on from where it stood, its earlier pages
// read back so the rest runs as it would have in one pass.
//
// The store decides what a claim means (a compare-and-set on the tip); everything else here is
// deterministic for a given head, turn and clock. One commit at a time per device is not
// needed: a racing writer only loses claims.

import { hashText } from "../hash";
import { jsonBytes } from "./jsonBytes";
import {
  ATOMIC_MAX_MUTATIONS,
  MAX_MUTATIONS,
  RequestError,
  lastSeq,
  rowKey,
  splitRowKey,
  textKey,
  type Entry,
  type Mutation,
  type RunLimits,
  type Touch,
} from "./model";
import type { RowSource } from "./overlay";
import { copyOwn } from "./own";
import { runMutations, type Actor, type App, type Move, type RunRequest } from "./run";

export const PAGE_BYTES = 96_000;
export const CLAIM_TRIES = 6;
export const BUSY_RETRY_MS = 500;

export type Page = [first: number, last: number];

/** What the door keeps per device. */
export interface Turn {
  device: string;
  n: number;
  /** The request's digest. */
  d: string;
  /** Pages landed, in order. */
  s: Page[];
  /** Mutations landed. */
  c: number;
  /** The person's tag. */
  u: string;
  /** [mutation index, refusal word] per refused mutation. */
  r?: [number, string][];
}

export interface DoorHead {
  seq: number;
  at: number;
  rows: RowSource;
  deleted?: boolean;
}

type Maybe<T> = T | Promise<T>;

export interface DoorStore {
  entryLimits?: RunLimits;
  head(): Maybe<DoorHead>;
  turn(head: DoorHead, device: string): Maybe<Turn | undefined>;
  /** The entries of those seq ranges still held, in seq order. */
  entries(pages: readonly Page[]): Maybe<Entry[]>;
  /** Stores the page and the turn right after `tip`; false when another writer moved the tip first. */
  claim(tip: number, page: readonly Entry[], turn: Turn): Maybe<boolean>;
}

export interface CommitRequest {
  device: string;
  n: number;
  mutations: Mutation[];
  ups?: Record<string, number>;
}

export interface Gone {
  id: string;
  seq: number;
  refused?: string;
  landed?: true;
}

export interface CommitAnswer {
  n: number;
  entries: Entry[];
  gone?: Gone[];
  lean?: 1;
  w?: number;
}

/** The person's tag kept on a turn: 6 characters of the wire hash of the uid. */
export function uidTag(uid: string): string {
  return hashText(uid).slice(0, 6);
}

export async function commit(
  store: DoorStore,
  app: App,
  request: CommitRequest,
  actor: Actor,
  digest: string,
  clock: () => number,
  facts: unknown,
): Promise<CommitAnswer> {
  const mutations = request.mutations;
  if (!Array.isArray(mutations) || mutations.length === 0 || mutations.length > MAX_MUTATIONS) throw new RequestError(400, "shape");
  if (typeof request.device !== "string" || request.device === "" || !Number.isInteger(request.n) || request.n < 1) throw new RequestError(400, "shape");
  for (const m of mutations) {
    if (typeof m !== "object" || m === null || typeof m.id !== "string" || typeof m.name !== "string" || typeof m.args !== "object" || m.args === null || Array.isArray(m.args)) {
      throw new RequestError(400, "shape");
    }
  }
  checkAtomic(mutations);
  const tag = uidTag(actor.uid);
  for (let tries = 0; ; ) {
    const head = await store.head();
    if (head.deleted === true) throw new RequestError(410, "shelf_deleted");
    const known = await store.turn(head, request.device);
    if (known !== undefined && known.u !== tag) throw new RequestError(403, "device");
    let turn: Turn;
    if (known !== undefined && known.n === request.n) {
      if (known.d !== digest) throw new RequestError(409, "request_reused");
      if (known.c >= mutations.length) return answerOf(store, request, known);
      turn = known;
    } else {
      const last = known?.n ?? 0;
      if (last !== request.n - 1) throw new RequestError(409, "out_of_order", { last });
      turn = { device: request.device, n: request.n, d: digest, s: [], c: 0, u: tag, r: [] };
    }
    const claimed = await pass(store, app, request, actor, head, turn, clock, facts);
    if (claimed !== undefined) return answerOf(store, request, claimed);
    tries++;
    if (tries >= CLAIM_TRIES) throw new RequestError(503, "busy", withLanded(turn, { retryAfterMs: BUSY_RETRY_MS }));
  }
}

function withLanded(turn: Turn, detail: Record<string, unknown>): Record<string, unknown> {
  return turn.c > 0 ? { ...detail, landed: turn.c, at: turn.s.map((p) => [p[0], p[1]]) } : detail;
}

function checkAtomic(mutations: readonly Mutation[]): void {
  const seen = new Set<string>();
  for (let i = 0; i < mutations.length; ) {
    const mark = (mutations[i] as Mutation).atomic;
    if (mark === undefined) {
      i++;
      continue;
    }
    const bad = (): RequestError => new RequestError(400, "atomic", { mutation: (mutations[i] as Mutation).id });
    if (typeof mark !== "object" || mark === null || typeof mark.id !== "string" || mark.id === "" || seen.has(mark.id)) throw bad();
    if (mark.index !== 0 || !Number.isInteger(mark.of) || mark.of < 1 || mark.of > ATOMIC_MAX_MUTATIONS) throw bad();
    seen.add(mark.id);
    for (let j = 0; j < mark.of; j++) {
      const member = mutations[i + j]?.atomic;
      if (member === undefined || member.id !== mark.id || member.of !== mark.of || member.index !== j) throw bad();
    }
    i += mark.of;
  }
}

/** One pass over the head: runs what has not landed and claims its pages. The turn that stood, or undefined when a claim lost. */
async function pass(
  store: DoorStore,
  app: App,
  request: CommitRequest,
  actor: Actor,
  head: DoorHead,
  turn: Turn,
  clock: () => number,
  facts: unknown,
): Promise<Turn | undefined> {
  const rest = request.mutations.slice(turn.c);
  const run: RunRequest = { device: request.device, mutations: rest };
  if (store.entryLimits !== undefined) run.limits = store.entryLimits;
  if (turn.c > 0 && (app.guardRevs !== undefined || rest.some(hasPrevBase))) {
    const landed = await store.entries(turn.s);
    Object.assign(run, historyOf(app, head.rows, landed, request.mutations.slice(0, turn.c), turn));
  }
  const time = Math.max(clock(), head.at);
  let entries: Entry[];
  try {
    entries = (await runMutations(app, head.rows, run, actor, head.seq, time, facts, false)).entries;
  } catch (e) {
    if (e instanceof RequestError && turn.c > 0) throw new RequestError(e.status, e.code, withLanded(turn, e.detail));
    throw e;
  }
  let tip = head.seq;
  let now = turn;
  for (const page of pagesOf(entries)) {
    const first = (page[0] as Entry).seq;
    const last = (page[page.length - 1] as Entry).seq;
    const next: Turn = { ...now, s: [...now.s, [first, last]], c: now.c + page.length, u: now.u, r: [...(now.r ?? [])] };
    page.forEach((entry, i) => {
      if (entry.refused !== undefined) next.r?.push([now.c + i, entry.refused]);
    });
    if (!(await store.claim(tip, page, next))) return undefined;
    tip = last;
    now = next;
    turn.s = now.s;
    turn.c = now.c;
    turn.r = now.r;
  }
  return now;
}

function hasPrevBase(m: Mutation): boolean {
  const base = m.base as { prev?: unknown } | undefined;
  if (base?.prev === true) return true;
  const change = m.args.change as { base?: { prev?: unknown } } | undefined;
  return typeof change === "object" && change !== null && change.base?.prev === true;
}

/** Cuts entries into pages: groups together, `alone` units by themselves, at most PAGE_BYTES where it can. */
export function pagesOf(entries: readonly Entry[]): Entry[][] {
  const pages: Entry[][] = [];
  let page: Entry[] = [];
  let bytes = 0;
  let afterAlone = false;
  for (let i = 0; i < entries.length; ) {
    const first = entries[i] as Entry;
    let n = 1;
    if (first.atomic !== undefined) while (i + n < entries.length && entries[i + n]?.atomic?.id === first.atomic.id) n++;
    const unit = entries.slice(i, i + n);
    i += n;
    const alone = unit.some((e) => e.alone === true);
    let weight = 0;
    for (const e of unit) weight += jsonBytes(e);
    if (page.length > 0 && (alone || afterAlone || bytes + weight > PAGE_BYTES)) {
      pages.push(page);
      page = [];
      bytes = 0;
    }
    page.push(...unit);
    bytes += weight;
    afterAlone = alone;
  }
  if (page.length > 0) pages.push(page);
  return pages;
}

function seqsOf(pages: readonly Page[]): number[] {
  const seqs: number[] = [];
  for (const [first, last] of pages) for (let s = first; s <= last; s++) seqs.push(s);
  return seqs;
}

async function answerOf(store: DoorStore, request: CommitRequest, turn: Turn): Promise<CommitAnswer> {
  const held = await store.entries(turn.s);
  const bySeq = new Map<number, Entry>();
  for (const e of held) bySeq.set(e.seq, e);
  const refusals = turn.r === undefined ? undefined : new Map(turn.r);
  const gone: Gone[] = [];
  seqsOf(turn.s).forEach((seq, i) => {
    if (bySeq.has(seq)) return;
    const g: Gone = { id: request.mutations[i]?.id ?? "", seq };
    const word = refusals?.get(i);
    if (word !== undefined) g.refused = word;
    else if (refusals !== undefined) g.landed = true;
    gone.push(g);
  });
  const answer: CommitAnswer = { n: request.n, entries: held };
  if (gone.length > 0) answer.gone = gone;
  return answer;
}

interface History {
  moves: Map<string, Move>;
  landedTexts: Map<string, number>;
  unmade: { kind: string; id: string; reason: string }[];
}

/** What the request's landed part did: row moves, texts' last changes and rows refused ones set out to make. */
export function historyOf(app: App, rows: RowSource, landed: readonly Entry[], mutations: readonly Mutation[], turn: Turn): History {
  const touches = new Map<string, { entry: Entry; touch: Touch }[]>();
  const landedTexts = new Map<string, number>();
  for (const entry of landed) {
    if (entry.refused !== undefined) continue;
    for (const touch of entry.touched ?? []) {
      const key = rowKey(touch.kind, touch.id);
      let list = touches.get(key);
      if (list === undefined) touches.set(key, (list = []));
      list.push({ entry, touch });
      if (touch.removed === true) {
        for (const tk of [...landedTexts.keys()]) if (tk.startsWith(textKey(touch.kind, touch.id, ""))) landedTexts.delete(tk);
      }
      for (const field of Object.keys(touch.text ?? {})) landedTexts.set(textKey(touch.kind, touch.id, field), entry.seq);
    }
  }
  const moves = new Map<string, Move>();
  for (const [key, list] of touches) {
    const last = list[list.length - 1] as { entry: Entry; touch: Touch };
    if (last.touch.removed === true) continue;
    const [kind, id] = splitRowKey(key);
    const row = rows.row(kind, id);
    if (row === undefined || lastSeq(row) !== last.entry.seq) continue;
    let i = list.length - 1;
    let merged: number | undefined;
    for (;;) {
      const at = list[i] as { entry: Entry; touch: Touch };
      if (mergedHere(app, at.entry, at.touch) && merged === undefined) merged = at.entry.seq;
      if (at.touch.created === true || i === 0 || (list[i - 1] as { entry: Entry }).entry.seq !== startedFrom(at.touch)) break;
      i--;
    }
    const first = (list[i] as { touch: Touch }).touch;
    const start = first.created === true ? 0 : startedFrom(first);
    const move: Move = { from: merged ?? start, to: last.entry.seq };
    if (merged !== undefined && merged !== start) move.past = start;
    moves.set(key, move);
  }
  const unmade: History["unmade"] = [];
  for (const [index, reason] of turn.r ?? []) {
    const mutation = mutations[index];
    if (mutation === undefined) continue;
    for (const row of app.unmade?.(mutation, reason) ?? []) unmade.push({ kind: row.kind, id: row.id, reason });
  }
  return { moves, landedTexts, unmade };
}

function startedFrom(touch: Touch): number {
  let rev = touch.mrevBefore ?? 0;
  for (const change of Object.values(touch.text ?? {})) if (typeof change.revBefore === "number" && change.revBefore > rev) rev = change.revBefore;
  return rev;
}

function mergedHere(app: App, entry: Entry, touch: Touch): boolean {
  if (touch.fought !== undefined || app.fought?.(entry, touch) === true) return true;
  return (entry.merged ?? []).some((m) => m.kind === touch.kind && m.id === touch.id);
}

/** The answer of an offline shelf's door to its device. */
export async function offlineDoor(run: () => Promise<CommitAnswer>): Promise<{ status: number; body: Record<string, unknown> }> {
  try {
    const answer = await run();
    return { status: 200, body: { n: answer.n, entries: answer.entries, ...(answer.gone === undefined ? {} : { gone: answer.gone }), w: 0 } };
  } catch (e) {
    if (!(e instanceof RequestError)) throw e;
    return { status: e.status, body: requestErrorBody(e) };
  }
}

/** A request error as the door answers it: {code, detail, and the detail's members}. */
export function requestErrorBody(e: RequestError): Record<string, unknown> {
  const body = copyOwn(e.detail);
  body.code = e.code;
  body.detail = e.detail;
  return body;
}
