// How a device comes to hold a shelf and keeps up with its log: the listing in ranges (several
// read at once, each page written as it comes, resumable from meta "listing"), rows read whole
// when the drain cannot bring them up, notes' words that the listing left out fetched behind it
// (rows on screen first), `pull` of the log from the cursor, and `push` of every unsent change.
//
//   unbooted ──first page──► listing (meta "listing": ranges, unlisted) ──last range──► booted
//        ▲                         │ 400 on a resumed cursor: start again              │
//        └─────────────────────────┘                                    bootstrap/listCheaper: relist
//
// Single-threaded: every write is one serial step; the reads run beside the queue, at most 4 at once.

import type { Listing, Meta, Pend } from "../disk/contract";
import { LIST_RANGES_AT_ONCE, rangesOfAnswer, type ListRange } from "../listing";
import { kindOf, lastSeq, ROWS_WHOLE_AT_ONCE, ROWS_WHOLE_MAX, rowKey, splitRowKey, textKey, type Entry, type Row } from "../model";
import { Batch } from "./batch";
import { drainInto, inboxTop, isEntry, landApplied, LANDED_AT_ONCE, receive, refetchOf } from "./drain";
import type { EngineFrame } from "./engine";
import { send } from "./answers";
import { build, type SendResult } from "./requests";
import { awaitsRebase } from "./settle";
import { syncOf } from "./syncState";

export const ROUNDS_MAX = 1_000;
export const TEXT_PASSES_MAX = 100;
export const PULL_PAGES_MAX = 10_000;
export const PUSH_REQUESTS_MAX = 1_000;

type Range = { next: string | null; kinds?: string[] };
type Listed = { row: Row; texts: Record<string, string>; big?: boolean };

function isRow(x: unknown): x is Row {
  if (typeof x !== "object" || x === null) return false;
  const r = x as Partial<Row>;
  return typeof r.kind === "string" && typeof r.id === "string" && typeof r.values === "object" && r.values !== null && typeof r.mrev === "number" && typeof r.texts === "object" && r.texts !== null;
}

function isListed(x: unknown): x is Listed {
  if (typeof x !== "object" || x === null) return false;
  const l = x as Partial<Listed>;
  return isRow(l.row) && (l.texts === undefined || (typeof l.texts === "object" && l.texts !== null && Object.values(l.texts).every((t) => typeof t === "string")));
}

/** Whether the device holds the row further on than the listed form. */
function aheadOf(held: Row | undefined, listed: Row): boolean {
  if (held === undefined) return false;
  if (held.mrev > listed.mrev) return true;
  return Object.keys(held.texts).some((f) => (held.texts[f]?.rev ?? 0) > (listed.texts[f]?.rev ?? 0));
}

/** Whether the device removed the row since a read of it began. */
function goneSince(e: EngineFrame, row: Row): boolean {
  const s = syncOf(e);
  const removed = s.removed.get(rowKey(row.kind, row.id));
  const floor = Math.max(removed ?? -1, s.listedAt);
  return floor >= 0 && lastSeq(row) <= floor && (removed !== undefined || s.listedAt >= 0);
}

/** The listed row written over what the device held; its texts owed when not all came. */
export function putListed(e: EngineFrame, b: Batch, item: Listed, owed: Set<string>): void {
  const { row } = item;
  const key = rowKey(row.kind, row.id);
  const held = b.get<Row>("rows", key);
  b.put("rows", key, row);
  for (const f of Object.keys(held?.texts ?? {})) if (row.texts[f] === undefined && b.get("texts", textKey(row.kind, row.id, f)) !== undefined) b.del("texts", textKey(row.kind, row.id, f));
  let lacks = item.big === true;
  for (const f of Object.keys(row.texts)) {
    const tk = textKey(row.kind, row.id, f);
    const given = item.texts?.[f];
    const state = row.texts[f] as { rev: number; hash: string };
    if (typeof given === "string") b.put("texts", tk, given);
    else if (held?.texts[f]?.rev === state.rev && held.texts[f]?.hash === state.hash && b.get("texts", tk) !== undefined) continue;
    else if (state.hash === "") b.put("texts", tk, "");
    else {
      if (b.get("texts", tk) !== undefined) b.del("texts", tk);
      lacks = true;
    }
  }
  if (lacks) owed.add(key);
}

function listingOf(b: Batch): Listing | undefined {
  const l = b.get<Listing>("meta", "listing");
  return typeof l === "object" && l !== null && Array.isArray(l.ranges) ? l : undefined;
}

