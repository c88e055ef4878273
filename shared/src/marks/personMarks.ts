// The page's reader and writer of one person's marks, over the device engine of the person's
// own shelf. It reads the marks the shelf holds (indexed by shelf, settings apart), the marks
// this device has queued and the ranked marks the door refused; it writes through a reducer the
// interface supplies, which decides what to queue and which refusals to keep.
//
// Every reading and writing step runs one after another on one chain, so a write always sees
// the reading before it. Single-threaded.

import { ChangesMoved, type DeviceEngine, type GroupMember } from "../engine/device/index";
import type { Pend } from "../engine/disk/contract";
import type { JsonMap, Row } from "../engine/model";
import { copyOwn, hasOwnKey, isPlainMap, putOwn } from "../engine/own";
import type { Actor } from "../engine/run";
import { MARK_SET } from "../marksApp/app";
import { isRankedFamily, MARK_KIND, markKey, markOfRow, parseMark, SETTING_KIND, type Mark, type RankedMark, type SettingMark } from "./marks";

/** The refusals of a ranked mark shown as themselves; any other reads as "invalid". */
export const KEPT_REASONS: readonly string[] = Object.freeze(["changed", "superseded", "invalid"]);
export const DEVICE_PERSON_ACTOR = "device-person-marks";
export const MARKS_CLOSED = "marks: the person's shelf is closed here";
const OPEN_RETIRE_TRIES = 3;

export interface RankedRefusal {
  mark: RankedMark;
  reason: string;
}

/** The facade operation that made a ranked mark, kept with its queued change for the sync notices. */
export interface RankedOwner {
  operation: unknown;
  effects: unknown;
}

export interface MarksState {
  pending: Mark[];
  rankedRefusals: RankedRefusal[];
  rankedOwnership: Record<string, RankedOwner>;
}

export interface MarksRequest {
  queue?: { append?: readonly Mark[]; dismissRankedRefusals?: readonly string[] };
  forget?: { keys?: readonly string[]; shelfId?: string };
  readAll?: boolean;
}

export type MarksReducer = (state: MarksState, held: ReadonlyMap<string, Mark>, request: MarksRequest) => { state: MarksState; accepted: Mark[] };

export interface MarksView {
  marks: readonly Mark[];
  settings: readonly SettingMark[];
}

export interface PersonMarksOptions {
  reducer: MarksReducer;
  /** Told once per refusal the operation ids it refused, so undo steps made of them leave. */
  onRefusedOperations?: (shelfId: string, operationIds: readonly string[]) => void;
  /**
   * Runs one write until it holds: the tab's shelf device runs it again once the engine caught
   * up with another tab's write (none: once).
   */
  gesture?: <T>(run: () => Promise<T>) => Promise<T>;
}

/** The actor the person's marks are written as: the person, or the device's own stand-in. */
export function personMarksActor(uid: string | undefined): Actor {
  return { uid: uid === undefined || uid === "" ? DEVICE_PERSON_ACTOR : uid, role: "owner" };
}

interface Refused {
  k: number;
  mark: RankedMark;
  reason: string;
}

export class PersonMarks {
  private chain: Promise<unknown> = Promise.resolve();
  private stopped = false;
  private started = false;
  private byShelf = new Map<string, Mark[]>();
  private byKey = new Map<string, Mark>();
  private settingList: SettingMark[] = [];
  private views = new Map<string, MarksView>();
  private newest = 0;
  private pendingList: Mark[] = [];
  private ownership: Record<string, RankedOwner> = {};
  private refusals: Refused[] = [];
  private readonly told = new Set<string>();
  private readonly listeners = new Set<() => void>();
  private unhook: (() => void) | undefined;
  private readWaiting: Promise<void> | undefined;
  // Rows and queued changes are replaced, never changed in place, so what was read from one
  // object holds while the object lives: a reading parses only what changed since the last.
  private pendMarks = new Map<number, { p: Pend; mark: Mark | null }>();
  private rowMarks = new Map<string, { row: Row; mark: Mark | null }>();

  constructor(
    readonly engine: DeviceEngine,
    readonly actor: Actor,
    private readonly options: PersonMarksOptions,
  ) {}

  /** Watches the engine and reads what the shelf holds. */
  start(): Promise<void> {
    if (this.started) return this.chain.then(() => undefined);
    this.started = true;
    const e = this.engine;
    const before = { change: e.onChange, queue: e.onQueue };
    e.onChange = (keys) => {
      before.change?.(keys);
      this.read();
    };
    e.onQueue = () => {
      before.queue?.();
      this.read();
    };
    this.unhook = () => {
      e.onChange = before.change;
      e.onQueue = before.queue;
    };
    return this.read();
  }

  /** Reads again: another tab of the profile wrote the person's shelf. */
  refresh(): Promise<void> {
    return this.read();
  }

  stop(): void {
    this.stopped = true;
    this.unhook?.();
    this.unhook = undefined;
    this.listeners.clear();
  }

