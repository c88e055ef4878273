// What the sync side of one engine keeps in RAM only: the answer faults counted per request,
// the listing's and the whole reads' bookkeeping, and the runs that one caller at a time may
// own. Nothing here outlives the engine that asked it; what must survive a reload is in meta.
//
// Single-threaded: it belongs to the engine's thread.

import type { EngineFrame } from "./engine";

/** A request answered with no fate for some of its changes, as `answerFault()` shows it. */
export interface AnswerFault {
  n: number;
  mids: string[];
  at: number;
}

export interface SyncState {
  /** Request number -> how many answers to it named no fate for a change. */
  faults: Map<number, number>;
  fault: AnswerFault | undefined;
  /** Whole reads begun; each read takes the next number. */
  reads: number;
  /** Row key -> the read number current when a listing kept that row behind its seq. */
  keptBehind: Map<string, number>;
  /** Whole reads and listing pages out. */
  readsOut: number;
  /** Row key -> the seq the drain removed it at, while reads are out. */
  removed: Map<string, number>;
  /** The seq of a listing that ended while reads were out; -1 when none. */
  listedAt: number;
  /** Row keys on screen. */
  screen: string[];
  /** Row key -> the read fetching its texts now. */
  asking: Map<string, Promise<unknown>>;
  listingRun: Promise<void> | undefined;
  refetchRun: Promise<void> | undefined;
  fetching: Promise<void> | undefined;
  /** A change was re-aimed or rebased by the drain: the leader is told once landed. */
  reaimed: boolean;
}

const states = new WeakMap<EngineFrame, SyncState>();

export function syncOf(e: EngineFrame): SyncState {
  let s = states.get(e);
  if (s === undefined) {
    s = {
      faults: new Map(),
      fault: undefined,
      reads: 0,
      keptBehind: new Map(),
      readsOut: 0,
      removed: new Map(),
      listedAt: -1,
      screen: [],
      asking: new Map(),
      listingRun: undefined,
      refetchRun: undefined,
      fetching: undefined,
      reaimed: false,
    };
    states.set(e, s);
  }
  return s;
}
