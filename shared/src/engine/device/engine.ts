// The device side of sync for one shelf: the acked rows and this device's queue on an engine
// disk, the live view (the acked rows with every pending change run over them), and the steps
// that change them, one at a time. This file is the frame: boot, the serial step, landing a
// batch and bringing the view to it, the listeners, the reads and the words budget. Gestures,
// saves and the queue's own operations are steps run through it (gestures.ts, saves.ts).
//
//   step:  run ──► catchUp (rework what moved) ──► trial at the press ──► land:
//          commit once ──► the unit taken as it ran (fast) or the queue reworked ──► tell
//
// Single-threaded: one engine per disk per tab or process; every writing step goes through
// `run`, so RAM is read and the disk written with nothing between.

import { canonicalJson } from "../../canonicalJson";
import { hashText } from "../../hash";
import { newId as mintId } from "../../ids";
import { DeviceFullError, isQuotaError, rowKeyOfText, type EngineDisk, type Meta, type Out, type Pend } from "../disk/contract";
import { appVersion as countOf, CountedMap } from "../disk/countedMap";
import { Live, type AckedChanges, type Step, type TextPrint, type Unit } from "../live";
import { ANYONE, withRevs, type View } from "../view";
import { kindOf, rowKey, splitRowKey, textKey, type Entry, type Mutation, type Row } from "../model";
import { copyOwn, ownOf } from "../own";
import type { Actor, App } from "../run";
import { TEXT_MUTATION } from "../text";
import { UploadsHeld } from "../uploads";
import { ON_DISK, quietly, readWordsWith, WordsNotRead, type Words } from "../words";
import { Batch } from "./batch";
import { Queue } from "./queue";
import type { Transport } from "./transport";
import { CHANGES_TOLD_MAX, WORDS_RAM_MAX, type BootOptions } from "./types";
import { watchMap } from "./watch";
import { WordsBudget } from "./wordsBudget";

/** How `land` brings the view to a batch. */
export interface LandHow {
  /** The change as it ran at the press. */
  unit?: Unit;
  /** Puts the view back when the write fails. */
  undo?: () => void;
  /** The view's changes are already being kept. */
  begun?: boolean;
  /** The rows to tell, when the caller knows them. */
  keys?: ReadonlySet<string>;
  /** Tell `onChange` even when no row changed. */
  tell?: boolean;
}

type Shown = { row: Row | undefined; prints: Map<string, TextPrint> };

export class EngineFrame {
  facts: unknown;
  live: Live;
  readonly queued = new Queue();
  readonly words = new WordsBudget();
  /** Row key -> the acked row it held before (undefined: none), since the view last caught up. */
  movedRows = new Map<string, Row | undefined>();
  movedTexts = new Set<string>();
  movedHeld = new Set<string>();
  movedQueue = false;
  whole = true;
  /** Settles once the change being written is in the live view. */
  settled: Promise<void> = Promise.resolve();
  watchers = 0;
  full: { used: unknown; limit: unknown; landed: unknown } | undefined;
  uploadWait: { code: string; until: number } | undefined;
  readonly uploadsHeld = new UploadsHeld();
  who: Actor | undefined;
  readonly now: () => number;
  readonly newId: () => string;
  private readonly surface: (error: unknown) => void;
  private readonly stepOf = new WeakMap<Pend, Step>();
  private chain: Promise<unknown> = Promise.resolve();
  private readonly appliedWatchers = new Set<(entries: readonly Entry[]) => void>();

  /** The row keys the live view changed. */
  onChange?: (keys: readonly string[]) => void;
  /** This device's queue moved. */
  onQueue?: () => void;
  /** A change that wants sending was written; urgent when a sitting ended with a change of it unsent. */
  onWork?: (urgent: boolean) => void;
  /** The person edited something not yet written. */
  onEditing?: (at: number) => void;
  /** The entries the drain applied, in seq order, once on disk. */
  onApplied?: (entries: readonly Entry[]) => void;