  /** Hears every reading that may have changed what is shown; answers how to stop. */
  listen(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  /** A shelf's marks and every setting, the same object until the next change. */
  view(shelfId: string): MarksView {
    let view = this.views.get(shelfId);
    if (view === undefined) {
      view = Object.freeze({ marks: Object.freeze(this.byShelf.get(shelfId)?.slice() ?? []), settings: Object.freeze(this.settingList.slice()) });
      this.views.set(shelfId, view);
    }
    return view;
  }

  get newestAt(): number {
    return this.newest;
  }

  /** Every mark the person's shelf holds, by key. */
  heldMarks(): ReadonlyMap<string, Mark> {
    return this.byKey;
  }

  pendingMarks(): readonly Mark[] {
    return this.pendingList;
  }

  rankedRefusals(): RankedRefusal[] {
    return this.refusals.map((r) => ({ mark: r.mark, reason: r.reason }));
  }

  /** Settles once every step queued so far has run. */
  idle(): Promise<void> {
    return this.chain.then(() => undefined);
  }

  /** Writes through the reducer; answers the marks applied. */
  write(request: MarksRequest): Promise<Mark[]> {
    if (this.stopped) return Promise.reject(new Error(MARKS_CLOSED));
    return this.step(() => this.writeNow(request));
  }

  private step<T>(fn: () => Promise<T>): Promise<T> {
    const run = this.chain.then(() => {
      if (this.stopped) throw new Error(MARKS_CLOSED);
      return fn();
    });
    this.chain = run.catch(() => undefined);
    return run;
  }

  private markOfPend(p: Pend): Mark | null {
    const known = this.pendMarks.get(p.k);
    if (known !== undefined && known.p === p) return known.mark;
    const mark = p.name !== MARK_SET || !isPlainMap(p.args) ? null : parseMark(p.args["mark"], Number.MAX_SAFE_INTEGER);
    this.pendMarks.set(p.k, { p, mark });
    return mark;
  }

  private markOfHeldRow(row: Row, into: Map<string, { row: Row; mark: Mark | null }>): Mark | null {
    const key = row.kind + ":" + row.id;
    const known = this.rowMarks.get(key);
    const mark = known !== undefined && known.row === row ? known.mark : markOfRow(row);
    into.set(key, { row, mark });
    return mark;
  }

  /** Queues a reading; one already queued and not yet begun reads for this call too. */
  private read(): Promise<void> {
    if (this.stopped) return Promise.resolve();
    if (this.readWaiting !== undefined) return this.readWaiting;
    const waiting = this.step(() => {
      this.readWaiting = undefined;
      return this.readNow();
    }).catch((error: unknown) => {
      if (error instanceof Error && error.message === MARKS_CLOSED) return;
      console.error("[marks] the person's marks could not be read", error);
    });
    this.readWaiting = waiting;
    return waiting;
  }

  private async readNow(): Promise<void> {
    const rows = [...(await this.engine.rows(MARK_KIND)), ...(await this.engine.rows(SETTING_KIND))];
    const byShelf = new Map<string, Mark[]>();
    const byKey = new Map<string, Mark>();
    const settings: SettingMark[] = [];
    let newest = this.newest;
    const rowMarks = new Map<string, { row: Row; mark: Mark | null }>();
    for (const row of rows) {
      const mark = this.markOfHeldRow(row, rowMarks);
      if (mark === null) continue;
      byKey.set(row.id, mark);
      if (mark.at > newest) newest = mark.at;
      if (mark.family === "setting") settings.push(mark);
      else {
        const list = byShelf.get(mark.shelfId);
        if (list === undefined) byShelf.set(mark.shelfId, [mark]);
        else list.push(mark);
      }
    }
    this.rowMarks = rowMarks;
    this.byShelf = byShelf;
    this.byKey = byKey;
    this.settingList = settings;
    this.views = new Map();
    this.newest = newest;
    await this.readQueue();
    for (const fn of [...this.listeners]) {
      try {
        fn();
      } catch (error) {
        console.error("[marks] listener failed", error);
      }
    }
  }

  private async readQueue(): Promise<void> {
    const pending: Mark[] = [];
    const ownership: Record<string, RankedOwner> = {};
    for (const p of this.engine.pending()) {
      if (p.state === "done") continue;
      const mark = this.markOfPend(p);
      if (mark === null) continue;
      pending.push(mark);
      if (isRankedFamily(mark.family)) {
        const owner = isPlainMap(p.local) ? p.local["ownership"] : undefined;
        if (isPlainMap(owner)) putOwn(ownership, (mark as RankedMark).operationId, owner as unknown as RankedOwner);
      }
    }
    const refusals: Refused[] = [];
    const newlyRefused = new Map<string, string[]>();
    for (const p of this.engine.refused()) {
      const mark = this.markOfPend(p);
      if (p.name !== MARK_SET) continue;
      if (mark === null || !isRankedFamily(mark.family) || p.reason === "gone") {
        await this.engine.dismiss(p.k);
        continue;
      }
      const ranked = mark as RankedMark;
      refusals.push({ k: p.k, mark: ranked, reason: KEPT_REASONS.includes(p.reason ?? "") ? (p.reason as string) : "invalid" });
      if (!this.told.has(p.mid)) {
        this.told.add(p.mid);
        const ids = newlyRefused.get(ranked.shelfId) ?? [];
        ids.push(ranked.operationId);
        newlyRefused.set(ranked.shelfId, ids);
      }
    }
    const live = new Set<number>();
    for (const p of this.engine.pending()) live.add(p.k);
    for (const p of this.engine.refused()) live.add(p.k);
    for (const k of this.pendMarks.keys()) if (!live.has(k)) this.pendMarks.delete(k);
    this.pendingList = pending;
    this.ownership = ownership;
    this.refusals = refusals;
    for (const [shelfId, ids] of newlyRefused) {
      try {
        this.options.onRefusedOperations?.(shelfId, ids);
      } catch (error) {
        console.error("[marks] listener failed", error);
      }
    }
  }

  private heldFor(request: MarksRequest): Map<string, Mark> {
    if (request.readAll === true) return new Map(this.byKey);
    const held = new Map<string, Mark>();
    const take = (key: string) => {
      const mark = this.byKey.get(key);
      if (mark !== undefined) held.set(key, mark);
    };
    for (const mark of request.queue?.append ?? []) take(markKey(mark));
    for (const key of request.forget?.keys ?? []) take(key);
    const shelfId = request.forget?.shelfId;
    if (shelfId !== undefined) for (const mark of this.byShelf.get(shelfId) ?? []) held.set(markKey(mark), mark);
    return held;
  }

  private writeNow(request: MarksRequest): Promise<Mark[]> {
    const gesture = this.options.gesture;
    if (gesture === undefined) return this.writeOnce(request);
    let tries = 0;
    return gesture(async () => {
      // Another tab wrote first: its marks are read before planning again, so a mark of the same
      // key made in the same millisecond is dated after it instead of losing to it.
      if (tries++ > 0) await this.readNow();
      return this.writeOnce(request);
    });
  }

  private async writeOnce(request: MarksRequest): Promise<Mark[]> {
    const state: MarksState = { pending: this.pendingList.slice(), rankedRefusals: this.rankedRefusals(), rankedOwnership: copyOwn(this.ownership) };
    const answer = this.options.reducer(state, this.heldFor(request), request);
    const kept = new Set(answer.state.rankedRefusals.map((r) => r.mark.operationId));
    for (const r of this.refusals) if (!kept.has(r.mark.operationId)) await this.engine.dismiss(r.k);
    const owners = answer.state.rankedOwnership;
    const accepted = answer.accepted.map((mark) => {
      const at = Math.max(mark.at, this.newest + 1);
      this.newest = at;
      return { ...mark, at } as Mark;
    });
    const localOf = (mark: Mark): JsonMap | undefined => {
      if (!isRankedFamily(mark.family)) return undefined;
      const id = (mark as RankedMark).operationId;
      return hasOwnKey(owners, id) ? { ownership: owners[id] as unknown as JsonMap } : undefined;
    };
    const applied: Mark[] = [];
    if (accepted.length > 1 && accepted.every((m) => isRankedFamily(m.family))) {
      const members: GroupMember[] = accepted.map((mark) => {
        const member: GroupMember = { name: MARK_SET, args: { mark: mark as unknown as JsonMap }, door: false };
        const local = localOf(mark);
        if (local !== undefined) member.local = local;
        return member;
      });
      const answer = await this.engine.mutateGroup(members, { atDoor: false });
      if (answer.status !== "refused") {
        answer.members.forEach((m, i) => {
          if (m.status === "applied") applied.push(accepted[i] as Mark);
        });
      }
    } else {
      for (const mark of accepted) if (await this.queueOne(mark, localOf(mark))) applied.push(mark);
    }
    await this.readQueue();
    return applied;
  }

  /** Queues one mark; an "open" mark first retires this device's older unsent opens of its key. */
  private async queueOne(mark: Mark, local: JsonMap | undefined): Promise<boolean> {
    const args = { mark: mark as unknown as JsonMap };
    for (let tries = 0; mark.family === "open" && tries < OPEN_RETIRE_TRIES; tries++) {
      const retire = this.olderOpens(markKey(mark));
      if (retire.length === 0) break;
      try {
        const out = await this.engine.mutate(MARK_SET, args, undefined, local === undefined ? { retire } : { retire, local });
        return out.status === "applied";
      } catch (error) {
        if (!(error instanceof ChangesMoved)) throw error;
      }
    }
    const out = await this.engine.mutate(MARK_SET, args, undefined, local === undefined ? {} : { local });
    return out.status === "applied";
  }

  private olderOpens(key: string): number[] {
    const held = this.engine.queued.held;
    return this.engine
      .pending()
      .filter((p) => p.state === "unsent" && p.atomic === undefined && !held.has(p.k))
      .filter((p) => {
        const mark = this.markOfPend(p);
        return mark !== null && mark.family === "open" && markKey(mark) === key;
      })
      .map((p) => p.k);
  }
}
