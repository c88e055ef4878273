// Account ports for tests in Node: the real service client over loopback to the double, memory
// stores, and a desktop whose commands and events the test plays.

import { installScopeStore } from "../../lib/authScope";
import * as scope from "../../lib/authScope";
import { setSessionKeeper, type Keeper } from "../../lib/sessionAuth";
import { subscribeSessionRefusal } from "../../lib/sessionRefusal";
import { callDoor, keepSessionOf } from "./pagePorts";
import type { AccountPorts, DesktopPort, StorePort, UnsentHere } from "./types";

export function memoryStore(): StorePort & { map: Map<string, string>; otherWindow: (key: string, value: string | null) => void } {
  const map = new Map<string, string>();
  const watchers = new Set<(key: string | null) => void>();
  return {
    map,
    /// A write by another window of the page, told as a storage event.
    otherWindow: (key, value) => {
      if (value === null) map.delete(key);
      else map.set(key, value);
      for (const w of [...watchers]) w(key);
    },
    get: (k) => map.get(k) ?? null,
    set: (k, v) => void map.set(k, v),
    remove: (k) => void map.delete(k),
    keys: () => [...map.keys()],
    watch: (listener) => {
      watchers.add(listener);
      return () => void watchers.delete(listener);
    },
  };
}

export interface TestRig {
  ports: AccountPorts;
  local: ReturnType<typeof memoryStore>;
  kept: Map<string, string>;
  logs: string[];
  unsent: { now: UnsentHere };
  saved: { answer: boolean; asks: number };
}

export const NOTHING_UNSENT: UnsentHere = { keptOnlyHere: [], unsent: false, rescued: 0, shown: { changes: [], drafts: [] } };

/// Ports over `api` (the double's origin); the scope and session keeper are the modules' own,
/// reset to memory for each rig.
export function testPorts(api: string, options: { desktop?: DesktopPort | null; now?: () => number } = {}): TestRig {
  (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__ = { VITE_API_URL: api };
  const local = memoryStore();
  const kept = new Map<string, string>();
  const keeper: Keeper = { get: (k) => kept.get(k) ?? null, set: (k, v) => void kept.set(k, v), clear: (k) => void kept.delete(k) };
  setSessionKeeper(keeper, true);
  try {
    installScopeStore({ get: (k) => local.get(k), set: (k, v) => local.set(k, v), remove: (k) => local.remove(k) });
  } catch {
    // Installed by an earlier rig of this file: the scope reads the new store through the same calls.
  }
  const logs: string[] = [];
  const unsent = { now: NOTHING_UNSENT };
  const saved = { answer: true, asks: 0 };
  const session = new Map<string, string>();
  const ports: AccountPorts = {
    door: callDoor,
    keepSession: keepSessionOf,
    clearSession: () => kept.clear(),
    scope: {
      userId: () => scope.getAuthUserId(),
      signIn: (uid, shelf) => scope.signIn(uid, shelf),
      signOut: () => scope.signOut(),
      markEnded: () => scope.markSessionEnded(),
      wasEnded: (uid) => scope.sessionWasEnded(uid),
      watch: (l) => scope.subscribeAuthScope(l),
    },
    local,
    session: { getItem: (k) => session.get(k) ?? null, setItem: (k, v) => void session.set(k, v), removeItem: (k) => void session.delete(k) },
    timers: { now: options.now ?? (() => Date.now()), set: (run, ms) => setTimeout(run, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
    random: (n) => globalThis.crypto.getRandomValues(new Uint8Array(n)),
    sha256: async (text) => new Uint8Array(await globalThis.crypto.subtle.digest("SHA-256", new TextEncoder().encode(text))),
    desktop: options.desktop ?? null,
    appOrigin: () => api,
    apiBase: () => api,
    copy: async () => undefined,
    saveTabs: async () => {
      saved.asks += 1;
      return saved.answer;
    },
    unsentHere: async () => unsent.now,
    subscribeSessionRefusal,
    log: (line, ...detail) => void logs.push([line, ...detail.map(String)].join(" ")),
  };
  return { ports, local, kept, logs, unsent, saved };
}