  protected constructor(
    readonly disk: EngineDisk,
    readonly app: App,
    readonly net: Transport,
    options: BootOptions,
  ) {
    this.facts = options.facts ?? emptyFacts;
    this.now = options.now ?? Date.now;
    this.newId = options.newId ?? mintId;
    this.who = options.actor;
    this.surface = options.surface ?? ((e) => queueMicrotask(() => {
      throw e;
    }));
    this.live = Live.empty(app, { rows: this.rowsMap, texts: this.textsMap }, this.facts);
    for (const p of this.pendMap.values()) this.queued.set(p);
    this.watchDisk();
    readWordsWith(this.textsMap as Map<string, unknown>, (keys) => this.readWords(keys));
  }

  /** Boot's own work: meta written when the disk has none, the view worked out whole. */
  protected async start(): Promise<void> {
    if (this.disk.mem.meta?.get("meta") === undefined) {
      const b = new Batch(this.disk);
      const meta: Meta = { device: this.newId(), nextN: 1, nextK: 1, cursor: 0, booted: false };
      b.put("meta", "meta", meta);
      await b.commit();
    }
    // Nothing listens yet: the view is worked out whole without keeping what it was.
    await this.catchUp(false);
  }

  // ---- the disk's maps -----------------------------------------------------------------------

  get rowsMap(): Map<string, Row> {
    return this.disk.mem.rows as Map<string, Row>;
  }
  get textsMap(): Map<string, Words> {
    return this.disk.mem.texts as Map<string, Words>;
  }
  get pendMap(): Map<number, Pend> {
    return this.disk.mem.pend as Map<number, Pend>;
  }
  get refusedMap(): Map<number, Pend> {
    return this.disk.mem.refused as Map<number, Pend>;
  }
  get meta(): Meta {
    return this.disk.mem.meta?.get("meta") as Meta;
  }
  get out(): Out | undefined {
    return this.disk.mem.meta?.get("out") as Out | undefined;
  }
  get device(): string {
    return this.meta?.device ?? "";
  }
  get actor(): Actor {
    return this.who ?? ANYONE;
  }

  /** Whether what the view shows lags what the disk holds. */
  get behind(): boolean {
    return this.whole || this.movedQueue || this.movedRows.size > 0 || this.movedTexts.size > 0;
  }

  private tooMany(): void {
    if (this.movedRows.size + this.movedTexts.size <= CHANGES_TOLD_MAX) return;
    this.wholeNext();
  }

  /** Nothing is told apart any more: the view is worked out whole next time. */
  wholeNext(): void {
    this.movedRows = new Map();
    this.movedTexts = new Set();
    this.movedHeld = new Set();
    this.whole = true;
  }

  private watchDisk(): void {
    watchMap<string, Row>(this.rowsMap, {
      set: (key, _value, had, old) => this.rowMoved(key, had ? old : undefined),
      delete: (key, old) => this.rowMoved(key, old),
      clear: () => this.wholeNext(),
    });
    watchMap<string, Words>(this.textsMap, {
      set: (key, value, had) => {
        this.words.count(key, value);
        this.textMoved(key, !had);
      },
      delete: (key) => {
        this.words.uncount(key);
        this.textMoved(key, true);
      },
      clear: () => {
        this.words.clear();
        this.wholeNext();
      },
    });
    watchMap<number, Pend>(this.pendMap, {
      set: (_key, value) => {
        this.queued.set(value);
        this.movedQueue = true;
      },
      delete: (key) => {
        this.queued.delete(key);
        this.movedQueue = true;
      },
      clear: () => {
        this.queued.clear();
        this.movedQueue = true;
      },
    });
  }

  private rowMoved(key: string, was: Row | undefined): void {
    if (this.whole || this.movedRows.has(key)) return;
    this.movedRows.set(key, was);
    this.tooMany();
  }

  private textMoved(key: string, cameOrWent: boolean): void {
    if (this.whole) return;
    const row = rowKeyOfText(key);
    this.movedTexts.add(row);
    if (cameOrWent) this.movedHeld.add(row);
    this.tooMany();
  }

  // ---- steps ---------------------------------------------------------------------------------

  /** Runs fn after every step asked before it, whatever they ended in. */
  run<T>(fn: () => T | Promise<T>): Promise<T> {
    const out = this.chain.then(fn);
    const after = (): void => this.afterStep();
    this.chain = out.then(after, after);
    return out;
  }

