// The live view: the acked rows with every pending change of the device's queue run over them
// in order. Each pending change (or atomic group) runs once as a unit at its place; the view
// remembers what each unit read and wrote, and when the acked rows or the queue change it runs
// again only the units whose reads changed, in place order, passing a difference on only where
// a rerun leaves a row otherwise than before.
//
//   rework:  units in place stay ──► changed keys reported ──► readers due (min-heap)
//                 ▲                                               │ run smallest place
//                 └──────── a rerun that leaves a row otherwise ◄─┘ (reports onwards)
//
// Single-threaded; the acked maps belong to the thread that owns the engine.

import { indexKeyOf, slotOf } from "./changedRows";
import { firstAfter, insertNumber, insertPlaced, PlaceHeap, removeNumber, removePlaced } from "./liveIndex";
import { ATOMIC_REFUSED, kindOf, rowKey, splitRowKey, textKey, type Mutation, type Row, type Touch } from "./model";
import { ackedIndex, type RowIndex } from "./rowIndex";
import type { Actor, App } from "./run";
import { View } from "./view";
import { readWords, WordsNotRead, type Words } from "./words";

export interface Step {
  mutation: Mutation;
  at: number;
  k: number;
  /** The device's whole words of a text save: a blind step sets them over whatever the text is. */
  words?: string;
}

export type Ran = { touched: Touch[]; partial?: Record<string, { kind: string; id: string }[]>; annotations?: Record<string, unknown>; weight?: number; beyond?: string } | { refused: string };

export interface Acked {
  rows: Map<string, Row>;
  texts: Map<string, Words>;
}

export interface AckedChanges {
  /** Row key -> the acked row before the change (undefined: there was none). */
  rows: ReadonlyMap<string, Row | undefined>;
  /** Row keys whose acked texts changed. */
  texts?: ReadonlySet<string>;
  /** Row keys whose words became held or not held on the device. */
  held?: ReadonlySet<string>;
}

export type TextPrint = string | { acked: string };

export interface Unit {
  ord: number;
  steps: Step[];
  reads: Set<string>;
  /** The answers of the unit's index reads: their rows were read, and are reached through the slot. */
  listed: readonly (readonly Row[])[];
  slots: Set<string>;
  kinds: Set<string>;
  rows: Map<string, Row | null>;
  texts: Map<string, string>;
  by: Map<string, number>;
  rans: Ran[];
  fresh: Set<string>;
  blind: boolean;
  /** Rows as shown, with the acked revisions they were worked out from. */
  shown: Map<string, { broken: boolean; acked: Row | undefined; row: Row }>;
}

/** What a rework did, undone in reverse: a unit put in, taken out, or put in the place of another. */
type Logged = ["insert" | "remove", Unit] | ["swap", Unit, Unit];

const isRefused = (ran: Ran): ran is { refused: string } => "refused" in ran;

function sameStep(x: Step, y: Step): boolean {
  return x.k === y.k && x.at === y.at && x.words === y.words && (x.mutation === y.mutation || sameJson(x.mutation, y.mutation));
}

