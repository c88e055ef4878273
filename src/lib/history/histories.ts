// The undo histories of the page: one per shelf and place (the shelf pane, or a page of the
// shelf), each an undo list and a redo list of steps. Steps are pushed by the local commit after
// every applied workspace change and by mark changes; deletions for good drop the steps that
// touch what they deleted; a new step clears redo; two steps of one edit session merge. All are
// dropped when the session generation changes.
//
// Single-threaded: the page's event loop.

import { getAuthGeneration } from "../authScope";
import { SHELF_PLACE } from "./places";
import { compact, mergeSession } from "./steps";
import type { Direction, HistoryState, Step } from "./types";

/** How many steps set aside from a cleared redo list are kept. */
export const SET_ASIDE_MAX = 200;
export const SYNC_LOST = "This action could not sync. Its undo history is no longer available.";

interface History {
  undo: Step[];
  redo: Step[];
  busy: boolean;
  notice?: string;
  error?: string;
  setAside: Step[];
  shown?: HistoryState;
}

/** What the local commit (or a mark change) pushes. */
export interface PushInput {
  /** The built step without its id; none when the change had no reversal. */
  step?: Omit<Step, "stepId">;
  /** The change came from an operation but cannot be reversed: a blocked step with this label. */
  blockedLabel?: string;
  /** Deletions for good and purges keep redo. */
  keepsRedo?: boolean;
  /** Records deleted for good (kind ":" id): every step touching them leaves. */
  deletedForGood?: readonly string[];
  /** The reserved step this fills. */
  fills?: number;
}

/** A step that was run: kept beside its reversal so a reversal refused as read-only can put it back. */
const originals = new WeakMap<Step, { step: Step; list: Direction }>();

export class Histories {
  private byKey = new Map<string, History>();
  private next = 1;
  private generation = getAuthGeneration();
  private readonly listeners = new Set<() => void>();
  private readonly pushListeners = new Set<(shelfId: string, place: string, stepId: number) => void>();
  /** The current place of each shelf (what a push without a place goes to). */
  private readonly places = new Map<string, string>();

  private key(shelfId: string, place: string): string {
    return shelfId + "\u0000" + place;
  }

  private fresh(): void {
    const now = getAuthGeneration();
    if (now === this.generation) return;
    this.generation = now;
    this.byKey = new Map();
    this.places.clear();
  }

  private history(shelfId: string, place: string): History {
    this.fresh();
    const k = this.key(shelfId, place);
    let h = this.byKey.get(k);
    if (h === undefined) this.byKey.set(k, (h = { undo: [], redo: [], busy: false, setAside: [] }));
    return h;
  }

  private historiesOf(shelfId: string): History[] {
    this.fresh();
    const prefix = shelfId + "\u0000";
    return [...this.byKey.entries()].filter(([k]) => k.startsWith(prefix)).map(([, h]) => h);
  }

  private changed(h?: History): void {
    if (h !== undefined) delete h.shown;
    else for (const x of this.byKey.values()) delete x.shown;
    for (const fn of [...this.listeners]) {
      try {
        fn();
      } catch (e) {
        console.error("[undo] listener failed", e);
      }
    }
  }

