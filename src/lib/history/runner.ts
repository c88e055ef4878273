// Running a step of history: the top step of a shelf's place is undone or redone through the
// same local commit as every other change, as a local-atomic record reversal, and its own
// reversal goes onto the other list under the same id. Refusals become the texts a person reads;
// a step whose content has changed since is dropped, never forced.
//
//   busy? ─► flush editor saves ─► settle ─► top step: reserved | blocked | marks | commands
//         ─► groups (≤ 90, fitting; one split retry on "too_large") ─► notice or error
//
// Single-threaded: the page's event loop; the commits run in the local commit's queue.

import { newId } from "../../../shared/src/ids";
import { getAuthGeneration, getAuthUserId } from "../authScope";
import { accountHolding, commitLocalMany, replicaSettled, type CommitResult, type SubmittedMutation } from "../localCommit";
import { fits, memberWireSize } from "../localCommit/doors";
import type { AppliedStep } from "../localCommit/workspaceStep";
import { shelfCaches } from "../shelfCache";
import { histories } from "./histories";
import type { Direction, InverseCommand, RankedInverse, Step } from "./types";

/** The most mutations one atomic group of a split reversal holds. */
export const REVERSAL_GROUP_MAX = 90;
export const FLUSH_ACCOUNT_CHANGED = "The signed-in account changed during the flush.";

/** What a step's mark changes answer when written back. */
export type RankedAnswer = { status: "applied"; inverse: RankedInverse[]; ids: string[] } | { status: "changed" } | { status: "unchanged" };

export interface RunnerPorts {
  /** Saves what the editors of the shelf still hold. */
  flushEditorSaves?: (shelfId: string) => Promise<void>;
  /** Writes a step's ranked inverses (bookmarks, pinned tabs) as one operation. */
  writeRanked?: (shelfId: string, ranked: readonly RankedInverse[], direction: Direction) => Promise<RankedAnswer>;
}

let ports: RunnerPorts = {};

/** Installs what running needs from the editors and the marks (missing ones do nothing). */
export function configureHistoryRunner(next: RunnerPorts): void {
  ports = { ...ports, ...next };
}

export interface RunOutcome {
  /** A step ran (it may still have ended in an error). */
  ran: boolean;
  /** The run itself failed: the step stays and nothing changed. */
  failed?: boolean;
  /** Another run of the history was going: nothing was tried. */
  busy?: boolean;
}

const REMOVED_ON: ReadonlySet<string> = new Set(["workspace_changed", "destination_gone", "no_grant", "owner_only"]);
const NOT_REASONS: ReadonlySet<string> = new Set(["atomic", "empty"]);

/** The error a refusal of a reversal reads as. */
export function refusalText(direction: Direction, reason: string, step: Pick<Step, "commands">): string {
  if (reason === "workspace_changed") return `Cannot ${direction} this action because the affected content has changed.`;
  if (reason === "destination_gone") {
    const restore = step.commands.some((c) => c.name === "bulk.restore");
    return restore ? `Cannot ${direction} this action. The folder its items would come back to is in the Trash or was deleted.` : `Cannot ${direction} this move because the folder it would go to is in the Trash or was deleted.`;
  }
  if (reason === "no_grant" || reason === "read_only" || reason === "owner_only") return `Cannot ${direction} this action. You can no longer edit everything it changed.`;
  return `Could not ${direction} this action.`;
}

/** What a step changed that is no longer there: all of it, some of it, or none. */
function goneFor(shelfId: string, step: Step): "all" | "some" | "none" {
  let gone = 0;
  for (const r of step.records) {
    const colon = r.indexOf(":");
    const row = shelfCaches.row(r.slice(0, colon), r.slice(colon + 1), shelfId);
    if (row === null || row === undefined || row.deleted === true) gone++;
  }
  if (gone === 0 || step.records.length === 0) return "none";
  return gone === step.records.length ? "all" : "some";
}