function sameSteps(a: readonly Step[], b: readonly Step[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (!sameStep(a[i] as Step, b[i] as Step)) return false;
  return true;
}

/** Steps grouped into units: a step, or consecutive steps of one atomic id. */
export function unitsOf(steps: readonly Step[]): Step[][] {
  const out: Step[][] = [];
  for (const step of steps) {
    const last = out[out.length - 1];
    const id = step.mutation.atomic?.id;
    if (last !== undefined && id !== undefined && last[0]?.mutation.atomic?.id === id) last.push(step);
    else out.push([step]);
  }
  return out;
}

export class Live {
  readonly units = new Map<number, Unit>();
  readonly places: number[] = [];
  readonly members = new Map<number, { unit: Unit; index: number }>();
  readonly writers = new Map<string, Unit[]>();
  readonly textWriters = new Map<string, Unit[]>();
  readonly breaks = new Map<string, number[]>();
  readonly textsOver = new Map<string, string>();
  readonly bySlot = new Map<string, Map<string, number>>();
  readonly byKind = new Map<string, Map<string, number>>();
  readonly readers = new Map<string, Set<Unit>>();
  readonly slotReaders = new Map<string, Set<Unit>>();
  readonly kindReaders = new Map<string, Set<Unit>>();
  top = 0;
  private before: Map<string, { row: Row | undefined; prints: Map<string, TextPrint> }> | undefined;
  /** Words read from the disk for runs: never laid into the acked maps. */
  readonly wordsRead = new Map<string, string>();

  constructor(
    readonly app: App,
    readonly acked: Acked,
    public facts: unknown,
  ) {}

  static empty(app: App, acked: Acked, facts?: unknown): Live {
    return new Live(app, acked, facts);
  }

  static async replay(app: App, acked: Acked, steps: readonly Step[], device: string, actor: Actor, facts?: unknown, onRan?: (step: Step, ran: Ran) => void): Promise<Live> {
    const live = Live.empty(app, acked, facts);
    await live.runOver(steps, device, actor, onRan);
    return live;
  }

  // ---- reads after every pending change ----------------------------------------------------

  view(place: number, record = false): View {
    return new View(this, place, record);
  }
  row(kind: string, id: string): Row | undefined {
    return this.view(Infinity).row(kind, id);
  }
  text(kind: string, id: string, field: string): string | undefined {
    return this.view(Infinity).text(kind, id, field);
  }
  textAsync(kind: string, id: string, field: string): Promise<string | undefined> {
    return this.view(Infinity).textAsync(kind, id, field);
  }
  print(kind: string, id: string, field: string): TextPrint | undefined {
    return this.view(Infinity).print(kind, id, field);
  }
  /** Whether the device holds the words, in memory or on disk. */
  textHeld(kind: string, id: string, field: string): boolean {
    const key = textKey(kind, id, field);
    return this.textWriters.has(key) || this.acked.texts.has(key);
  }
  /** The words a pending change left, unless the row is removed. */
  textWritten(kind: string, id: string, field: string): string | undefined {
    if (this.row(kind, id) === undefined) return undefined;
    return this.textsOver.get(textKey(kind, id, field));
  }
  rows(kind: string): Row[] {
    return this.view(Infinity).rows(kind);
  }
  find(kind: string, index: string, key: string): Row[] {
    return this.view(Infinity).find(kind, index, key);
  }
  lastChange(kind: string, id: string): number | undefined {
    return this.view(Infinity).lastChange(kind, id);
  }
  writtenRows(): string[] {
    return [...this.writers.keys()];
  }
  /** Acked words, read through the disk's reader when only the disk holds them. */
  words(key: string): Promise<string | undefined> {
    return readWords(this.acked.texts as Map<string, unknown>, key);
  }

  /** The acked rows by their index keys (built once per map of acked rows). */
  ackedIndex(): RowIndex | undefined {
    if (this.index === undefined || this.index.rows !== this.acked.rows) this.index = { rows: this.acked.rows, index: ackedIndex(this.app.kinds, this.acked.rows) };
    return this.index.index;
  }
  private index: { rows: Map<string, Row>; index: RowIndex | undefined } | undefined;

  placeOf(step: Step): number {
    return step.k > this.top ? step.k : Math.floor(this.top) + 1;
  }
  last(): number {
    return this.top;
  }
  isLast(place: number): boolean {
    return place >= this.top;
  }
  ranOf(k: number): Ran | undefined {
    const m = this.members.get(k);
    return m === undefined ? undefined : m.unit.rans[m.index];
  }
  textMovedAfter(key: string, k: number): boolean {
    const m = this.members.get(k);
    const ord = m?.unit.ord ?? k;
    if (firstAfter(this.textWriters.get(key), ord) !== undefined) return true;
    const rk = key.slice(0, key.lastIndexOf("\0"));
    for (let u = firstAfter(this.writers.get(rk), ord); u !== undefined; u = firstAfter(this.writers.get(rk), u.ord)) if (u.rows.get(rk) === null) return true;
    return false;
  }

  // ---- running -----------------------------------------------------------------------------

  /** The step run at its place and taken unless refused. */
  async apply(step: Step, device: string, actor: Actor, atPress: boolean, weigh = false): Promise<Ran> {
    const unit = await this.runUnit([step], this.placeOf(step), device, actor, atPress, weigh);
    if (!isRefused(unit.rans[0] as Ran)) this.insert(unit);
    return unit.rans[0] as Ran;
  }

  async runOver(steps: readonly Step[], device: string, actor: Actor, onRan?: (step: Step, ran: Ran) => void): Promise<void> {
    for (const group of unitsOf(steps)) {
      const unit = await this.runUnit(group, this.placeOf(group[0] as Step), device, actor, false, true);
      this.insert(unit);
      group.forEach((s, i) => onRan?.(s, unit.rans[i] as Ran));
    }
  }

  /** Runs steps as one unit at a place: a group is whole only when every member ran. */
  async runUnit(steps: readonly Step[], place: number, device: string, actor: Actor, atPress: boolean, weigh: boolean, at?: number): Promise<Unit> {
    for (let attempt = 0; ; attempt++) {
      const view = this.view(place, true);
      const rans: Ran[] = [];
      try {
        for (const step of steps) {
          let ran: Ran;
          try {
            ran = await view.apply(at === undefined ? step : { ...step, at }, device, actor, atPress, weigh);
          } catch (e) {
            if (e instanceof WordsNotRead) throw e;
            ran = { refused: "fault" };
          }
          rans.push(ran);
          if (isRefused(ran)) break;
        }
      } catch (e) {
        // Words only the disk holds: read them for the runs, and run the unit again.
        if (!(e instanceof WordsNotRead) || attempt > steps.length + 8) throw e;
        const words = await readWords(this.acked.texts as Map<string, unknown>, e.key);
        this.wordsRead.set(e.key, words ?? "");
        continue;
      }
      const refusedAt = rans.findIndex(isRefused);
      if (refusedAt >= 0 && steps.length > 1) {
        const own = rans[refusedAt] as { refused: string };
        const all = steps.map((_, i): Ran => (i === refusedAt ? own : { refused: ATOMIC_REFUSED }));
        return view.unit(steps, all, false);
      }
      return view.unit(steps, rans, refusedAt < 0);
    }
  }

  /** The step run again at its place under another clock, the group's earlier members first; nothing kept. */
  async ranUnder(k: number, at: number, device: string, actor: Actor): Promise<Ran | undefined> {
    const m = this.members.get(k);
    if (m === undefined) return undefined;
    const unit = await this.runUnit(m.unit.steps.slice(0, m.index + 1), m.unit.ord, device, actor, false, true, at);
    const ran = unit.rans[m.index];
    return ran === undefined || unit.rans.some(isRefused) ? undefined : ran;
  }

  // ---- the indexes -------------------------------------------------------------------------

  private slotsOf(row: Row | null | undefined): string[] {
    if (!row) return [];
    const indexes = kindOf(this.app.kinds, row.kind)?.indexes;
    if (indexes === undefined) return [];
    const out: string[] = [];
    for (const name of Object.keys(indexes)) {
      const at = indexKeyOf(indexes[name] as (v: Row["values"]) => unknown, row);
      if (at !== undefined) out.push(slotOf(row.kind, name) + "\0" + at);
    }
    return out;
  }

  private count(map: Map<string, Map<string, number>>, slot: string, key: string, by: number): void {
    let keys = map.get(slot);
    if (keys === undefined) map.set(slot, (keys = new Map()));
    const n = (keys.get(key) ?? 0) + by;
    if (n > 0) keys.set(key, n);
    else keys.delete(key);
    if (keys.size === 0) map.delete(slot);
  }

  /** What the keys a unit writes showed before this record began, each kept at its first writer; the view at the end made only when a key is new to the record. */
  private remember(unit: Unit, end?: View): void {
    const before = this.before;
    if (before === undefined) return;
    const keep = (key: string): void => {
      if (before.has(key)) return;
      end ??= this.view(Infinity);
      const [kind, id] = splitRowKey(key);
      before.set(key, { row: end.row(kind, id), prints: this.printsOf(end, kind, id) });
    };
    for (const key of unit.rows.keys()) keep(key);
    for (const tk of unit.texts.keys()) keep(tk.slice(0, tk.lastIndexOf("\0")));
  }

  private printsOf(view: View, kind: string, id: string): Map<string, TextPrint> {
    const out = new Map<string, TextPrint>();
    for (const field of kindOf(this.app.kinds, kind)?.text ?? []) {
      const p = view.print(kind, id, field);
      if (p !== undefined) out.set(field, p);
    }
    return out;
  }

  insert(unit: Unit): void {
    this.remember(unit);
    this.units.set(unit.ord, unit);
    insertNumber(this.places, unit.ord);
    unit.steps.forEach((s, index) => this.members.set(s.k, { unit, index }));
    if (unit.ord > this.top) this.top = unit.ord;
    this.indexIn(unit);
  }

  remove(unit: Unit): void {
    this.remember(unit);
    this.units.delete(unit.ord);
    removeNumber(this.places, unit.ord);
    unit.steps.forEach((s) => {
      if (this.members.get(s.k)?.unit === unit) this.members.delete(s.k);
    });
    this.top = this.places.length > 0 ? (this.places[this.places.length - 1] as number) : 0;
    this.indexOut(unit);
  }

  /**
   * One unit in place of another at the same place: as `remove` then `insert`. The new unit is
   * indexed before the old one leaves, so a key both hold is never taken out of its map and put
   * back. V8 keeps a deleted map entry in its bucket until the map is next rebuilt, so a key taken
   * out and put back over and over (a rerun unit, undone and run again) makes every look-up in
   * that bucket walk a longer chain.
   */
  swap(old: Unit, unit: Unit): void {
    if (old.ord !== unit.ord) {
      this.remove(old);
      this.insert(unit);
      return;
    }
    this.remember(old);
    this.remember(unit);
    this.units.set(unit.ord, unit);
    unit.steps.forEach((s, index) => this.members.set(s.k, { unit, index }));
    old.steps.forEach((s) => {
      if (this.members.get(s.k)?.unit === old) this.members.delete(s.k);
    });
    this.indexIn(unit);
    this.indexOut(old);
  }

  /** The unit added to the writers, breaks, counts and readers of what it wrote and read. */
  private indexIn(unit: Unit): void {
    for (const [key, row] of unit.rows) {
      let list = this.writers.get(key);
      if (list === undefined) this.writers.set(key, (list = []));
      insertPlaced(list, unit);
      if (row === null || unit.fresh.has(key)) {
        let b = this.breaks.get(key);
        if (b === undefined) this.breaks.set(key, (b = []));
        insertNumber(b, unit.ord);
      }
      for (const slot of this.slotsOf(row)) this.count(this.bySlot, slot, key, 1);
      this.count(this.byKind, splitRowKey(key)[0], key, 1);
    }
    for (const [tk, words] of unit.texts) {
      let list = this.textWriters.get(tk);
      if (list === undefined) this.textWriters.set(tk, (list = []));
      insertPlaced(list, unit);
      if (list[list.length - 1] === unit) this.textsOver.set(tk, words);
    }
    for (const r of unit.reads) this.addReader(this.readers, r, unit);
    for (const s of unit.slots) this.addReader(this.slotReaders, s, unit);
    for (const k of unit.kinds) this.addReader(this.kindReaders, k, unit);
  }

  /** The reverse of `indexIn`. */
  private indexOut(unit: Unit): void {
    for (const [key, row] of unit.rows) {
      const list = this.writers.get(key);
      if (list !== undefined) {
        removePlaced(list, unit);
        if (list.length === 0) this.writers.delete(key);
      }
      const b = this.breaks.get(key);
      if (b !== undefined && (row === null || unit.fresh.has(key))) {
        removeNumber(b, unit.ord);
        if (b.length === 0) this.breaks.delete(key);
      }
      for (const slot of this.slotsOf(row)) this.count(this.bySlot, slot, key, -1);
      this.count(this.byKind, splitRowKey(key)[0], key, -1);
    }
    for (const tk of unit.texts.keys()) {
      const list = this.textWriters.get(tk);
      if (list === undefined) continue;
      const wasLast = list[list.length - 1] === unit;
      removePlaced(list, unit);
      if (list.length === 0) {
        this.textWriters.delete(tk);
        this.textsOver.delete(tk);
      } else if (wasLast) this.textsOver.set(tk, (list[list.length - 1] as Unit).texts.get(tk) as string);
    }
    for (const r of unit.reads) this.readers.get(r)?.delete(unit);
    for (const s of unit.slots) this.slotReaders.get(s)?.delete(unit);
    for (const k of unit.kinds) this.kindReaders.get(k)?.delete(unit);
  }

  /**
   * Every unit taken out at once, each logged as removed. What they showed is remembered over
   * one view of them all: a unit's rows and texts show what their last writers made, and a key
   * is remembered at its first writer, so taking earlier units out first would show the same.
   */
  private removeAll(log: Logged[]): void {
    const end = this.before === undefined ? undefined : this.view(Infinity);
    for (const p of this.places) {
      const unit = this.units.get(p) as Unit;
      this.remember(unit, end);
      log.push(["remove", unit]);
    }
    this.units.clear();
    this.places.length = 0;
    this.members.clear();
    this.top = 0;
    for (const map of [this.writers, this.textWriters, this.breaks, this.textsOver, this.bySlot, this.byKind, this.readers, this.slotReaders, this.kindReaders]) map.clear();
  }

  private addReader(map: Map<string, Set<Unit>>, key: string, unit: Unit): void {
    let set = map.get(key);
    if (set === undefined) map.set(key, (set = new Set()));
    set.add(unit);
  }

  /** The unit at its place replaced. */
  take(unit: Unit): void {
    const old = this.units.get(unit.ord);
    if (old !== undefined) this.swap(old, unit);
    else this.insert(unit);
  }

  /** An independent view over the same acked state. */
  copy(): Live {
    const out = new Live(this.app, this.acked, this.facts);
    for (const p of this.places) out.insert(this.units.get(p) as Unit);
    return out;
  }

  // ---- telling what changed ----------------------------------------------------------------

  begin(): void {
    this.before = new Map();
  }

  /** Row keys whose live row or text prints differ from when `begin` was called; ends the record. */
  changes(taken?: ReadonlyMap<string, { row: Row | undefined; prints?: Map<string, TextPrint> }>): Set<string> {
    // The record ends here: its map is taken as it is.
    const before = this.before ?? new Map<string, { row: Row | undefined; prints: Map<string, TextPrint> }>();
    this.before = undefined;
    if (taken !== undefined) for (const [k, v] of taken) before.set(k, { row: v.row, prints: v.prints ?? before.get(k)?.prints ?? new Map() });
    const out = new Set<string>();
    const end = this.view(Infinity);
    for (const [key, was] of before) {
      const [kind, id] = splitRowKey(key);
      const now = end.row(kind, id);
      if (!sameJson(now ?? null, was.row ?? null)) {
        out.add(key);
        continue;
      }
      const prints = this.printsOf(end, kind, id);
      if (!samePrints(prints, was.prints)) out.add(key);
    }
    return out;
  }

  /** The live rows and text prints of the keys now. */
  snapshot(rowKeys: Iterable<string>, textKeys: Iterable<string>): { rows: Map<string, Row | undefined>; prints: Map<string, TextPrint | undefined> } {
    const end = this.view(Infinity);
    const rows = new Map<string, Row | undefined>();
    for (const key of rowKeys) {
      const [kind, id] = splitRowKey(key);
      rows.set(key, end.row(kind, id));
    }
    const prints = new Map<string, TextPrint | undefined>();
    for (const tk of textKeys) {
      const cut = tk.lastIndexOf("\0");
      const [kind, id] = splitRowKey(tk.slice(0, cut));
      prints.set(tk, end.print(kind, id, tk.slice(cut + 1)));
    }
    return { rows, prints };
  }

  // ---- the incremental rerun ---------------------------------------------------------------

  /** Brings the units to the steps over the acked rows as they now are; answers a function that puts the view back. */
  async rework(
    steps: readonly Step[],
    ackedChanges: AckedChanges | undefined,
    device: string,
    actor: Actor,
    options: { whole?: boolean; pre?: readonly Unit[]; onRan?: (step: Step, ran: Ran) => void } = {},
  ): Promise<() => void> {
    this.changedLog = [];
    try {
      return await this.reworkLogged(steps, ackedChanges, device, actor, options);
    } finally {
      this.changedLog = undefined;
    }
  }

  /** What this rework reported changed, and from which place: a unit run at the press is taken as it is unless it read one of them. */
  private changedLog: { key: string; slots: string[]; from: number }[] | undefined;

  private readChanged(unit: Unit, place: number): boolean {
    // The rows a listing answered are kept as its answers (a unit is made far more often than
    // asked this): their keys are gathered only here.
    let listed: Set<string> | undefined;
    const keysListed = (): Set<string> => {
      const keys = new Set<string>();
      for (const answer of unit.listed) for (const row of answer) keys.add(rowKey(row.kind, row.id));
      return keys;
    };
    for (const c of this.changedLog ?? []) {
      if (c.from >= place) continue;
      if (unit.reads.has(c.key) || unit.kinds.has(splitRowKey(c.key)[0])) return true;
      if ((listed ??= keysListed()).has(c.key)) return true;
      if (c.slots.some((slot) => unit.slots.has(slot))) return true;
    }
    return false;
  }

  private async reworkLogged(
    steps: readonly Step[],
    ackedChanges: AckedChanges | undefined,
    device: string,
    actor: Actor,
    options: { whole?: boolean; pre?: readonly Unit[]; onRan?: (step: Step, ran: Ran) => void },
  ): Promise<() => void> {
    const log: Logged[] = [];
    const put = (unit: Unit): void => {
      this.insert(unit);
      log.push(["insert", unit]);
    };
    const drop = (unit: Unit): void => {
      this.remove(unit);
      log.push(["remove", unit]);
    };
    // A unit run again at its place takes the old one's place in one step.
    const replace = (old: Unit | undefined, unit: Unit): void => {
      if (old === undefined) return put(unit);
      this.swap(old, unit);
      log.push(["swap", unit, old]);
    };
    const undo = (): void => {
      for (let i = log.length - 1; i >= 0; i--) {
        const [op, unit, old] = log[i] as Logged;
        if (op === "insert") this.remove(unit);
        else if (op === "remove") this.insert(unit);
        else this.swap(unit, old as Unit);
      }
    };
    // Words read from the disk before the acked texts changed are stale for every run from here
    // on, whichever way the units are brought to the steps; worked out whole, nothing is told
    // apart, so every word read is read again.
    if (options.whole === true) this.wordsRead.clear();
    else if (ackedChanges !== undefined) this.forgetWordsRead(ackedChanges);
    // The common case (others' entries landed, the queue as it was): every unit stands in place
    // with its steps. Found without grouping the queue anew, and nothing is dropped or added.
    if (!options.whole && options.pre === undefined && this.standsInPlace(steps)) {
      const due = new PlaceHeap();
      if (ackedChanges !== undefined) {
        // No unit at all (nothing queued): nothing reads the acked rows, so they are not compared.
        if (this.units.size === 0) return undo;
        this.reportAcked(ackedChanges, due);
      }
      await this.runDue(due, (p) => this.units.get(p)?.steps, replace, device, actor, options);
      return undo;
    }
    const groups = unitsOf(steps);
    // Nothing left to run (a push landed the whole queue): every unit goes and no reader is left
    // to tell, so what they wrote is only remembered, not reported unit by unit.
    if (groups.length === 0 && options.pre === undefined) {
      this.removeAll(log);
      return undo;
    }
    const firsts = new Set(groups.map((g) => (g[0] as Step).k));
    const keyed = !options.whole && groups.every((g) => g.every((s) => Number.isFinite(s.k))) && firsts.size === groups.length;
    if (!keyed) {
      for (const p of [...this.places]) drop(this.units.get(p) as Unit);
      for (const group of groups) {
        const unit = await this.runUnit(group, this.placeOf(group[0] as Step), device, actor, false, true);
        put(unit);
        group.forEach((s, i) => options.onRan?.(s, unit.rans[i] as Ran));
      }
      return undo;
    }

    // Units in place with the same steps stay; the others go, and what they wrote is reported.
    const due = new PlaceHeap();
    const wanted = new Map<number, Step[]>();
    const keep = new Set<Unit>();
    for (const group of groups) {
      const first = (group[0] as Step).k;
      const m = this.members.get(first);
      if (m !== undefined && m.index === 0 && sameSteps(m.unit.steps, group)) {
        keep.add(m.unit);
        wanted.set(m.unit.ord, group);
      } else {
        const place = m !== undefined && m.index === 0 ? m.unit.ord : first;
        wanted.set(place, group);
      }
    }
    for (const p of [...this.places]) {
      const unit = this.units.get(p) as Unit;
      if (keep.has(unit)) continue;
      drop(unit);
      this.reportUnit(unit, due);
    }
    for (const place of wanted.keys()) if (!this.units.has(place) || !keep.has(this.units.get(place) as Unit)) due.push(place);

    // Acked changes reach the readers: none when the view holds no unit and none is to run (a
    // device with nothing queued landing a pull), so the rows are not compared at all.
    if (ackedChanges !== undefined) {
      if (this.units.size === 0 && wanted.size === 0 && options.pre === undefined) return undo;
      this.reportAcked(ackedChanges, due);
    }
    await this.runDue(due, (p) => wanted.get(p), replace, device, actor, options);
    return undo;
  }

  /**
   * Whether every unit stands in place with exactly the steps given, in order, one unit per
   * group: looked at step by step, nothing built.
   */
  private standsInPlace(steps: readonly Step[]): boolean {
    let units = 0;
    let lastK = -Infinity;
    for (let i = 0; i < steps.length; ) {
      const first = steps[i] as Step;
      // Groups keyed by their first step, each once (rising keys are told apart without a set).
      if (!Number.isFinite(first.k) || first.k <= lastK) return false;
      lastK = first.k;
      const m = this.members.get(first.k);
      if (m === undefined || m.index !== 0) return false;
      const own = m.unit.steps;
      const id = first.mutation.atomic?.id;
      let end = i + 1;
      if (id !== undefined) while (end < steps.length && (steps[end] as Step).mutation.atomic?.id === id) end++;
      if (own.length !== end - i) return false;
      for (let j = i; j < end; j++) if (!Number.isFinite((steps[j] as Step).k) || !sameStep(own[j - i] as Step, steps[j] as Step)) return false;
      units++;
      i = end;
    }
    return units === this.units.size;
  }

  private forgetWordsRead(ackedChanges: AckedChanges): void {
    for (const key of ackedChanges.texts ?? []) for (const tk of [...this.wordsRead.keys()]) if (tk.startsWith(key + "\0")) this.wordsRead.delete(tk);
  }

  /** Acked changes told to the units that read them. */
  private reportAcked(ackedChanges: AckedChanges, due: PlaceHeap): void {
    for (const [key, was] of ackedChanges.rows) {
      const now = this.acked.rows.get(key);
      const held = (r: Row | undefined): boolean => r !== undefined && Object.keys(r.texts).some((f) => !this.acked.texts.has(textKey(r.kind, r.id, f)));
      const valuesMoved = !sameShape(was, now);
      const revsMoved = !sameRevs(was, now);
      if (valuesMoved) this.report(key, was, now, -Infinity, held(was) || held(now) ? Infinity : (this.writers.get(key)?.[0]?.ord ?? Infinity), revsMoved, due);
      else if (revsMoved) this.report(key, was, now, -Infinity, -Infinity, true, due);
    }
    for (const key of ackedChanges.texts ?? []) {
      const [kind, id] = splitRowKey(key);
      const everyone = ackedChanges.held?.has(key) === true || (kindOf(this.app.kinds, kind)?.text ?? []).some((f) => !this.acked.texts.has(textKey(kind, id, f)));
      const row = this.acked.rows.get(key);
      if (everyone) this.report(key, row, row, -Infinity, Infinity, false, due);
      else for (const f of kindOf(this.app.kinds, kind)?.text ?? []) this.reportText(textKey(kind, id, f), -Infinity, due);
    }
  }

  /** Runs the due units in place order, each once, passing on what a rerun left otherwise. */
  private async runDue(
    due: PlaceHeap,
    groupAt: (place: number) => Step[] | undefined,
    replace: (old: Unit | undefined, unit: Unit) => void,
    device: string,
    actor: Actor,
    options: { pre?: readonly Unit[]; onRan?: (step: Step, ran: Ran) => void },
  ): Promise<void> {
    const ran = new Set<number>();
    for (let p = due.pop(); p !== undefined; p = due.pop()) {
      if (ran.has(p)) continue;
      ran.add(p);
      const group = groupAt(p);
      const old = this.units.get(p);
      if (group === undefined) continue;
      // The old unit stays while the new one runs: a run at p reads only the units before p.
      const pre = old === undefined ? options.pre?.find((u) => u.ord === p && sameSteps(u.steps, group)) : undefined;
      const unit = pre !== undefined && !this.readChanged(pre, p) ? pre : await this.runUnit(group, p, device, actor, false, true);
      replace(old, unit);
      group.forEach((s, i) => options.onRan?.(s, unit.rans[i] as Ran));
      this.reportDifference(old, unit, due);
    }
  }

  /** Reports what a unit that left wrote, from its place on. */
  private reportUnit(unit: Unit, due: PlaceHeap): void {
    for (const [key, row] of unit.rows) this.report(key, row ?? undefined, undefined, unit.ord, this.nextWriter(key, unit.ord), true, due);
    for (const tk of unit.texts.keys()) this.reportText(tk, unit.ord, due);
  }

  private reportDifference(old: Unit | undefined, unit: Unit, due: PlaceHeap): void {
    const row = (key: string): void => {
      const a = old?.rows.get(key);
      const b = unit.rows.get(key);
      const freshMoved = (old?.fresh.has(key) ?? false) !== unit.fresh.has(key) || (a === null) !== (b === null) || (a === undefined) !== (b === undefined);
      if (!freshMoved && sameJson(a ?? null, b ?? null)) return;
      this.report(key, a ?? undefined, b ?? undefined, unit.ord, this.nextWriter(key, unit.ord), freshMoved, due);
    };
    // Every key either unit wrote, each once: the old unit's, then the new unit's own.
    if (old !== undefined) for (const key of old.rows.keys()) row(key);
    for (const key of unit.rows.keys()) if (old === undefined || !old.rows.has(key)) row(key);
    if (old !== undefined) for (const tk of old.texts.keys()) if (old.texts.get(tk) !== unit.texts.get(tk)) this.reportText(tk, unit.ord, due);
    for (const tk of unit.texts.keys()) if (old === undefined || !old.texts.has(tk)) this.reportText(tk, unit.ord, due);
  }

  private nextWriter(key: string, after: number): number {
    return firstAfter(this.writers.get(key), after)?.ord ?? Infinity;
  }

  /** A change of row `key` after place `from`, up to place `to`; with moved revisions every later reader that is not blind too. */
  private report(key: string, was: Row | undefined, now: Row | undefined, from: number, to: number, revsMoved: boolean, due: PlaceHeap): void {
    const kind = splitRowKey(key)[0];
    const wasSlots = this.slotsOf(was);
    const nowSlots = this.slotsOf(now);
    this.changedLog?.push({ key, slots: wasSlots.concat(nowSlots), from });
    // A reader met twice (by key, kind or slot) is judged alike each time, and the heap holds a place once.
    const judge = (u: Unit): void => {
      if (u.ord <= from) return;
      if (u.ord <= to || (revsMoved && !u.blind)) due.push(u.ord);
    };
    for (const u of this.readers.get(key) ?? []) judge(u);
    for (const u of this.kindReaders.get(kind) ?? []) judge(u);
    for (const slot of wasSlots) for (const u of this.slotReaders.get(slot) ?? []) judge(u);
    for (const slot of nowSlots) for (const u of this.slotReaders.get(slot) ?? []) judge(u);
  }

  private reportText(tk: string, from: number, due: PlaceHeap): void {
    const to = firstAfter(this.textWriters.get(tk), from)?.ord ?? Infinity;
    const key = tk.slice(0, tk.lastIndexOf("\0"));
    this.changedLog?.push({ key, slots: [], from });
    for (const u of this.readers.get(key) ?? []) if (u.ord > from && u.ord <= to) due.push(u.ord);
  }
}

/**
 * Whether two JSON values are alike, members in any order (as their canonical texts would be),
 * without writing them out. Where the two could differ (a NaN, an infinity) this says "unlike",
 * which only makes the view report or rerun more than it needs.
 */
function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const y = b as unknown[];
    if (a.length !== y.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i] ?? null, y[i] ?? null)) return false;
    return true;
  }
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  // Members left undefined are not written: counted on both sides without copying the key lists.
  let held = 0;
  for (const key of Object.keys(x)) {
    const value = x[key];
    if (value === undefined) continue;
    held++;
    if (!Object.prototype.hasOwnProperty.call(y, key) || !sameJson(value, y[key])) return false;
  }
  for (const key of Object.keys(y)) if (y[key] !== undefined && --held < 0) return false;
  return held === 0;
}