  private afterStep(): void {
    if (this.disk.readTexts === undefined) return;
    // Words the disk laid into RAM before the engine watched count as the oldest, from the first
    // step on (counting them at boot would double its cost on a large shelf).
    this.words.seed(this.textsMap);
    if (this.words.bytes <= WORDS_RAM_MAX) return;
    const kept = this.keptRows();
    this.words.trim(this.textsMap, (key) => kept.has(rowKeyOfText(key)));
  }

  /** Rows whose words a pending change needs: those it wrote in the view, and those a text change names. */
  private keptRows(): Set<string> {
    const out = new Set<string>(this.live.writers.keys());
    for (const p of this.queued.list) if (p.text !== undefined) out.add(rowKey(p.text.kind, p.text.id));
    return out;
  }

  /** Waits until the change being written is in the view. */
  async ready(): Promise<void> {
    for (;;) {
      const s = this.settled;
      await s;
      if (s === this.settled) return;
    }
  }

  /** Calls a listener; its exception surfaces later and never breaks the step. */
  tell<A extends unknown[]>(hook: ((...args: A) => void) | undefined, ...args: A): void {
    if (hook === undefined) return;
    try {
      hook(...args);
    } catch (e) {
      this.surface(e);
    }
  }

  /** A pending change as the view runs it; made once per change object. */
  step(p: Pend): Step {
    const known = this.stepOf.get(p);
    if (known !== undefined) return known;
    const s = stepFor(p);
    this.stepOf.set(p, s);
    return s;
  }

  /** Records the step of a change made at the press (the same step `stepFor` would make). */
  stepIs(p: Pend, step: Step): void {
    this.stepOf.set(p, step);
  }

  steps(list: readonly Pend[]): Step[] {
    return list.map((p) => this.step(p));
  }

  /**
   * Runs the view's steps again where their reads moved (all of them when whole); answers an
   * undo that puts the view back and restores what was told apart.
   */
  async rework(list: readonly Pend[], options: { pre?: readonly Unit[]; whole?: boolean } = {}): Promise<() => void> {
    const saved = { rows: this.movedRows, texts: this.movedTexts, held: this.movedHeld, queue: this.movedQueue, whole: this.whole };
    const acked: AckedChanges | undefined = saved.whole ? undefined : { rows: saved.rows, texts: saved.texts, held: saved.held };
    this.movedRows = new Map();
    this.movedTexts = new Set();
    this.movedHeld = new Set();
    this.movedQueue = false;
    this.whole = false;
    const restore = (): void => {
      for (const [key, was] of saved.rows) this.movedRows.set(key, was);
      for (const key of saved.texts) this.movedTexts.add(key);
      for (const key of saved.held) this.movedHeld.add(key);
      this.movedQueue ||= saved.queue;
      if (saved.whole) this.wholeNext();
      this.tooMany();
    };
    let undo: () => void;
    try {
      const opts: { whole?: boolean; pre?: readonly Unit[] } = { whole: saved.whole || options.whole === true };
      if (options.pre !== undefined) opts.pre = options.pre;
      undo = await this.live.rework(this.steps(list), acked, this.device, this.actor, opts);
    } catch (e) {
      restore();
      this.wholeNext();
      throw e;
    }
    return () => {
      undo();
      restore();
    };
  }

  /** Brings the view up to the disk when it lags, telling what moved; settles the disk's epoch. */
  async catchUp(tell = true): Promise<void> {
    const epoch = this.disk.epoch;
    if (this.behind && !tell) await this.rework(this.queued.list);
    else if (this.behind) {
      this.live.begin();
      const taken = this.movedShown();
      await this.rework(this.queued.list);
      this.tellChanged(this.live.changes(taken), false);
    }
    this.disk.settle(epoch);
  }

  /** Puts the view back and tells what moved meanwhile. */
  abandon(undo: (() => void) | undefined): void {
    undo?.();
    this.tellChanged(this.live.changes(), false);
  }

  private tellChanged(keys: ReadonlySet<string>, always: boolean): void {
    if (keys.size > 0 || always) this.tell(this.onChange, [...keys]);
  }