/** "Nothing to undo in “label”. …": the step changed nothing. */
export function nothingText(direction: Direction, label: string, gone: "all" | "some" | "none"): string {
  const state = direction === "undo" ? "is already back as it was" : "is already done";
  const what = gone === "all" ? "What it changed was deleted for good." : gone === "some" ? `What it changed was deleted for good or ${state}.` : `What it changed ${state}.`;
  return `Nothing to ${direction} in “${label}”. ${what}`;
}

/** Cuts commands in order into groups of at most 90 that fit one request, each the largest that fits. */
export function reversalGroups(commands: readonly InverseCommand[]): InverseCommand[][] {
  const sizes = commands.map((c) => ({ weight: 0, wire: memberWireSize(c as SubmittedMutation) }));
  const out: InverseCommand[][] = [];
  for (let i = 0; i < commands.length; ) {
    let lo = 1;
    let hi = Math.min(REVERSAL_GROUP_MAX, commands.length - i);
    while (lo < hi) {
      const mid = Math.ceil((lo + hi) / 2);
      if (fits(sizes.slice(i, i + mid))) lo = mid;
      else hi = mid - 1;
    }
    out.push(commands.slice(i, i + lo));
    i += lo;
  }
  return out;
}

function independent(step: Step): boolean {
  return step.indivisible !== true && (step.reversalDomain === undefined || step.reversalDomain === "record" || step.reversalDomain === "archive" || step.reversalDomain === "order");
}

function domainOf(step: Step): string {
  if (step.reversalDomain !== undefined) return step.reversalDomain;
  if (step.commands.length > 0 && step.commands.every((c) => c.name === "view.update" && Object.keys(c.args).every((k) => k === "id" || k === "rank" || k === "workspaceGuard"))) return "order";
  if (step.commands.length > 0 && step.commands.every((c) => c.name === "bulk.archive")) return "archive";
  return "record";
}

interface Gathered {
  applied: number;
  refusals: string[];
  reversal: Omit<Step, "stepId">[];
  deleted: string[];
}

async function runGroups(shelfId: string, direction: Direction, step: Step, groups: InverseCommand[][]): Promise<Gathered> {
  const accountId = accountHolding(shelfId) ?? getAuthUserId() ?? "_";
  const operation = { operationId: newId(), command: "workspace." + direction, scope: { accountId, shelfId, generation: getAuthGeneration() }, domain: domainOf(step), label: step.label };
  const out: Gathered = { applied: 0, refusals: [], reversal: [], deleted: [] };
  for (const group of groups) {
    let got: AppliedStep | undefined;
    const result: CommitResult = await commitLocalMany(
      group.map((c) => ({ name: c.name, args: c.args as SubmittedMutation["args"] })),
      shelfId,
      { recordReversal: { operation }, localAtomic: true, onWorkspaceApplied: (a) => void (got = a as AppliedStep) },
    );
    out.applied += result.applied.length;
    for (const r of result.refused) if (!NOT_REASONS.has(r.reason)) out.refusals.push(r.reason);
    if (got?.step !== undefined) out.reversal.unshift(got.step);
    if (got !== undefined) out.deleted.push(...got.deletedForGood);
    // A refused group leaves the rest unrun: the step's content has moved on.
    if (out.refusals.length > 0) break;
  }
  return out;
}

function joined(parts: readonly Omit<Step, "stepId">[], step: Step): Omit<Step, "stepId" | "label"> | undefined {
  if (parts.length === 0) return undefined;
  const out: Omit<Step, "stepId" | "label"> = { ids: parts.flatMap((p) => p.ids), commands: parts.flatMap((p) => p.commands), records: [...new Set(parts.flatMap((p) => p.records))] };
  if (step.reversalDomain !== undefined) out.reversalDomain = step.reversalDomain;
  if (step.indivisible === true) out.indivisible = true;
  if (step.marksBack !== undefined) out.marksBack = step.marksBack;
  return out;
}

