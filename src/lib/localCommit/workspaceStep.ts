// The undo step of an applied commit: the reversal of what it wrote, pushed onto the history of
// the place the change was made in, or handed to an undo run that asked for it. A change that
// cannot be reversed leaves a blocked step that says so; deletions for good drop the steps that
// touch what they deleted.
//
// Single-threaded: runs inside the local commit's queue task.

import { SOFT_DELETES } from "../history/fields";
import { histories } from "../history/histories";
import { labelOf } from "../history/labels";
import { buildReversal } from "../history/reversal";
import type { ReversalDomain, Step } from "../history/types";
import type { AppliedChange, Effect, ManyOptions } from "./types";

/** What an undo run receives instead of a push. */
export interface AppliedStep {
  step?: Omit<Step, "stepId">;
  deletedForGood: string[];
}

const DOMAINS: Readonly<Record<string, ReversalDomain>> = {
  "actions.run": "run",
  "properties.removeFreeform": "run",
  "libraries.saveDefinition": "library",
  "records.move": "movement",
  "records.restore": "movement",
  "records.trash": "movement",
};

const BLOCKED_LABELS: Readonly<Record<string, string>> = { "records.delete": "Delete forever", "trash.empty": "Empty trash" };

/** Rows the changes deleted for good, as kind ":" id. */
export function deletedForGood(changes: readonly AppliedChange[]): string[] {
  const out: string[] = [];
  for (const c of changes) {
    for (const w of c.writes) {
      if (SOFT_DELETES.has(w.kind) || w.after.deleted !== true) continue;
      if (w.before !== undefined && w.before.deleted === true) continue;
      out.push(w.kind + ":" + w.id);
    }
  }
  return out;
}

/** The step of applied changes; undefined when any of them cannot be taken back. */
export function stepOf(options: ManyOptions, changes: readonly AppliedChange[], effects: readonly Effect[]): Omit<Step, "stepId"> | undefined {
  const own = changes.filter((c) => c.generated !== true);
  if (own.length === 0) return undefined;
  const ownIds = new Set(own.map((c) => c.mutationId));
  if (effects.some((e) => e.history === "none" && e.mutationId !== undefined && ownIds.has(e.mutationId))) return undefined;
  const reversal = buildReversal(own);
  if (reversal === undefined) return undefined;
  const app = options.application;
  const step: Omit<Step, "stepId"> = { label: app?.stepLabel ?? reversal.label, ids: changes.map((c) => c.mutationId), commands: reversal.commands, records: reversal.records };
  if (app?.historySession !== undefined) step.session = app.historySession;
  const command = app?.operation.command;
  const domain = command !== undefined && Object.prototype.hasOwnProperty.call(DOMAINS, command) ? DOMAINS[command] : undefined;
  if (domain !== undefined) step.reversalDomain = domain;
  if (options.atomic === true) step.indivisible = true;
  if (app?.marksBack !== undefined) step.marksBack = app.marksBack;
  return step;
}

/** Builds the commit's step and pushes it (or hands it to the run that asked). */
export function workspaceStep(shelfId: string, options: ManyOptions, changes: readonly AppliedChange[], effects: readonly Effect[]): void {
  const step = stepOf(options, changes, effects);
  const gone = deletedForGood(changes);
  if (options.onWorkspaceApplied !== undefined) {
    const out: AppliedStep = { deletedForGood: gone };
    if (step !== undefined) out.step = step;
    options.onWorkspaceApplied(out);
    return;
  }
  if (options.workspace !== true) return;
  const app = options.application;
  const place = app?.place;
  if (step !== undefined) {
    histories.push(shelfId, { step, deletedForGood: gone }, place);
    return;
  }
  if (app === undefined) {
    histories.push(shelfId, { deletedForGood: gone }, place);
    return;
  }
  const command = app.operation.command;
  const label = Object.prototype.hasOwnProperty.call(BLOCKED_LABELS, command) ? (BLOCKED_LABELS[command] as string) : (app.stepLabel ?? app.operationLabel ?? labelOf(changes));
  histories.push(shelfId, { blockedLabel: label, keepsRedo: gone.length > 0, deletedForGood: gone }, place);
}