/** Whether two rows' text prints are alike: words by value, acked prints by hash. */
function samePrints(a: ReadonlyMap<string, TextPrint>, b: ReadonlyMap<string, TextPrint>): boolean {
  if (a.size !== b.size) return false;
  for (const [field, p] of a) {
    const q = b.get(field);
    if (q === undefined) return false;
    if (typeof p === "string" || typeof q === "string" ? p !== q : p.acked !== q.acked) return false;
  }
  return true;
}

/** Whether two acked rows hold the same values and words (their texts' hashes). */
function sameShape(a: Row | undefined, b: Row | undefined): boolean {
  if (a === undefined || b === undefined) return a === b;
  return a === b || (a.kind === b.kind && a.id === b.id && sameJson(a.values, b.values) && sameTextParts(a, b, "hash"));
}

/** Whether two acked rows carry the same revisions: of the row, of each field, of each text. */
function sameRevs(a: Row | undefined, b: Row | undefined): boolean {
  if (a === undefined || b === undefined) return a === b;
  return a === b || (a.mrev === b.mrev && sameJson(a.frev ?? null, b.frev ?? null) && sameTextParts(a, b, "rev"));
}

function sameTextParts(a: Row, b: Row, part: "hash" | "rev"): boolean {
  let held = 0;
  for (const field of Object.keys(a.texts)) {
    const mine = a.texts[field]?.[part];
    if (mine === undefined) continue;
    held++;
    if (!Object.prototype.hasOwnProperty.call(b.texts, field) || b.texts[field]?.[part] !== mine) return false;
  }
  for (const field of Object.keys(b.texts)) if (b.texts[field]?.[part] !== undefined && --held < 0) return false;
  return held === 0;
}
