// The local commit's entry points: every change the page makes to a shelf goes through one of
// these, as a task of the page's serial queue, onto the shelf's device.
//
// Single-threaded: the page's event loop; each entry point is one task of the queue.

import { getAuthShelfId } from "../authScope";
import { shelfCacheBridge } from "../shelfCache";
import { openShelfOf } from "./shelves";
import { sittingsNow, readOnly, standingOf, tellAccessRefused } from "./ports";
import { followStandingOn, knownMutation, notOnDevice, precheck, runOnDevice } from "./run";
import { withReplica } from "./queue";
import type { CommitResult, LocalPlan, ManyOptions, SingleResult, SubmittedMutation } from "./types";

/** The most runs of a planned commit: it plans again while the shelf moves under it. */
export const PLANNED_RUNS_MAX = 8;

function shelfOr(shelfId: string | undefined): string {
  return shelfId ?? getAuthShelfId() ?? "_";
}

/** A list of changes, run on the shelf's device. */
export function commitLocalMany(mutations: readonly SubmittedMutation[], shelfId?: string, options: ManyOptions = {}): Promise<CommitResult> {
  const shelf = shelfOr(shelfId);
  return withReplica(() => manyNow(mutations, shelf, options));
}

async function manyNow(mutations: readonly SubmittedMutation[], shelfId: string, options: ManyOptions): Promise<CommitResult> {
  const checked = precheck(mutations, shelfId, options);
  if ("answer" in checked) return checked.answer;
  return runOnDevice(checked.shelf, shelfId, mutations, options);
}

/** One change. */
export function commitLocal(name: string, args: SubmittedMutation["args"], options: { shelfId?: string; workspace?: boolean; held?: boolean } = {}): Promise<SingleResult> {
  const shelfId = shelfOr(options.shelfId);
  return withReplica(async (): Promise<SingleResult> => {
    if (!knownMutation(name)) return { kind: "refused", reason: "unknown_mutation" };
    if (readOnly(standingOf(shelfId))) {
      console.info("[access] refused on a shelf shared to read:", name);
      tellAccessRefused(shelfId, "read_only");
      return { kind: "refused", reason: "read_only" };
    }
    const shelf = openShelfOf(shelfId);
    if (shelf === undefined) throw notOnDevice(shelfId);
    const many: ManyOptions = {};
    if (options.workspace === true) many.workspace = true;
    const out = await runOnDevice(shelf, shelfId, [{ name, args }], many, options.held === true);
    const refusal = out.refused.find((r) => r.reason !== "empty");
    if (refusal !== undefined) return { kind: "refused", reason: refusal.reason };
    const pending = out.applied[0];
    return pending === undefined ? { kind: "empty" } : { kind: "applied", pending };
  });
}

/** True when nothing was applied, no local effects came back, and the shelf moved under the plan. */
export function movedUnderPlan(result: CommitResult): boolean {
  if (result.applied.length > 0 || (result.localEffects?.length ?? 0) > 0) return false;
  return result.refused.some((r) => r.reason === "text_moved" || r.reason === "needs_base");
}

function planKey(plan: LocalPlan): string {
  return JSON.stringify(plan);
}

/** A list made by `plan()`, planned again (up to 8 runs) while the shelf moved under it. */
export function commitLocalPlanned(plan: () => LocalPlan | Promise<LocalPlan>, shelfId: string, options: ManyOptions = {}): Promise<CommitResult> {
  return withReplica(async () => {
    let current = await plan();
    let result: CommitResult = { applied: [], refused: [] };
    for (let run = 0; run < PLANNED_RUNS_MAX; run++) {
      result = await manyNow(current.mutations, shelfId, { ...options, ...current.options });
      if (!movedUnderPlan(result)) return result;
      await shelfCacheBridge.refresh(shelfId);
      await shelfCacheBridge.settle(shelfId);
      const next = await plan();
      if (planKey(next) === planKey(current)) return result;
      current = next;
    }
    return result;
  });
}

/** Sets the device's actor to the person's standing; refreshes the cache when it changed. */
export function followStanding(shelfId: string): Promise<void> {
  return withReplica(async () => {
    const shelf = openShelfOf(shelfId);
    if (shelf === undefined) return;
    try {
      if (await followStandingOn(shelf.engine, shelfId)) await shelfCacheBridge.settle(shelfId);
    } catch (e) {
      console.error("[engine] a shelf's standing could not be followed", e);
    }
  });
}

/** The editor is typing on the shelf. */
export function editorEdited(shelfId: string): void {
  openShelfOf(shelfId)?.engine.editing();
}

/** Ends an editor session's sitting; answers whether a change of it waits to be sent. */
export function endEditorSitting(shelfId: string, sessionId: string): Promise<boolean> {
  return withReplica(async () => {
    const id = sittingsNow().end(sessionId);
    const shelf = openShelfOf(shelfId);
    if (id === undefined || shelf === undefined) return false;
    return shelf.engine.endSitting(id);
  });
}

/** Releases the changes held for the file row and the note row of that id, with the patch. */
export function releaseHeld(id: string, patch: SubmittedMutation["args"], shelfId?: string): Promise<number> {
  const shelf = shelfOr(shelfId);
  return withReplica(async () => {
    const open = openShelfOf(shelf);
    if (open === undefined) throw notOnDevice(shelf);
    const release = shelfCacheBridge.holdRefreshes(open.device);
    try {
      return (await open.engine.release("file", id, patch)) + (await open.engine.release("note", id, patch));
    } finally {
      await release();
    }
  });
}