  /** Hears every change of any history; answers how to stop. */
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }

  /** Hears every new step pushed (not merged, not filling a reserved one); answers how to stop. */
  onPushed(fn: (shelfId: string, place: string, stepId: number) => void): () => void {
    this.pushListeners.add(fn);
    return () => void this.pushListeners.delete(fn);
  }

  private told(shelfId: string, place: string, stepId: number): void {
    for (const fn of [...this.pushListeners]) {
      try {
        fn(shelfId, place, stepId);
      } catch (e) {
        console.error("[undo] listener failed", e);
      }
    }
  }

  /** Whether a step of that id is in either list of the place. */
  has(shelfId: string, place: string, stepId: number): boolean {
    const h = this.history(shelfId, place);
    return h.undo.some((s) => s.stepId === stepId) || h.redo.some((s) => s.stepId === stepId);
  }

  newStepId(): number {
    return this.next++;
  }

  setPlace(shelfId: string, place: string): void {
    this.places.set(shelfId, place);
  }

  placeOf(shelfId: string): string {
    this.fresh();
    return this.places.get(shelfId) ?? SHELF_PLACE;
  }

  /** A frozen view of a history, the same object until it changes. */
  state(shelfId: string, place: string): HistoryState {
    const h = this.history(shelfId, place);
    if (h.shown === undefined) {
      const s: HistoryState = { undo: Object.freeze(h.undo.slice()), redo: Object.freeze(h.redo.slice()), busy: h.busy };
      if (h.notice !== undefined) s.notice = h.notice;
      if (h.error !== undefined) s.error = h.error;
      h.shown = Object.freeze(s);
    }
    return h.shown;
  }

  /** Pushes a step, for a shelf and place (the shelf's current place by default); answers its id. */
  push(shelfId: string, input: PushInput, place = this.placeOf(shelfId)): number | undefined {
    const h = this.history(shelfId, place);
    if (input.deletedForGood !== undefined && input.deletedForGood.length > 0) this.invalidate(shelfId, input.deletedForGood);
    let step: Step | undefined;
    if (input.fills !== undefined) {
      for (const list of [h.undo, h.redo]) {
        const i = list.findIndex((s) => s.stepId === input.fills);
        if (i < 0) continue;
        if (input.step === undefined || (input.step.commands.length === 0 && (input.step.ranked?.length ?? 0) === 0)) list.splice(i, 1);
        else list[i] = { ...input.step, commands: compact(input.step.commands), stepId: input.fills };
        this.changed(h);
        return input.fills;
      }
    }
    if (input.step !== undefined) step = { ...input.step, commands: compact(input.step.commands), stepId: 0 };
    else if (input.blockedLabel !== undefined) {
      step = { stepId: 0, label: input.blockedLabel, ids: [], commands: [], records: [], blocked: input.blockedLabel + " can't be undone." };
      if (input.keepsRedo === true) step.keepsRedo = true;
    }
    if (step === undefined) {
      this.changed(h);
      return undefined;
    }
    const top = h.undo[h.undo.length - 1];
    if (step.session !== undefined && top !== undefined && top.session === step.session && h.redo.length === 0) {
      const merged = mergeSession(top, { ...step, stepId: top.stepId });
      if (merged !== undefined) {
        if (merged.commands.length === 0) h.undo.pop();
        else h.undo[h.undo.length - 1] = merged;
        this.changed(h);
        return top.stepId;
      }
    }
    step.stepId = this.newStepId();
    if (step.keepsRedo !== true) this.clearRedo(h);
    h.undo.push(step);
    this.told(shelfId, place, step.stepId);
    this.changed(h);
    return step.stepId;
  }

  /** A placeholder for a long operation still running; answers its id for the push that fills it. */
  reserve(shelfId: string, label: string, place = this.placeOf(shelfId)): number {
    const h = this.history(shelfId, place);
    const stepId = this.newStepId();
    this.clearRedo(h);
    h.undo.push({ stepId, label, ids: [], commands: [], records: [], reserved: true });
    this.told(shelfId, place, stepId);
    this.changed(h);
    return stepId;
  }

  private clearRedo(h: History): void {
    if (h.redo.length === 0) return;
    h.setAside.push(...h.redo);
    h.redo = [];
    if (h.setAside.length > SET_ASIDE_MAX) h.setAside.splice(0, h.setAside.length - SET_ASIDE_MAX);
  }

  /** Drops every step of every place of the shelf that touches a record deleted for good. */
  invalidate(shelfId: string, records: readonly string[]): void {
    const gone = new Set(records);
    for (const h of this.historiesOf(shelfId)) {
      const keep = (s: Step): boolean => !s.records.some((r) => gone.has(r));
      const undo = h.undo.filter(keep);
      const redo = h.redo.filter(keep);
      if (undo.length !== h.undo.length || redo.length !== h.redo.length) {
        h.undo = undo;
        h.redo = redo;
        this.changed(h);
      }
    }
  }

  /**
   * Mutations the service refused: a reversal refused only for being read-only puts back the
   * step it reversed; any other step naming them becomes blocked.
   */
  refused(shelfId: string, refusals: readonly { id: string; reason: string }[]): void {
    const reasons = new Map<string, string[]>();
    for (const r of refusals) reasons.set(r.id, [...(reasons.get(r.id) ?? []), r.reason]);
    for (const h of this.historiesOf(shelfId)) {
      let any = false;
      for (const list of ["undo", "redo"] as const) {
        for (let i = h[list].length - 1; i >= 0; i--) {
          const s = h[list][i] as Step;
          const named = s.ids.flatMap((id) => reasons.get(id) ?? []);
          if (named.length === 0) continue;
          any = true;
          const original = originals.get(s);
          if (original !== undefined && named.every((r) => r === "read_only")) {
            h[list].splice(i, 1);
            const back = h[original.list];
            back.push(original.step);
            back.sort((a, b) => a.stepId - b.stepId);
          } else h[list][i] = { stepId: s.stepId, label: s.label, ids: s.ids, commands: [], records: s.records, blocked: SYNC_LOST };
        }
      }
      if (any) this.changed(h);
    }
  }

  /**
   * A mark put back by a run stands for the operation whose mark it restored: steps of the shelf
   * that expect that operation's mark now expect the put-back's.
   */
  remapRanked(shelfId: string, moves: readonly { family: string; subject: { kind: string; id: string }; from: string; to: string }[]): void {
    if (moves.length === 0) return;
    for (const h of this.historiesOf(shelfId)) {
      let any = false;
      for (const list of [h.undo, h.redo]) {
        list.forEach((s, i) => {
          if (s.ranked === undefined) return;
          let changed = false;
          const ranked = s.ranked.map((r) => {
            const m = moves.find((x) => x.family === r.family && x.subject.kind === r.subject.kind && x.subject.id === r.subject.id && x.from === r.expectedOperationId);
            if (m === undefined) return r;
            changed = true;
            return { ...r, expectedOperationId: m.to };
          });
          if (changed) {
            list[i] = { ...s, ranked };
            any = true;
          }
        });
      }
      if (any) this.changed(h);
    }
  }

  /** The top step of a list, or undefined. */
  top(shelfId: string, place: string, direction: Direction): Step | undefined {
    const h = this.history(shelfId, place);
    const list = direction === "undo" ? h.undo : h.redo;
    return list[list.length - 1];
  }

  /** Moves the step with that id to the top of its list (a page's workspace entry asks for its own step). */
  raise(shelfId: string, place: string, direction: Direction, stepId: number): boolean {
    const h = this.history(shelfId, place);
    const list = direction === "undo" ? h.undo : h.redo;
    const i = list.findIndex((s) => s.stepId === stepId);
    if (i < 0) return false;
    const [s] = list.splice(i, 1);
    list.push(s as Step);
    this.changed(h);
    return true;
  }

  /** Marks a run starting; false when one is already running. */
  begin(shelfId: string, place: string): boolean {
    const h = this.history(shelfId, place);
    if (h.busy) return false;
    h.busy = true;
    delete h.notice;
    delete h.error;
    this.changed(h);
    return true;
  }

  /** Ends a run with its notice or error. */
  end(shelfId: string, place: string, said: { notice?: string; error?: string }): void {
    const h = this.history(shelfId, place);
    h.busy = false;
    if (said.notice !== undefined) h.notice = said.notice;
    if (said.error !== undefined) h.error = said.error;
    this.changed(h);
  }

  /** Removes a step from its list. */
  remove(shelfId: string, place: string, step: Step): void {
    const h = this.history(shelfId, place);
    for (const list of [h.undo, h.redo]) {
      const i = list.indexOf(step);
      if (i >= 0) list.splice(i, 1);
    }
    this.changed(h);
  }

  /** A step ran: it leaves its list and its reversal (same id and label) goes onto the other. */
  ran(shelfId: string, place: string, direction: Direction, step: Step, reversal: Omit<Step, "stepId" | "label"> | undefined): void {
    const h = this.history(shelfId, place);
    const from = direction === "undo" ? h.undo : h.redo;
    const i = from.indexOf(step);
    if (i >= 0) from.splice(i, 1);
    if (reversal !== undefined) {
      const back: Step = { ...reversal, commands: compact(reversal.commands), stepId: step.stepId, label: step.label, reverses: { step: step.stepId, direction } };
      delete back.session;
      originals.set(back, { step, list: direction });
      (direction === "undo" ? h.redo : h.undo).push(back);
    }
    this.changed(h);
  }

  /** Every list of the shelf's places, for tests and the menus. */
  placesOf(shelfId: string): string[] {
    this.fresh();
    const prefix = shelfId + "\u0000";
    return [...this.byKey.keys()].filter((k) => k.startsWith(prefix)).map((k) => k.slice(prefix.length));
  }

  /** Drops everything (tests; the page's sign-out resets through the generation). */
  reset(): void {
    this.byKey = new Map();
    this.places.clear();
    this.changed();
  }
}

/** The page's histories. */
export const histories = new Histories();
