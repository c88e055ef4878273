// An operation: one command run as a root task (and the child tasks it starts), reporting what
// was accepted as it goes and settling once into a frozen result. Nothing here throws to a
// screen: a handler's failure makes the operation "failed" and rejects only its `completion`.
//
//   start ─► running (tasks counted, accepted ids and effects gathered, snapshots published)
//         ─► last task ended ─► settled once: failed | cancelled | partially-accepted | rejected
//                                              | the handler's answer
//
// Single-threaded: the page's event loop.

import { deepFreeze } from "./freeze";
import { effectKey } from "./effects";
import type { ApplicationEffect, CommandAnswer, CommandResult, Operation, OperationHandle, OperationSnapshot, TaskContext } from "./types";

/** A failure that ends a task with a reason word ("cancelled", "stale_session") rather than an error. */
export class ReasonError extends Error {
  constructor(readonly reason: string) {
    super(reason);
    this.name = "ReasonError";
  }
}

export interface StartOptions {
  /** The operation answers rejected with this reason and plans nothing (a closed edit session). */
  refusal?: string;
  historySession?: string;
  place?: string;
}

/** Runs the root task of an operation; answers its handle at once. */
export function startOperation(
  operation: Operation,
  isCurrent: () => boolean,
  root: (ctx: TaskContext) => Promise<CommandAnswer | undefined>,
  options: StartOptions = {},
): OperationHandle {
  let snapshot: OperationSnapshot;
  let cancellationRequested = false;
  let pendingTasks = 0;
  let settled = false;
  let failure: { error: unknown } | undefined;
  let kept: string | undefined;
  let answer: CommandAnswer | undefined;
  const mutationIds: string[] = [];
  const seenIds = new Set<string>();
  const effects = new Map<string, ApplicationEffect>();
  const listeners = new Set<(s: OperationSnapshot) => void>();
  let resolve!: (r: CommandResult) => void;
  let reject!: (e: unknown) => void;
  const completion = new Promise<CommandResult>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  // A failed operation's completion may go unheard; the snapshot still tells it.
  completion.catch(() => undefined);

  const publish = (extra: Partial<OperationSnapshot> = {}, status: OperationSnapshot["status"] = "running"): void => {
    const list = [...effects.values()];
    const next: OperationSnapshot = { ...operation, status, cancellationRequested, pendingTasks, mutationIds: [...mutationIds], effects: list, ...extra };
    if (list.length > 0) {
      next.firstAcceptedEffect = list[0];
      next.lastAcceptedEffect = list[list.length - 1];
    }
    snapshot = deepFreeze(next);
    for (const fn of [...listeners]) {
      try {
        fn(snapshot);
      } catch {
        // A listener's own failure never reaches the operation.
      }
    }
  };

  const accepted = (got: { mutationIds?: readonly string[]; effects?: readonly ApplicationEffect[] }): void => {
    let changed = false;
    for (const e of got.effects ?? []) {
      if (e.category === "personal-mark") {
        const account = (e as { accountId?: unknown }).accountId;
        const shelf = (e as { shelfId?: unknown }).shelfId;
        if (account !== operation.scope.accountId || (shelf !== undefined && shelf !== null && shelf !== operation.scope.shelfId)) throw new Error("Application mark effect has wrong scope");
      }
    }
    for (const id of got.mutationIds ?? []) {
      if (seenIds.has(id)) continue;
      seenIds.add(id);
      mutationIds.push(id);
      changed = true;
    }
    for (const e of got.effects ?? []) {
      const key = effectKey(e);
      if (effects.has(key)) continue;
      effects.set(key, e);
      changed = true;
    }
    if (changed) publish();
  };

  const settle = (): void => {
    if (settled) return;
    settled = true;
    const ops = { operationId: operation.operationId, command: operation.command, scope: operation.scope };
    if (failure !== undefined) {
      const message = failure.error instanceof Error ? failure.error.message : String(failure.error);
      publish({ error: message }, "failed");
      listeners.clear();
      reject(failure.error);
      return;
    }
    const acc = { mutationIds: [...mutationIds], effects: [...effects.values()] };
    const any = mutationIds.length > 0 || effects.size > 0;
    let out: CommandAnswer;
    if (cancellationRequested) out = { status: "cancelled", ...acc };
    else if (kept !== undefined) out = any ? { status: "partially-accepted", ...acc, refusals: [{ subjectId: "", reason: kept }] } : { status: "rejected", reason: kept };
    else {
      const a: CommandAnswer = answer ?? { status: "no-op", reason: "unchanged" };
      if (!any) out = a;
      else if (a.status === "rejected") out = { status: "partially-accepted", ...acc, refusals: [{ subjectId: "", reason: a.reason }] };
      else if (a.status === "partially-accepted") out = { ...a, ...acc };
      else out = { status: "locally-accepted", ...acc };
    }
    const result = deepFreeze({ ...out, ...ops } as CommandResult);
    publish({ result }, "completed");
    listeners.clear();
    resolve(result);
  };

  const runTask = async <T>(fn: (ctx: TaskContext) => Promise<T>, isRoot: boolean): Promise<T> => {
    let ended = false;
    const ctx: TaskContext = {
      ...operation,
      assertActive: () => {
        if (ended || settled) throw new Error("Execution task is closed");
        if (failure !== undefined) throw new Error("Execution has failed");
        if (cancellationRequested) throw new ReasonError("cancelled");
        if (!isCurrent()) throw new ReasonError("stale_session");
      },
      child: (f) => {
        ctx.assertActive();
        return runTask(f, false);
      },
      accepted,
    };
    if (options.historySession !== undefined) ctx.historySession = options.historySession;
    if (options.place !== undefined) ctx.place = options.place;
    pendingTasks++;
    publish();
    try {
      const out = await fn(ctx);
      if (isRoot) answer = out as CommandAnswer | undefined;
      return out;
    } catch (e) {
      if (e instanceof ReasonError && (e.reason === "cancelled" || e.reason === "stale_session")) kept ??= e.reason;
      else if (failure === undefined) failure = { error: e };
      throw e;
    } finally {
      ended = true;
      pendingTasks--;
      if (pendingTasks === 0) settle();
      else publish();
    }
  };

  publish();
  queueMicrotask(() => {
    const task = options.refusal !== undefined ? async (): Promise<CommandAnswer> => ({ status: "rejected", reason: options.refusal as string }) : root;
    runTask(task, true).catch(() => undefined);
  });

  return Object.freeze({
    completion,
    getSnapshot: () => snapshot,
    subscribe: (fn: (s: OperationSnapshot) => void) => {
      if (settled) return () => undefined;
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
    cancel: () => {
      if (settled || cancellationRequested) return;
      cancellationRequested = true;
      publish();
    },
  });
}
