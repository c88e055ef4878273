// The undo history's seam: the histories per shelf and place, the reversal of applied changes,
// and running a step.

export { recordArrivalStep } from "./arrival";
export type { ArrivalInput } from "./arrival";
export { BULK_INVERSE_MAX, buildReversal, creationInverse, REVERSIBLE_NAMES } from "./reversal";
export type { Reversal } from "./reversal";
export { histories, Histories, SET_ASIDE_MAX, SYNC_LOST } from "./histories";
export type { PushInput } from "./histories";
export { countedLabel, labelOf } from "./labels";
export { pagePlaceOf, SHELF_PLACE } from "./places";
export { configureHistoryRunner, FLUSH_ACCOUNT_CHANGED, nothingText, refusalText, REVERSAL_GROUP_MAX, reversalGroups, runStep } from "./runner";
export type { RankedAnswer, RunnerPorts, RunOutcome } from "./runner";
export { compact, mergeSession } from "./steps";
export type { Direction, GuardField, HistoryState, InverseCommand, RankedInverse, ReversalDomain, Step, WorkspaceGuard, Where } from "./types";