/** The listing: joins one under way; resolves at once when booted and not asked `again`. */
export function bootstrap(e: EngineFrame, again = false): Promise<void> {
  const s = syncOf(e);
  if (s.listingRun !== undefined) return s.listingRun;
  if (e.meta.booted === true && !again && e.disk.mem.meta?.get("listing") === undefined) return Promise.resolve();
  const run = listShelf(e).finally(() => {
    s.listingRun = undefined;
  });
  s.listingRun = run;
  return run;
}

async function listShelf(e: EngineFrame): Promise<void> {
  const s = syncOf(e);
  const stored = e.disk.mem.meta?.get("listing") as Listing | undefined;
  const again = e.meta.booted === true;
  let resumed = stored !== undefined;
  const waiting: Range[] = stored === undefined ? [{ next: null }] : stored.ranges.map((r) => ({ ...r }) as Range);
  let large = stored !== undefined && stored.ranges.length > 1;
  let first = stored === undefined;
  let reading = 0;
  const failures: unknown[] = [];
  let restart = false;
  await new Promise<void>((resolve) => {
    const pump = (): void => {
      while (!restart && waiting.length > 0 && reading < LIST_RANGES_AT_ONCE && !(first && reading > 0)) {
        const range = waiting.shift() as Range;
        const split = large ? Math.max(0, LIST_RANGES_AT_ONCE - reading - waiting.length) : first ? LIST_RANGES_AT_ONCE : 0;
        const wasFirst = first;
        reading++;
        s.readsOut++;
        const fromDisk = resumed;
        void (async () => {
          try {
            const answer = await e.net.rows(typeof range.next === "string" ? range.next : null, split > 1 ? split : undefined);
            if (answer.status === 400 && fromDisk) {
              restart = true;
              return;
            }
            if (answer.status !== 200) throw new Error("rows " + answer.status);
            e.seeWatchers(answer.body);
            const handed = rangesOfAnswer(answer.body);
            if (handed.length > 1) large = true;
            await listPage(e, wasFirst, range, answer.body, handed, again);
            waiting.push(...handed);
            if (wasFirst) first = false;
          } catch (x) {
            failures.push(x);
            if (wasFirst) first = false;
          } finally {
            reading--;
            s.readsOut--;
            if (s.readsOut === 0) {
              s.removed.clear();
              s.listedAt = -1;
            }
            if ((waiting.length === 0 || restart || failures.length > 0) && reading === 0) resolve();
            else pump();
          }
        })();
      }
      if (reading === 0) resolve();
    };
    resumed = stored !== undefined;
    pump();
  });
  if (restart) {
    await e.run(async () => {
      const b = new Batch(e.disk);
      if (b.get("meta", "listing") !== undefined) b.del("meta", "listing");
      await e.write(b);
    });
    if (failures.length === 0) return listShelf(e);
    throw new Error("listing: a cursor the service no longer takes");
  }
  if (failures.length > 0) throw failures[0];
  await refetch(e);
}

