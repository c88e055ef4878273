// The registry's locks go through one seam shaped like the Web Locks API (`navigator.locks`), which
// queues requests across the windows of a profile and honours an abort signal while one waits.
// Where the platform has none, a lease of the registry's own stands in (lease.ts).

export interface LockOptions {
  mode?: "exclusive" | "shared";
  signal?: AbortSignal;
}

/** What the registry uses of `navigator.locks`. */
export interface Locks {
  /** Runs `callback` holding the lock; the lock is released when its promise settles. */
  request<T>(name: string, options: LockOptions, callback: (lock: unknown) => Promise<T> | T): Promise<T>;
}

/** The platform's Web Locks, or none. */
export function platformLocks(): Locks | undefined {
  const nav = (globalThis as { navigator?: { locks?: Locks } }).navigator;
  return nav?.locks;
}

/** The error an aborted wait rejects with, as the platform's locks give it. */
export function abortError(signal?: AbortSignal): unknown {
  if (signal?.reason !== undefined) return signal.reason;
  return new DOMException("The lock request was aborted.", "AbortError");
}