  /** Writes a batch and brings the view to it. */
  async land(b: Batch, how: LandHow = {}): Promise<void> {
    if (how.unit === undefined && how.undo === undefined && how.begun !== true && !this.behind && !b.writes("rows") && !b.writes("texts") && !b.writes("pend")) {
      await this.write(b);
      if (how.tell === true) this.tellChanged(new Set(), true);
      return;
    }
    if (how.begun !== true) this.live.begin();
    const taken = this.batchShown(b);
    for (const [key, shown] of this.movedShown()) taken.set(key, shown);
    let settle = (): void => undefined;
    this.settled = new Promise<void>((resolve) => (settle = resolve));
    try {
      try {
        await b.commit();
      } catch (e) {
        how.undo?.();
        this.live.changes();
        throw deviceFull(e);
      }
      if (how.unit !== undefined && this.fits(how.unit, b)) {
        this.live.take(how.unit);
        this.movedQueue = false;
      } else {
        await this.rework(this.queued.list, how.unit === undefined ? {} : { pre: [how.unit] });
      }
    } finally {
      settle();
    }
    // Rows acknowledged without changing what the view shows (a delete the service took) are
    // told too: readers that keep acknowledged rows apart from the view must hear of them.
    const keys = new Set(how.keys ?? this.live.changes(taken));
    for (const key of b.written("rows")) keys.add(String(key));
    this.tellChanged(keys, how.tell === true);
    if (b.movesQueue()) this.tell(this.onQueue);
  }

  /**
   * Whether the unit run at the press can be taken as it stands: last in the view, nothing acked
   * moved, and every other change the batch wrote already in the view as written. The change
   * itself was put from the very step the unit ran (its waits and hash are not part of a step),
   * so its step is handed on to the disk's copy of it.
   */
  private fits(unit: Unit, b: Batch): boolean {
    if (this.whole || this.movedRows.size > 0 || this.movedTexts.size > 0) return false;
    if (unit.steps.length !== 1 || !this.live.isLast(unit.ord)) return false;
    const step = unit.steps[0] as Step;
    for (const key of b.written("pend")) {
      const p = this.queued.get(key as number);
      const m = this.live.members.get(key as number);
      if (key === step.k) {
        if (p === undefined || p.at !== step.at || p.text?.mine !== step.words || p.mid !== step.mutation.id) return false;
      } else if (p === undefined ? m !== undefined : m === undefined || !sameStep(this.step(p), m.unit.steps[m.index] as Step)) {
        return false;
      }
    }
    const p = this.queued.get(step.k) as Pend;
    if (!this.stepOf.has(p)) this.stepOf.set(p, step);
    return true;
  }

  /** Commits a batch without touching the view; tells `onQueue` when it moved the queue. */
  async write(b: Batch): Promise<void> {
    if (b.empty) return;
    try {
      await b.commit();
    } catch (e) {
      throw deviceFull(e);
    }
    if (b.movesQueue()) this.tell(this.onQueue);
  }

  // ---- what the view showed before -----------------------------------------------------------

  /** The row and prints of `key` as `end` (the view after every unit, made once a pass) shows them. */
  private shownNow(key: string, end: View): Shown {
    const [kind, id] = splitRowKey(key);
    const prints = new Map<string, TextPrint>();
    for (const field of kindOf(this.app.kinds, kind)?.text ?? []) {
      const p = end.print(kind, id, field);
      if (p !== undefined) prints.set(field, p);
    }
    return { row: end.row(kind, id), prints };
  }

  /** The rows and texts a batch writes as the view shows them now. */
  private batchShown(b: Batch): Map<string, Shown> {
    const out = new Map<string, Shown>();
    const end = this.live.view(Infinity);
    for (const key of b.written("rows")) out.set(String(key), this.shownNow(String(key), end));
    for (const key of b.written("texts")) {
      const rk = rowKeyOfText(String(key));
      if (!out.has(rk)) out.set(rk, this.shownNow(rk, end));
    }
    return out;
  }

  /** The rows another writer moved, as the view showed them over the acked rows they replaced. */
  private movedShown(): Map<string, Shown> {
    const out = new Map<string, Shown>();
    for (const [key, was] of this.movedRows) out.set(key, this.shownOver(key, was));
    return out;
  }