/** One listing page written: its rows put, its ranges stored; the last page ends the listing. */
function listPage(e: EngineFrame, first: boolean, asked: Range, body: Record<string, unknown>, handed: ListRange[], again: boolean): Promise<void> {
  return e.run(async () => {
    await e.catchUp();
    const b = new Batch(e.disk);
    const stored = listingOf(b);
    if (first === (stored !== undefined)) throw new Error("listing: a page of a pass the disk's listing is not");
    const seq = first ? (typeof body.seq === "number" && Number.isSafeInteger(body.seq) ? body.seq : NaN) : (stored as Listing).seq;
    if (!Number.isFinite(seq)) throw new Error("listing: the service answered a page without a seq");
    const rows = body.rows;
    if (!Array.isArray(rows) || !rows.every(isListed)) throw new Error("listing: the service answered a page whose rows cannot be read");
    const ranges = first ? [...handed] : [...(stored as Listing).ranges.filter((r) => r.next !== asked.next), ...handed];
    const unlisted = new Set<string>(first ? b.keys("rows").map(String) : ((stored as Listing).unlisted ?? []));
    const owed = new Set(refetchOf(b));
    const s = syncOf(e);
    for (const item of rows as Listed[]) {
      const key = rowKey(item.row.kind, item.row.id);
      unlisted.delete(key);
      const held = b.get<Row>("rows", key);
      if (goneSince(e, item.row) || aheadOf(held, item.row)) continue;
      if (again && held !== undefined && Object.keys(held.texts).some((f) => item.texts?.[f] === undefined && held.texts[f]?.hash !== item.row.texts[f]?.hash && b.get("texts", textKey(held.kind, held.id, f)) !== undefined)) {
        owed.add(key);
        s.keptBehind.set(key, s.reads);
        continue;
      }
      putListed(e, b, item, owed);
    }
    if (ranges.length > 0) {
      b.put("meta", "listing", { seq, ranges: ranges.map((r) => (r.kinds === undefined ? { next: r.next } : { next: r.next, kinds: r.kinds })), unlisted: [...unlisted] } satisfies Listing);
      b.put("meta", "refetch", [...owed]);
      await e.land(b, { tell: true });
      return;
    }
    for (const key of unlisted) {
      const row = b.get<Row>("rows", key);
      if (row === undefined || lastSeq(row) > seq) continue;
      const [kind, id] = splitRowKey(key);
      for (const f of new Set([...Object.keys(row.texts), ...(kindOf(e.app.kinds, kind)?.text ?? [])])) if (b.get("texts", textKey(kind, id, f)) !== undefined) b.del("texts", textKey(kind, id, f));
      b.del("rows", key);
    }
    if (s.readsOut > 1) s.listedAt = Math.max(s.listedAt, seq);
    if (again) for (const k of b.keys("inbox")) if (typeof k === "number" && k <= seq) b.del("inbox", k);
    b.put("meta", "refetch", [...owed].filter((k) => b.get("rows", k) !== undefined));
    if (b.get("meta", "listing") !== undefined) b.del("meta", "listing");
    const meta = b.get<Meta>("meta", "meta") as Meta;
    const wasBooted = meta.booted === true;
    b.put("meta", "meta", { ...meta, cursor: Math.max(meta.cursor, seq), booted: true } satisfies Meta);
    const applied = again ? await drainInto(e, b) : [];
    await landApplied(e, b, applied, !wasBooted);
  });
}

/** Whether the kind is listed whole: booted, or no remaining range covers it. */
export function listedWhole(e: EngineFrame, kind: string): boolean {
  if (e.meta.booted === true && e.disk.mem.meta?.get("listing") === undefined) return true;
  const l = e.disk.mem.meta?.get("listing") as Listing | undefined;
  if (l === undefined) return false;
  return !l.ranges.some((r) => r.kinds === undefined || r.kinds.includes(kind));
}

/** Rows read whole and taken: {took, absent}; throws the first failure once every read is through. */
export async function fetchWhole(e: EngineFrame, kind: string, ids: readonly string[]): Promise<{ took: string[]; absent: string[] }> {
  const todo = [...new Set(ids)];
  const took: string[] = [];
  const absent: string[] = [];
  const failures: unknown[] = [];
  const s = syncOf(e);
  let rounds = 0;
  const asker = async (): Promise<void> => {
    while (todo.length > 0 && failures.length === 0 && rounds < ROUNDS_MAX) {
      rounds++;
      const asked = todo.splice(0, ROWS_WHOLE_MAX);
      const read = ++s.reads;
      s.readsOut++;
      try {
        const got = await readWhole(e, kind, asked);
        absent.push(...got.absent);
        const rest = got.rest.filter((id) => asked.includes(id));
        if (got.rows.length === 0 && rest.length > 0) throw new Error("rows whole: the service answered none of the rows asked");
        todo.unshift(...rest);
        const t = await takeWhole(e, got.rows, read, got.absent.map((id) => rowKey(kind, id)));
        took.push(...t);
      } catch (x) {
        failures.push(x);
      } finally {
        s.readsOut--;
        if (s.readsOut === 0) {
          s.removed.clear();
          s.listedAt = -1;
        }
      }
    }
  };
  const askers = todo.length > ROWS_WHOLE_MAX ? ROWS_WHOLE_AT_ONCE : 1;
  await Promise.all(Array.from({ length: askers }, asker));
  if (failures.length > 0) throw failures[0];
  return { took, absent };
}

