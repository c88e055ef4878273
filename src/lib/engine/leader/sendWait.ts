// When the queue leaves the device. With someone else watching the shelf, at once: they see the
// words as they are typed. Otherwise after a pause in typing (one request for a burst of
// keystrokes, not one per key), but never later than a bound while typing goes on.

/** Quiet this long after the last change or keystroke sends. */
export const UNWATCHED_PAUSE_MS = 2_500;
/** The oldest unsent change waits no longer than this while typing goes on. */
export const UNWATCHED_MAX_MS = 90_000;

/**
 * How long to wait before sending (0: now). `oldest` and `newest` are the oldest unsent change's
 * time and the newest change time; `editedAt` the last keystroke not yet written (0: none).
 */
export function sendWait(now: number, oldest: number | undefined, newest: number | undefined, editedAt: number, urgent: boolean, watched: boolean): number {
  if (urgent || watched || oldest === undefined) return 0;
  const age = now - oldest;
  if (age >= UNWATCHED_MAX_MS) return 0;
  const quiet = now - Math.max(newest ?? oldest, editedAt);
  if (quiet >= UNWATCHED_PAUSE_MS) return 0;
  return Math.min(UNWATCHED_PAUSE_MS - quiet, UNWATCHED_MAX_MS - age);
}
