// A change tried at the press: run over the live view at its place exactly as the door will run
// it (the app's check refuses here), and kept only when the step lands. A mutator that throws
// (not a refusal) puts the view back and the step throws with nothing written.
//
// Single-threaded: every function runs inside one step of the engine.

import type { Pend, RowBase } from "../disk/contract";
import type { Ran, Step, Unit } from "../live";
import { rowKey, type Mutation } from "../model";
import { readWords, WordsNotRead } from "../words";
import type { Batch } from "./batch";
import { based } from "./bases";
import { stepFor, type EngineFrame } from "./engine";

/** The steps run as one unit at a place, a thrown fault thrown on (words only on disk are read first). */
export async function pressUnit(e: EngineFrame, steps: readonly Step[], place: number): Promise<Unit> {
  for (let attempt = 0; ; attempt++) {
    const view = e.live.view(place, true);
    const rans: Ran[] = [];
    try {
      for (const step of steps) {
        const ran = await view.apply(step, e.device, e.actor, true, true);
        rans.push(ran);
        if ("refused" in ran) break;
      }
    } catch (err) {
      if (!(err instanceof WordsNotRead) || attempt > steps.length + 8) throw err;
      const words = await readWords(e.textsMap as Map<string, unknown>, err.key);
      e.live.wordsRead.set(err.key, words ?? "");
      continue;
    }
    const refusedAt = rans.findIndex((r) => "refused" in r);
    return view.unit(steps, rans, refusedAt < 0);
  }
}

export interface Trial {
  /** The change as it will be put, its row base set. */
  p: Pend;
  ran: Ran;
  unit: Unit;
  /** Puts the view back (the retired changes' rework). */
  undo: (() => void) | undefined;
  /** The row keys it touched. */
  touched: Set<string>;
}

/** The place a change runs at: its own unit's when it is in the view (a joined save), else after every unit. */
export function placeFor(e: EngineFrame, k: number): number {
  const m = e.live.members.get(k);
  if (m !== undefined) return m.unit.ord;
  return k > e.live.last() ? k : Math.floor(e.live.last()) + 1;
}

/**
 * Over a view the caller caught up: begins keeping its changes, reworks it without the changes
 * the batch retires, bases the change on the view before it and runs it at its place. The view is
 * put back when the run throws; the caller puts it back on any answer it does not land.
 */
export async function trial(e: EngineFrame, b: Batch, p: Pend, retired: boolean): Promise<Trial> {
  e.live.begin();
  let undo: (() => void) | undefined;
  try {
    if (retired) undo = await e.rework(b.pend(e.queued.list).filter((q) => q.k !== p.k));
    const place = placeFor(e, p.k);
    const q: Pend = { ...p };
    delete q.base;
    const bare = stepFor(q);
    const base: RowBase | undefined = based(e, b, e.live.view(place), bare.mutation as Mutation, p.text !== undefined);
    if (base !== undefined) q.base = base;
    // A gesture named over a row carries that row in its step; a text change never does.
    const step = base === undefined || !("row" in base) || p.text !== undefined ? bare : { ...bare, mutation: { ...bare.mutation, base: { row: base.row } } };
    e.stepIs(q, step);
    const unit = await pressUnit(e, [step], place);
    const ran = unit.rans[0] as Ran;
    const touched = new Set<string>();
    if ("touched" in ran) for (const t of ran.touched) touched.add(rowKey(t.kind, t.id));
    return { p: q, ran, unit, undo, touched };
  } catch (err) {
    e.abandon(undo);
    throw err;
  }
}

/** Takes the next change number: meta written back in the batch with nextK + 1. */
export function nextK(e: EngineFrame, b: Batch): number {
  const meta = b.get<EngineFrame["meta"]>("meta", "meta") ?? e.meta;
  b.put("meta", "meta", { ...meta, nextK: meta.nextK + 1 });
  return meta.nextK;
}

/** A change's mutation id: the device id, a dot and k. */
export function midOf(e: EngineFrame, k: number): string {
  return e.device + "." + k;
}