  private shownOver(key: string, was: Row | undefined): Shown {
    const [kind] = splitRowKey(key);
    const writers = this.live.writers.get(key);
    const unit = writers?.[writers.length - 1];
    const broken = unit !== undefined && (this.live.breaks.get(key)?.[0] ?? Infinity) <= unit.ord;
    let row: Row | undefined = was;
    if (unit !== undefined) {
      const written = unit.rows.get(key);
      row = written === null || written === undefined ? undefined : withRevs(written, broken ? undefined : was);
    }
    const prints = new Map<string, TextPrint>();
    if (row !== undefined) {
      const [, id] = splitRowKey(key);
      for (const field of kindOf(this.app.kinds, kind)?.text ?? []) {
        const hash = was?.texts[field]?.hash ?? "";
        const words = this.live.textsOver.get(textKey(kind, id, field));
        if (words !== undefined) prints.set(field, hashText(words) === hash ? { acked: hash } : words);
        else prints.set(field, broken ? "" : { acked: hash });
      }
    }
    return { row, prints };
  }

  // ---- words ---------------------------------------------------------------------------------

  /** Words in RAM at once; words only on disk in one read, put back into RAM and counted. */
  async readWords(keys: readonly string[]): Promise<Map<string, string>> {
    return this.wordsOf(keys, true);
  }

  /** Acked words from RAM or one disk read, nothing kept in RAM. */
  async ackedWords(keys: readonly string[]): Promise<Map<string, string>> {
    return this.wordsOf(keys, false);
  }

  private async wordsOf(keys: readonly string[], keep: boolean): Promise<Map<string, string>> {
    const out = new Map<string, string>();
    const missing: string[] = [];
    for (const key of keys) {
      const words = this.textsMap.get(key);
      if (typeof words === "string") out.set(key, words);
      else if (words === ON_DISK) missing.push(key);
    }
    if (missing.length === 0 || this.disk.readTexts === undefined) return out;
    for (const [key, words] of await this.disk.readTexts(missing)) {
      out.set(key, words);
      if (keep && this.textsMap.get(key) === ON_DISK) {
        quietly(this.textsMap, key, words);
        this.words.count(key, words);
      }
    }
    return out;
  }

  async ackedText(kind: string, id: string, field: string): Promise<string | undefined> {
    const key = textKey(kind, id, field);
    return (await this.ackedWords([key])).get(key);
  }

  ackedRow(kind: string, id: string): Row | undefined {
    return this.rowsMap.get(rowKey(kind, id));
  }

  ackedRows(kind?: string): Row[] {
    const out: Row[] = [];
    for (const row of this.rowsMap.values()) if (kind === undefined || row.kind === kind) out.push(row);
    return out;
  }

  // ---- reads ---------------------------------------------------------------------------------

  async row(kind: string, id: string): Promise<Row | undefined> {
    await this.ready();
    return this.live.row(kind, id);
  }

  async rows(kind: string): Promise<Row[]> {
    await this.ready();
    return this.live.rows(kind);
  }

  /** The rows of a kind that pending changes wrote, as the view shows them (undefined: none
   * shown); every other row of the kind shows as acked. What a reader needs who holds the acked
   * rows already, without the whole view of a large shelf made again. */
  async rowsWritten(kind: string): Promise<{ id: string; row: Row | undefined }[]> {
    await this.ready();
    const keys = this.live.byKind.get(kind);
    if (keys === undefined || keys.size === 0) return [];
    const view = this.live.view(Infinity);
    const out: { id: string; row: Row | undefined }[] = [];
    for (const key of keys.keys()) {
      const id = splitRowKey(key)[1];
      out.push({ id, row: view.row(kind, id) });
    }
    return out;
  }

  /** The field's last pending text change, or undefined. */
  lastText(kind: string, id: string, field: string, list: readonly Pend[] = this.queued.list): Pend | undefined {
    for (let i = list.length - 1; i >= 0; i--) {
      const t = (list[i] as Pend).text;
      if (t !== undefined && t.kind === kind && t.id === id && t.field === field) return list[i];
    }
    return undefined;
  }

  /** The words shown: the last pending text change's, unless the view's text moved after it; else the view's. */
  async text(kind: string, id: string, field: string): Promise<string | undefined> {
    await this.ready();
    return this.textNow(kind, id, field);
  }

