// The page-wide serial queue every local commit runs in: two commits never interleave, and a
// task queued under one account or session generation never runs under another.
//
// Single-threaded: the page's event loop.

import { captureAccount } from "../authScope";
import { shelfCacheBridge } from "../shelfCache";

let tail: Promise<unknown> = Promise.resolve();
let waiting = 0;

/**
 * Queues a task after every earlier one, whatever their outcome. The signed-in account and the
 * session generation are captured now: when either changed before the task starts, it fails with
 * "The signed-in account changed during this operation." and never runs.
 */
export function withReplica<T>(task: () => T | Promise<T>): Promise<T> {
  const check = captureAccount();
  waiting++;
  const run = tail.then(() => {
    check();
    return task();
  });
  const done = (): void => void waiting--;
  tail = run.then(done, done);
  return run;
}

/** How many tasks are queued or running. */
export function replicaWaiting(): number {
  return waiting;
}

/** The most rounds `replicaSettled` takes before it gives up waiting. */
export const SETTLE_ROUNDS = 200;

/**
 * Waits for the queue and every shelf cache to be idle: up to 200 rounds of waiting for the
 * queue, then for the caches' refreshes, then one turn of the event loop.
 */
export async function replicaSettled(): Promise<void> {
  for (let round = 0; round < SETTLE_ROUNDS; round++) {
    await tail.then(
      () => undefined,
      () => undefined,
    );
    await shelfCacheBridge.settle();
    await new Promise<void>((resolve) => setTimeout(resolve, 0));
    if (waiting === 0) return;
  }
}