async function readWhole(e: EngineFrame, kind: string, ids: readonly string[]): Promise<{ rows: Listed[]; absent: string[]; rest: string[] }> {
  if (e.net.rowsWhole !== undefined) {
    const answer = await e.net.rowsWhole(kind, ids);
    if (answer.status !== 200) throw new Error("rows whole " + answer.status);
    e.seeWatchers(answer.body);
    const b = answer.body;
    if (!Array.isArray(b.rows) || !b.rows.every(isListed)) throw new Error("rows whole: the service answered rows that cannot be read");
    const strings = (x: unknown): string[] => (Array.isArray(x) ? x.filter((v): v is string => typeof v === "string") : []);
    return { rows: b.rows as Listed[], absent: strings(b.absent), rest: strings(b.rest) };
  }
  if (e.net.row !== undefined) {
    const rows: Listed[] = [];
    const absent: string[] = [];
    for (const id of ids) {
      const answer = await e.net.row(kind, id);
      if (answer.status === 404) absent.push(id);
      else if (answer.status !== 200) throw new Error("row " + answer.status);
      else if (isListed(answer.body)) rows.push(answer.body);
    }
    return { rows, absent, rest: [] };
  }
  throw new Error("engine: the transport reads no row whole");
}

/** Rows read whole taken in one step; rows owed and settled by this read leave meta "refetch". */
function takeWhole(e: EngineFrame, list: readonly Listed[], read: number, absentKeys: readonly string[]): Promise<string[]> {
  return e.run(async () => {
    await e.catchUp();
    const b = new Batch(e.disk);
    const s = syncOf(e);
    const owed = new Set(refetchOf(b));
    const before = owed.size;
    const took: string[] = [];
    const settles = (key: string): boolean => (s.keptBehind.get(key) ?? -1) < read;
    for (const item of list) {
      const key = rowKey(item.row.kind, item.row.id);
      const held = b.get<Row>("rows", key);
      if (held === undefined && goneSince(e, item.row)) continue;
      if (aheadOf(held, item.row)) {
        for (const f of Object.keys(item.texts ?? {})) {
          const tk = textKey(item.row.kind, item.row.id, f);
          if (held?.texts[f]?.rev === item.row.texts[f]?.rev && b.get("texts", tk) === undefined) b.put("texts", tk, item.texts[f]);
        }
      } else {
        const lacks = new Set<string>();
        putListed(e, b, item, lacks);
        if (lacks.size > 0) continue;
      }
      took.push(item.row.id);
      if (owed.has(key) && settles(key)) {
        owed.delete(key);
        s.keptBehind.delete(key);
      }
    }
    for (const key of absentKeys) if (settles(key)) owed.delete(key);
    if (owed.size !== before) b.put("meta", "refetch", [...owed]);
    const applied = await drainInto(e, b);
    await landApplied(e, b, applied);
    return took;
  });
}

/** The rows in meta "refetch" fetched whole, one run at a time. */
export function refetch(e: EngineFrame): Promise<void> {
  const s = syncOf(e);
  const run = (s.refetchRun ?? Promise.resolve()).catch(() => undefined).then(() => refetchNow(e));
  s.refetchRun = run.finally(() => {
    if (s.refetchRun === run) s.refetchRun = undefined;
  });
  return run;
}

async function refetchNow(e: EngineFrame): Promise<void> {
  let last = "";
  for (let round = 0; round < ROUNDS_MAX; round++) {
    const keys = refetchOf(e).sort();
    const now = keys.join("\u0001");
    if (keys.length === 0 || now === last) return;
    last = now;
    const byKind = new Map<string, string[]>();
    for (const key of keys) {
      const [kind, id] = splitRowKey(key);
      let ids = byKind.get(kind);
      if (ids === undefined) byKind.set(kind, (ids = []));
      ids.push(id);
    }
    for (const [kind, ids] of byKind) await fetchWhole(e, kind, ids);
  }
}

/** Whether the device shows the row and holds every text of it. */
export function hasTexts(e: EngineFrame, kind: string, id: string): boolean {
  const row = e.ackedRow(kind, id);
  if (row === undefined) return e.live.row(kind, id) !== undefined;
  return Object.keys(row.texts).every((f) => e.textsMap.has(textKey(kind, id, f)));
}

/** Acked rows shown whose texts have not all come, in stored order. */
export function owedRows(e: EngineFrame): Row[] {
  const out: Row[] = [];
  for (const row of e.rowsMap.values()) if (Object.keys(row.texts).some((f) => !e.textsMap.has(textKey(row.kind, row.id, f)))) out.push(row);
  return out;
}

export function wantTexts(e: EngineFrame, rows: readonly { kind: string; id: string }[]): void {
  syncOf(e).screen = rows.map((r) => rowKey(r.kind, r.id));
}

