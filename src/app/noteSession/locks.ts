// Page-wide locks over Web Locks: the editor sitting lock a page holds while a session is open
// (so another page can tell the session's page is still alive), and a lock taken only when it
// comes within a time. Where the page has no Web Locks, one page's own locks stand in (tests run
// two pages in one process over one `MemoryLocks`).
//
// Single-threaded: the page's event loop.

export const SITTING_LOCK_PREFIX = "tesselgrove:editor-session:";

export function sittingLockName(sessionId: string): string {
  return SITTING_LOCK_PREFIX + sessionId;
}

export interface PageLocks {
  /** Holds the lock until the answer is called, asking again whenever it is taken away. */
  hold(name: string): () => void;
  /** Runs fn holding the lock when it can be had within ms; "busy" otherwise. */
  within<T>(name: string, ms: number, fn: () => Promise<T>): Promise<T | "busy">;
}

interface LockManagerLike {
  request(name: string, options: { signal?: AbortSignal; steal?: boolean; ifAvailable?: boolean }, fn: (lock: unknown) => Promise<unknown>): Promise<unknown>;
}

/** Locks over the platform's lock manager. */
export function webLocks(manager: LockManagerLike): PageLocks {
  return {
    hold(name) {
      let released = false;
      let release: () => void = () => undefined;
      const ask = (): void => {
        if (released) return;
        manager
          .request(name, {}, () => new Promise<void>((resolve) => (release = resolve)))
          .then(
            () => undefined,
            // Taken away (stolen): ask again while the session is open, from a task of its
            // own: a page going away refuses every request it still has, and asking again
            // straight from that refusal kept the going page refusing for good.
            () => void setTimeout(ask, 0),
          );
      };
      ask();
      return () => {
        released = true;
        release();
      };
    },
    async within(name, ms, fn) {
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), ms);
      let got = false;
      try {
        return (await manager.request(name, { signal: controller.signal }, async () => {
          got = true;
          clearTimeout(timer);
          return fn();
        })) as Awaited<ReturnType<typeof fn>>;
      } catch (e) {
        if (!got) return "busy";
        throw e;
      } finally {
        clearTimeout(timer);
      }
    },
  };
}

/** Locks of one process: a queue per name, its first entry holding the lock. */
export class MemoryLocks implements PageLocks {
  private readonly queues = new Map<string, { grant: () => void }[]>();

  private acquire(name: string): { ready: Promise<void>; release: () => void } {
    let queue = this.queues.get(name);
    if (queue === undefined) this.queues.set(name, (queue = []));
    let grant: () => void = () => undefined;
    const ready = new Promise<void>((resolve) => (grant = resolve));
    const me = { grant };
    queue.push(me);
    if (queue.length === 1) grant();
    const release = (): void => {
      const q = this.queues.get(name);
      const at = q === undefined ? -1 : q.indexOf(me);
      if (q === undefined || at < 0) return;
      q.splice(at, 1);
      if (q.length === 0) this.queues.delete(name);
      else if (at === 0) (q[0] as { grant: () => void }).grant();
    };
    return { ready, release };
  }

  hold(name: string): () => void {
    return this.acquire(name).release;
  }

  async within<T>(name: string, ms: number, fn: () => Promise<T>): Promise<T | "busy"> {
    const lock = this.acquire(name);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const got = await Promise.race([lock.ready.then(() => true), new Promise<boolean>((resolve) => (timer = setTimeout(() => resolve(false), ms)))]);
    clearTimeout(timer);
    if (!got) {
      lock.release();
      return "busy";
    }
    try {
      return await fn();
    } finally {
      lock.release();
    }
  }

  isHeld(name: string): boolean {
    return this.queues.has(name);
  }
}

let pageLocksNow: PageLocks | undefined;

/** The page's locks: Web Locks where present, else this page's own. */
export function pageLocks(): PageLocks {
  if (pageLocksNow === undefined) {
    const manager = (globalThis as { navigator?: { locks?: LockManagerLike } }).navigator?.locks;
    pageLocksNow = manager !== undefined ? webLocks(manager) : new MemoryLocks();
  }
  return pageLocksNow;
}