  /** As `text`, without waiting for the change being written. */
  async textNow(kind: string, id: string, field: string): Promise<string | undefined> {
    const own = this.ownWords(kind, id, field);
    if (own !== undefined) return own;
    return this.live.textAsync(kind, id, field);
  }

  private ownWords(kind: string, id: string, field: string): string | undefined {
    const p = this.lastText(kind, id, field);
    if (p === undefined || this.live.textMovedAfter(textKey(kind, id, field), p.k)) return undefined;
    if (this.live.row(kind, id) === undefined) return undefined;
    return p.text?.mine;
  }

  /** Whether the words shown are in RAM or on the disk. */
  textHeld(kind: string, id: string, field: string): boolean {
    return this.ownWords(kind, id, field) !== undefined || this.live.textHeld(kind, id, field);
  }

  /** The words a pending change shows, else what the view wrote; nothing read from the disk. */
  pendingWords(kind: string, id: string, field: string): string | undefined {
    return this.ownWords(kind, id, field) ?? this.live.textWritten(kind, id, field);
  }

  /** The ids whose text a pending change shows otherwise than acked. */
  showingOwnWords(kind: string, field: string, ids: readonly string[]): string[] {
    const out: string[] = [];
    for (const id of ids) {
      const shown = this.pendingWords(kind, id, field);
      if (shown === undefined) continue;
      const acked = this.textsMap.get(textKey(kind, id, field));
      if (acked === shown) continue;
      const hash = this.rowsMap.get(rowKey(kind, id))?.texts[field]?.hash;
      if (typeof acked === "string" && hash !== undefined && hashText(shown) === hash) continue;
      if (acked === ON_DISK && hash !== undefined && hashText(shown) === hash) continue;
      out.push(id);
    }
    return out;
  }

  /** Every id of the kind whose text a pending change shows otherwise than acked: only the
   * texts pending changes wrote are looked at, so a settled shelf of any size costs nothing. */
  idsShowingOwnWords(kind: string, field: string): string[] {
    const prefix = kind + "\0";
    const suffix = "\0" + field;
    const ids = new Set<string>();
    for (const tk of this.live.textsOver.keys()) {
      if (tk.startsWith(prefix) && tk.endsWith(suffix) && tk.length > prefix.length + suffix.length) ids.add(tk.slice(prefix.length, tk.length - suffix.length));
    }
    for (const p of this.queued.list) if (p.text !== undefined && p.text.kind === kind && p.text.field === field) ids.add(p.text.id);
    return ids.size === 0 ? [] : this.showingOwnWords(kind, field, [...ids]);
  }

  mutations(): string[] {
    return Object.keys(this.app.mutators);
  }

  readLog(after: number): Promise<unknown> {
    return this.net.log(after);
  }

  readHistory(kind: string, id: string, before?: number, limit?: number): Promise<unknown> {
    if (this.net.history === undefined) return Promise.reject(new Error("engine: this shelf's transport serves no history"));
    return this.net.history(kind, id, before, limit);
  }

  // ---- queue queries (no wait) ---------------------------------------------------------------

  pending(): Pend[] {
    return [...this.queued.list];
  }

  refused(): Pend[] {
    return [...this.refusedMap.values()].sort((a, b) => a.k - b.k);
  }

  owed(): Pend[] {
    return this.queued.list.filter((p) => p.state !== "done");
  }

  private unsentFree(): Pend[] {
    return this.queued.list.filter((p) => p.state === "unsent" && !this.queued.held.has(p.k));
  }

  oldestUnsent(): number | undefined {
    let out: number | undefined;
    for (const p of this.unsentFree()) if (out === undefined || p.at < out) out = p.at;
    return out;
  }

  newestUnsent(): number | undefined {
    let out: number | undefined;
    for (const p of this.unsentFree()) {
      const at = p.changed ?? p.at;
      if (out === undefined || at > out) out = at;
    }
    return out;
  }