async function runRanked(shelfId: string, place: string, direction: Direction, step: Step): Promise<RunOutcome> {
  const write = ports.writeRanked;
  const family = step.ranked?.[0]?.family === "tab" ? "tab" : "bookmark";
  const changedText = family === "tab" ? `Cannot ${direction} this tab change because the pinned tab has changed.` : `Cannot ${direction} this bookmark change because the bookmark has changed.`;
  const answer: RankedAnswer = write === undefined ? { status: "changed" } : await write(shelfId, step.ranked ?? [], direction);
  if (answer.status === "changed") {
    histories.remove(shelfId, place, step);
    histories.end(shelfId, place, { error: changedText });
    return { ran: true };
  }
  if (answer.status === "unchanged") {
    histories.remove(shelfId, place, step);
    histories.end(shelfId, place, { error: nothingText(direction, step.label, "none") });
    return { ran: true };
  }
  histories.ran(shelfId, place, direction, step, { ids: answer.ids, commands: [], records: step.records, ranked: answer.inverse });
  const moves: { family: string; subject: { kind: string; id: string }; from: string; to: string }[] = [];
  for (const r of step.ranked ?? []) {
    const now = answer.inverse.find((x) => x.family === r.family && x.subject.kind === r.subject.kind && x.subject.id === r.subject.id);
    if (typeof r.formerOperationId === "string" && typeof now?.expectedOperationId === "string") moves.push({ family: r.family, subject: r.subject, from: r.formerOperationId, to: now.expectedOperationId });
  }
  histories.remapRanked(shelfId, moves);
  histories.end(shelfId, place, { notice: (direction === "undo" ? "Undid" : "Redid") + ": " + step.label });
  return { ran: true };
}

/** Runs the top step of a shelf's place in that direction. */
export async function runStep(shelfId: string, place: string, direction: Direction): Promise<RunOutcome> {
  if (!histories.begin(shelfId, place)) return { ran: false, busy: true };
  try {
    const person = getAuthUserId();
    const generation = getAuthGeneration();
    await ports.flushEditorSaves?.(shelfId);
    if (getAuthUserId() !== person || getAuthGeneration() !== generation) {
      histories.end(shelfId, place, { error: FLUSH_ACCOUNT_CHANGED });
      return { ran: false };
    }
    await replicaSettled();
    const step = histories.top(shelfId, place, direction);
    if (step === undefined) {
      histories.end(shelfId, place, {});
      return { ran: false };
    }
    if (step.reserved === true) {
      histories.end(shelfId, place, { error: `${step.label} is still running. Undo it when it finishes.` });
      return { ran: false };
    }
    if (step.blocked !== undefined) {
      histories.remove(shelfId, place, step);
      histories.end(shelfId, place, { error: step.blocked });
      return { ran: false };
    }
    if (step.ranked !== undefined && step.ranked.length > 0) return await runRanked(shelfId, place, direction, step);

    const split = independent(step) || step.commands.length > REVERSAL_GROUP_MAX;
    let got = await runGroups(shelfId, direction, step, split ? reversalGroups(step.commands) : [step.commands]);
    if (!split && got.applied === 0 && got.refusals.includes("too_large")) got = await runGroups(shelfId, direction, step, reversalGroups(step.commands));
    if (got.deleted.length > 0) histories.invalidate(shelfId, got.deleted);

    const reason = got.refusals[0];
    if (reason !== undefined) {
      const error = refusalText(direction, reason, step);
      if (got.applied > 0) histories.ran(shelfId, place, direction, step, joined(got.reversal, step));
      else if (REMOVED_ON.has(reason)) histories.remove(shelfId, place, step);
      histories.end(shelfId, place, { error });
      return { ran: true };
    }
    if (got.applied === 0) {
      histories.remove(shelfId, place, step);
      histories.end(shelfId, place, { error: nothingText(direction, step.label, goneFor(shelfId, step)) });
      return { ran: true };
    }
    histories.ran(shelfId, place, direction, step, joined(got.reversal, step));
    histories.end(shelfId, place, { notice: (direction === "undo" ? "Undid" : "Redid") + ": " + step.label });
    return { ran: true };
  } catch (e) {
    console.error("[undo] a step could not run", e);
    histories.end(shelfId, place, { error: `Could not ${direction}. Your changes are still saved locally.` });
    return { ran: false, failed: true };
  }
}
