// Committing a command's write plan: as a planned local commit (planned again while the shelf
// moves under it), with the operation's application record, then classified into a command
// answer: accepted, partly accepted, rejected with the refusals, or no change.
//
// Single-threaded: the page's event loop.

import { StaleSessionError } from "../../lib/authScope";
import { commitLocalPlanned, type ApplicationOptions, type CommitResult, type LocalPlan, type ManyOptions, type SubmittedMutation } from "../../lib/localCommit";
import { captureEffects } from "./effects";
import { ReasonError } from "./operation";
import { labelOf } from "./registry";
import type { ApplicationEffect, CommandAnswer, Refusal, TaskContext, WritePlan } from "./types";

/** The mutations a plan submits: none when it is rejected, or local-atomic with refusals. */
export function submitted(plan: WritePlan): SubmittedMutation[] {
  if (plan.rejected !== undefined || (plan.localAtomic === true && plan.refusals.length > 0)) return [];
  return plan.writes.map((w) => {
    const m: SubmittedMutation = { name: w.name, args: w.args as SubmittedMutation["args"] };
    if (w.cause !== undefined) m.cause = w.cause;
    return m;
  });
}

function historyPolicyOf(plan: WritePlan): ApplicationOptions["historyPolicy"] {
  if (plan.editorHistory === true) return "editor";
  if (plan.bookkeeping === true) return "bookkeeping";
  if (plan.arrival === true) return "restored-copies";
  return undefined;
}

/** The run's options a plan asks for. */
function planOptions(plan: WritePlan): ManyOptions {
  const out: ManyOptions = {};
  if (plan.atomic === true) out.atomic = true;
  if (plan.splitAtomic === true) out.splitAtomic = true;
  if (plan.splitAtDoor === true) out.splitAtDoor = true;
  if (plan.localAtomic === true) out.localAtomic = true;
  const clean = plan.rejected === undefined && plan.refusals.length === 0;
  if (clean && plan.releaseHeldNotes !== undefined) out.releaseHeldNotes = plan.releaseHeldNotes;
  return out;
}

function subjectsOf(w: { subject?: { id: string }; subjects?: { id: string }[] } | undefined): string[] {
  if (w === undefined) return [""];
  if (w.subjects !== undefined) return w.subjects.map((s) => s.id);
  return [w.subject?.id ?? ""];
}

/** The command answer of a commit's result over the plan it ran. */
export function classify(plan: WritePlan, result: CommitResult, archive = false): CommandAnswer {
  if (plan.rejected !== undefined) return plan.refusals.length > 0 ? { status: "rejected", reason: plan.rejected, refusals: plan.refusals } : { status: "rejected", reason: plan.rejected };
  const refusals: Refusal[] = [...plan.refusals];
  for (const r of result.refused) {
    if (r.reason === "empty") continue;
    for (const id of subjectsOf(plan.writes[r.index])) refusals.push({ subjectId: id, reason: r.reason });
  }
  for (const rr of result.rowRefused ?? []) {
    for (const reason of Object.keys(rr.refused)) {
      for (const entry of rr.refused[reason] ?? []) {
        const colon = entry.indexOf(":");
        refusals.push({ subjectId: colon < 0 ? entry : entry.slice(colon + 1), reason });
      }
    }
  }
  const effects: ApplicationEffect[] = [];
  for (const p of result.applied) {
    const app = (p.release ?? p.application) as { effects?: ApplicationEffect[] } | undefined;
    effects.push(...(app?.effects ?? []));
  }
  effects.push(...(result.localEffects ?? []));
  const mutationIds = result.applied.map((p) => p.id);
  if (mutationIds.length > 0 || (result.localEffects?.length ?? 0) > 0) {
    return refusals.length > 0 ? { status: "partially-accepted", mutationIds, effects, refusals } : { status: "locally-accepted", mutationIds, effects };
  }
  if (refusals.length > 0) {
    if (archive && refusals.length === 1) return { status: "rejected", reason: (refusals[0] as Refusal).reason, refusals };
    return { status: "rejected", reason: refusals.map((r) => r.subjectId + ": " + r.reason).join(", "), refusals };
  }
  return { status: "no-op", reason: plan.noOpReason ?? "unchanged" };
}

/** Commits the plan of a task as a planned local commit of the shelf, and classifies the result. */
export async function commitPlanned(ctx: TaskContext, shelfId: string, planStep: () => WritePlan | Promise<WritePlan>, archive: boolean): Promise<CommandAnswer> {
  ctx.assertActive();
  let last: WritePlan | undefined;
  const application: ApplicationOptions = {
    operation: { operationId: ctx.operationId, command: ctx.command, scope: ctx.scope },
    captureEffects,
    accepted: (a) => ctx.accepted(a),
    assertCurrent: () => ctx.assertActive(),
    operationLabel: labelOf(ctx.command),
  };
  if (ctx.historySession !== undefined) application.historySession = ctx.historySession;
  if (ctx.place !== undefined) application.place = ctx.place;
  let planned = false;
  // Planned inside the queue: the first plan also decides the run's history policy and labels.
  const plan = async (): Promise<LocalPlan> => {
    ctx.assertActive();
    const p = await planStep();
    last = p;
    const options = planOptions(p);
    const policy = historyPolicyOf(p);
    if (!planned) {
      planned = true;
      if (policy !== undefined) application.historyPolicy = policy;
      if (p.stepLabel !== undefined) application.stepLabel = p.stepLabel;
      if (p.marksBack !== undefined && p.rejected === undefined) application.marksBack = p.marksBack;
      if (p.joinArrival !== undefined) application.joinArrival = p.joinArrival;
      if (p.groupLibraryDefinitions !== undefined) application.groupLibraryDefinitions = p.groupLibraryDefinitions;
    }
    options.workspace = application.historyPolicy === undefined;
    return { mutations: submitted(p), options };
  };
  let result: CommitResult;
  try {
    result = await commitLocalPlanned(plan, shelfId, { application });
  } catch (e) {
    if (e instanceof StaleSessionError) throw new ReasonError("stale_session");
    throw e;
  }
  ctx.assertActive();
  return classify(last as WritePlan, result, archive);
}