  /** Change number -> the check's reason, for each pending change the actor's standing no longer covers. */
  async beyond(): Promise<Map<number, string>> {
    await this.ready();
    const out = new Map<number, string>();
    for (const p of this.queued.list) {
      const ran = this.live.ranOf(p.k);
      if (ran !== undefined && "touched" in ran && ran.beyond !== undefined) out.set(p.k, ran.beyond);
    }
    return out;
  }

  // ---- the app's stores ----------------------------------------------------------------------

  appRows(store: string): CountedMap<string | number, unknown> {
    const map = this.disk.mem["app:" + store];
    return map instanceof CountedMap ? map : map !== undefined ? (map as CountedMap<string | number, unknown>) : new CountedMap();
  }

  appVersion(store: string): number {
    return countOf(this.disk.mem["app:" + store]);
  }

  // ---- listeners and settings ----------------------------------------------------------------

  /** Hears the entries the drain applied; answers how to stop. */
  watchApplied(fn: (entries: readonly Entry[]) => void): () => void {
    this.appliedWatchers.add(fn);
    return () => this.appliedWatchers.delete(fn);
  }

  /** Tells the drain's listeners of entries applied and on disk. */
  applied(entries: readonly Entry[]): void {
    if (entries.length === 0) return;
    this.tell(this.onApplied, entries);
    for (const fn of [...this.appliedWatchers]) this.tell(fn, entries);
  }

  /** The person edited something not yet written. */
  editing(): void {
    this.tell(this.onEditing, this.now());
  }

  /** A different facts reader makes the view be worked out whole; the same one brings it up to the disk. */
  setFacts(facts: unknown): Promise<void> {
    return this.run(async () => {
      if (facts !== this.facts) {
        this.facts = facts;
        this.live.facts = facts;
        this.wholeNext();
      }
      await this.catchUp();
      await this.land(new Batch(this.disk));
    });
  }

  /** The person the view runs as; the view is worked out whole. */
  setActor(actor: Actor | undefined): Promise<void> {
    return this.run(async () => {
      this.who = actor;
      this.wholeNext();
      await this.catchUp();
      await this.land(new Batch(this.disk));
    });
  }

  get actorNow(): Actor | undefined {
    return this.who;
  }

  /** A reply's count of watching devices; going from none to some wants the queue sent. */
  seeWatchers(body: Record<string, unknown>): void {
    const w = body.w;
    if (typeof w !== "number" || !Number.isFinite(w)) return;
    const was = this.watchers;
    this.watchers = w;
    if (was === 0 && w > 0) this.tell(this.onWork, false);
  }

  /** Whether the app has a mutator of that name as its own member. */
  hasMutator(name: string): boolean {
    return ownOf(this.app.mutators, name) !== undefined;
  }
}

const emptyFacts = Object.freeze({});

/**
 * A pending change as the view runs it: its mutation (a text change as the text mutation over
 * its field, a gesture with its row base when it names one by row), its time and k, and a text
 * change's words, which the view sets whole over whatever the text is.
 */
export function stepFor(p: Pend): Step {
  const mutation: Mutation = { id: p.mid, name: p.name, args: p.args };
  if (p.text !== undefined) {
    const args = copyOwn(p.args);
    args.kind = p.text.kind;
    args.id = p.text.id;
    args.field = p.text.field;
    mutation.name = TEXT_MUTATION;
    mutation.args = args as Mutation["args"];
  } else if (p.base !== undefined && "row" in p.base) {
    mutation.base = { row: p.base.row };
  }
  for (const key of Object.keys(p.stamps ?? {})) (mutation as unknown as Record<string, unknown>)[key] = (p.stamps as Record<string, unknown>)[key];
  if (p.atomic !== undefined) mutation.atomic = p.atomic;
  const s: Step = { mutation, at: p.at, k: p.k };
  if (p.text !== undefined) s.words = p.text.mine;
  return s;
}

function deviceFull(e: unknown): unknown {
  if (e instanceof DeviceFullError || !isQuotaError(e)) return e;
  return new DeviceFullError(e);
}

/** Whether two steps run alike: the same k, time, words and mutation. */
export function sameStep(a: Step, b: Step): boolean {
  return a === b || (a.k === b.k && a.at === b.at && a.words === b.words && (a.mutation === b.mutation || canonicalJson(a.mutation) === canonicalJson(b.mutation)));
}

export { WordsNotRead };