/** Those rows' texts fetched now; rows already being fetched join their read. */
export async function needTexts(e: EngineFrame, rows: readonly { kind: string; id: string }[]): Promise<void> {
  const s = syncOf(e);
  const waits: Promise<unknown>[] = [];
  const byKind = new Map<string, string[]>();
  for (const r of rows) {
    const key = rowKey(r.kind, r.id);
    const asking = s.asking.get(key);
    if (asking !== undefined) waits.push(asking);
    else if (!hasTexts(e, r.kind, r.id)) {
      let ids = byKind.get(r.kind);
      if (ids === undefined) byKind.set(r.kind, (ids = []));
      ids.push(r.id);
    }
  }
  for (const [kind, ids] of byKind) {
    const read = fetchWhole(e, kind, ids);
    for (const id of ids) s.asking.set(rowKey(kind, id), read);
    waits.push(read.finally(() => ids.forEach((id) => s.asking.delete(rowKey(kind, id)))));
  }
  await Promise.all(waits);
}

/** Every owed text fetched behind the listing, rows on screen first; one run at a time. */
export function fetchTexts(e: EngineFrame, stop: () => boolean = () => false): Promise<void> {
  const s = syncOf(e);
  if (s.fetching !== undefined) return s.fetching;
  const run = (async () => {
    for (let pass = 0; pass < TEXT_PASSES_MAX; pass++) {
      const owed = owedRows(e);
      if (owed.length === 0) return;
      const screen = new Set(s.screen);
      const queue = [...owed.filter((r) => screen.has(rowKey(r.kind, r.id))), ...owed.filter((r) => !screen.has(rowKey(r.kind, r.id)))].filter((r) => !s.asking.has(rowKey(r.kind, r.id)));
      let took = 0;
      while (queue.length > 0) {
        if (stop()) return;
        const kind = (queue[0] as Row).kind;
        const ids: string[] = [];
        for (let i = 0; i < queue.length && ids.length < ROWS_WHOLE_MAX; ) {
          if ((queue[i] as Row).kind === kind) ids.push((queue.splice(i, 1)[0] as Row).id);
          else i++;
        }
        took += (await fetchWhole(e, kind, ids)).took.length;
      }
      if (took === 0) return;
    }
  })().finally(() => {
    s.fetching = undefined;
  });
  s.fetching = run;
  return run;
}

/** Whether some unsent, unheld change waits for its rebase. */
export function awaitingRebase(e: EngineFrame): boolean {
  const b = new Batch(e.disk);
  return e.queued.list.some((p) => p.state === "unsent" && !e.queued.held.has(p.k) && awaitsRebase(e, b, p));
}

/** The log from the cursor to the shelf's seq (listing first on a new device). */
export async function pull(e: EngineFrame): Promise<void> {
  await bootstrap(e);
  if (refetchOf(e).length > 0) await refetch(e);
  // One relisting a pull: a service that keeps saying a listing is cheaper is read on after it.
  let relisted = false;
  for (let page = 0; page < PULL_PAGES_MAX; page++) {
    const from = inboxTop(e);
    const answer = await e.net.log(from);
    if (answer.status !== 200) throw new Error("log " + answer.status);
    const body = answer.body;
    e.seeWatchers(body);
    if (body.bootstrap === true) {
      await bootstrap(e, true);
      continue;
    }
    const owesNothing = e.queued.list.every((p: Pend) => p.state === "done") && refetchOf(e).length === 0 && owedRows(e).length === 0;
    if (body.listCheaper === true && owesNothing && !relisted) {
      relisted = true;
      await bootstrap(e, true);
      continue;
    }
    const entries = body.entries;
    if (!Array.isArray(entries) || !entries.every(isEntry) || typeof body.seq !== "number" || !Number.isSafeInteger(body.seq)) throw new Error("log: the service answered a page that cannot be read");
    const list = entries as Entry[];
    if (list.length === 0) await receive(e, []);
    for (let i = 0; i < list.length; i += LANDED_AT_ONCE) await receive(e, list.slice(i, i + LANDED_AT_ONCE));
    if (refetchOf(e).length > 0) await refetch(e);
    const last = list[list.length - 1];
    if (last === undefined || last.seq >= body.seq || inboxTop(e) <= from) return;
  }
}

/** Every unsent change sent, request by request: "done" or the first result that stops. */
export async function push(e: EngineFrame): Promise<SendResult> {
  let pulled = false;
  for (let i = 0; i < PUSH_REQUESTS_MAX; i++) {
    const out = e.out ?? (await build(e));
    if (out === undefined) {
      if (!pulled && awaitingRebase(e)) {
        pulled = true;
        await pull(e);
        continue;
      }
      return "done";
    }
    const r = await send(e, out);
    if (r === "retry" || r === "hold" || r === "full" || r === "wait") return r;
  }
  return "retry";
}
