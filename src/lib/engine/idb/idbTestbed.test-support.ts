// The engine disk contract's testbed over the IndexedDB disk on any factory (fake-indexeddb in
// Node, WebKit's in the real window): the factory is wrapped so that the next write fails on cue
// (a "QuotaExceededError" DOMException from its first put of the engine's stores, or the
// connection lost there: the transaction aborted and the connection closed by force before the
// commit, or its completion reported as an abort with the connection closed after the commit),
// and a clock that can be moved.

import type { DiskTestbed } from "../../../../shared/src/engine/disk/contract.test-support";
import type { ChannelFactory } from "./channel";
import { IdbDisks } from "./idbDisks";
import { OWN_STORES } from "./records";

export type IdbFault = "full" | "lost before" | "lost after";

/** Closes a connection the way the browser does when it drops it (fires its close event). */
export type ForceClose = (db: IDBDatabase) => void;

function forward<T extends object>(target: T, get: (t: T, p: string | symbol) => unknown): T {
  return new Proxy(target, {
    get(t, p) {
      const special = get(t, p);
      if (special !== undefined) return special;
      const value = Reflect.get(t, p, t) as unknown;
      return typeof value === "function" ? (value as (...a: unknown[]) => unknown).bind(t) : value;
    },
    set(t, p, v) {
      return Reflect.set(t, p, v, t);
    },
  });
}

/** A factory whose next engine write fails as armed. */
export function faultyIdb(base: IDBFactory, forceClose: ForceClose): { factory: IDBFactory; arm(fault: IdbFault): void } {
  let armed: IdbFault | undefined;
  const dbs = new WeakMap<IDBDatabase, IDBDatabase>();

  const wrapTx = (raw: IDBTransaction, rawDb: IDBDatabase): IDBTransaction => {
    let doomedAfter = false;
    const handlers: { oncomplete?: ((e: Event) => void) | null; onabort?: ((e: Event) => void) | null } = {};
    raw.oncomplete = (e) => {
      if (doomedAfter) {
        // Landed, but the tab hears only that the connection went.
        forceClose(rawDb);
        handlers.onabort?.(e);
      } else handlers.oncomplete?.(e);
    };
    raw.onabort = (e) => handlers.onabort?.(e);
    const wrapStore = (store: IDBObjectStore): IDBObjectStore =>
      forward(store, (s, p) => {
        if (p !== "put") return undefined;
        return (value: unknown, key?: IDBValidKey) => {
          const fault = armed;
          if (fault !== undefined && raw.mode !== "readonly" && !(OWN_STORES as readonly string[]).includes(s.name)) {
            armed = undefined;
            if (fault === "full") throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
            if (fault === "lost after") doomedAfter = true;
            else {
              const request = s.put(value, key);
              raw.abort();
              forceClose(rawDb);
              return request;
            }
          }
          return s.put(value, key);
        };
      });
    const proxy = new Proxy(raw, {
      get(t, p) {
        if (p === "objectStore") return (name: string) => wrapStore(t.objectStore(name));
        if (p === "oncomplete" || p === "onabort") return handlers[p] ?? null;
        const value = Reflect.get(t, p, t) as unknown;
        return typeof value === "function" ? (value as (...a: unknown[]) => unknown).bind(t) : value;
      },
      set(t, p, v) {
        if (p === "oncomplete" || p === "onabort") {
          handlers[p] = v as (e: Event) => void;
          return true;
        }
        return Reflect.set(t, p, v, t);
      },
    });
    return proxy;
  };

  const wrapDb = (raw: IDBDatabase): IDBDatabase => {
    let db = dbs.get(raw);
    if (db === undefined) {
      db = forward(raw, (t, p) => (p === "transaction" ? (...args: Parameters<IDBDatabase["transaction"]>) => wrapTx(t.transaction(...args), t) : undefined));
      dbs.set(raw, db);
    }
    return db;
  };

  const wrapRequest = (raw: IDBOpenDBRequest): IDBOpenDBRequest =>
    forward(raw, (t, p) => {
      if (p === "result") return t.readyState === "done" && t.error === null && t.result !== undefined ? wrapDb(t.result) : undefined;
      if (p === "transaction") return t.transaction === null ? undefined : wrapTx(t.transaction, t.result);
      return undefined;
    });

  const factory = forward(base, (t, p) => (p === "open" ? (name: string, version?: number) => wrapRequest(version === undefined ? t.open(name) : t.open(name, version)) : undefined));
  return {
    factory,
    arm: (fault) => {
      armed = fault;
    },
  };
}

/** A testbed of the IndexedDB disks over `base` (a fresh profile), faults and clock included. */
export function idbTestbed(base: IDBFactory, forceClose: ForceClose, channel?: ChannelFactory): DiskTestbed & { disks: IdbDisks } {
  const { factory, arm } = faultyIdb(base, forceClose);
  let offset = 0;
  return {
    disks: new IdbDisks({ factory, now: () => Date.now() + offset, ...(channel === undefined ? {} : { channel }) }),
    faults: {
      full: () => arm("full"),
      lost: (after) => arm(after ? "lost after" : "lost before"),
      advance: (ms) => {
        offset += ms;
      },
    },
  };
}
