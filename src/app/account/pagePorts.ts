// The page's account ports: the service client for the doors, local and session storage, the
// account scope, the desktop shell's commands and events, the clipboard and the tabs' channel.
// The session token an answer carries is taken out of the body here and handed only to the
// session keeper.

import { ACCOUNT_DOORS, doorBody, type DoorName } from "../../lib/account/routes";
import { ApiError, request } from "../../lib/api";
import { LIVE_APP_ORIGIN } from "../../lib/apiHost";
import { apiUrl } from "../../lib/apiUrl";
import { runEnv } from "../../lib/runEnv";
import * as scope from "../../lib/authScope";
import { invoke, isDesktopShell, listen } from "../../lib/desktop/framework";
import { isWindowsDesktop } from "../../lib/boot/platform";
import { clearSession, keepSession } from "../../lib/sessionAuth";
import { subscribeSessionRefusal } from "../../lib/sessionRefusal";
import { gatherUnsent } from "./unsent";
import { saveOwnDrafts, Vault, VAULT_CHANNEL, VISIBLE_LOCK_PREFIX } from "./vault";
import type { AccountPorts, DoorAnswer, StorePort } from "./types";
import { pageShelves } from "../shelves/pageShelves";
import { pageRescued } from "./pageRescued";
import { pageMirrorLoops } from "../settings/mirrorLoops";

const tokens = new WeakMap<object, string>();

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/// An answer's body with its session token taken out and kept aside for `keepSession`.
function withoutToken(value: unknown): Readonly<Record<string, unknown>> {
  if (!isRecord(value)) return Object.freeze({});
  const { sessionToken, ...rest } = value;
  const body = Object.freeze(rest);
  if (typeof sessionToken === "string" && sessionToken !== "") tokens.set(body, sessionToken);
  return body;
}

/// Keeps the session of a body `callDoor` answered.
export function keepSessionOf(body: Readonly<Record<string, unknown>>): void {
  keepSession({ sessionToken: tokens.get(body) });
}

/// Calls a door through the service client: every outcome is an answer, status 0 when nothing
/// answered (or the account changed meanwhile).
export async function callDoor(name: DoorName, values: Record<string, unknown> = {}): Promise<DoorAnswer> {
  const door = ACCOUNT_DOORS[name];
  const init: RequestInit = { method: door.method };
  if (door.method === "POST") init.body = JSON.stringify(doorBody(name, values));
  try {
    const body = await request<unknown>(door.path, init, null);
    return { status: 200, body: withoutToken(body) };
  } catch (error) {
    if (error instanceof ApiError) return { status: error.status, body: withoutToken(error.payload) };
    return { status: 0, body: Object.freeze({}) };
  }
}

function localStorageOrNone(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

function sessionStorageOrNone(): Storage | undefined {
  try {
    return globalThis.sessionStorage ?? undefined;
  } catch {
    return undefined;
  }
}

/// Local storage as a store port, with other windows' writes as its watch.
export function pageLocalStore(): StorePort {
  const memory = new Map<string, string>();
  return {
    get: (key) => {
      try {
        return localStorageOrNone()?.getItem(key) ?? memory.get(key) ?? null;
      } catch {
        return memory.get(key) ?? null;
      }
    },
    set: (key, value) => {
      try {
        const s = localStorageOrNone();
        if (s) return void s.setItem(key, value);
      } catch {
        // Falls back to memory below.
      }
      memory.set(key, value);
    },
    remove: (key) => {
      memory.delete(key);
      try {
        localStorageOrNone()?.removeItem(key);
      } catch {
        // Nothing kept there.
      }
    },
    keys: () => {
      const s = localStorageOrNone();
      const out = new Set(memory.keys());
      if (s) for (let i = 0; i < s.length; i += 1) out.add(s.key(i) ?? "");
      out.delete("");
      return [...out];
    },
    watch: (listener) => {
      if (typeof window === "undefined") return () => undefined;
      const onStorage = (event: StorageEvent) => listener(event.key);
      window.addEventListener("storage", onStorage);
      return () => window.removeEventListener("storage", onStorage);
    },
  };
}

/// The app origin: the run's, where the test build names one, else the live one.
export function appOrigin(): string {
  const named = runEnv().VITE_APP_URL;
  return (named ?? LIVE_APP_ORIGIN).replace(/\/$/, "");
}

function tabId(): string {
  const bytes = new Uint8Array(12);
  globalThis.crypto.getRandomValues(bytes);
  let id = "";
  for (const b of bytes) id += b.toString(36);
  return id;
}

function pageVault(): Vault {
  const id = tabId();
  const channel = typeof BroadcastChannel === "undefined" ? undefined : new BroadcastChannel(VAULT_CHANNEL);
  const locks = (globalThis.navigator as Navigator | undefined)?.locks;
  // This tab holds its visibility lock while its document is visible.
  let release: (() => void) | undefined;
  const hold = () => {
    if (!locks || release !== undefined || document.visibilityState !== "visible") return;
    void locks.request(VISIBLE_LOCK_PREFIX + id, () => new Promise<void>((resolve) => (release = resolve)));
  };
  const letGo = () => {
    release?.();
    release = undefined;
  };
  if (typeof document !== "undefined") {
    hold();
    document.addEventListener("visibilitychange", () => (document.visibilityState === "visible" ? hold() : letGo()));
  }
  return new Vault({
    tabId: id,
    post: (message) => channel?.postMessage(message),
    hear: (listener) => {
      if (!channel) return () => undefined;
      const onMessage = (event: MessageEvent) => listener(event.data);
      channel.addEventListener("message", onMessage);
      return () => channel.removeEventListener("message", onMessage);
    },
    visibleTabs: async () => {
      if (!locks) return [];
      const state = await locks.query();
      return (state.held ?? []).map((l) => l.name ?? "").filter((n) => n.startsWith(VISIBLE_LOCK_PREFIX)).map((n) => n.slice(VISIBLE_LOCK_PREFIX.length));
    },
    saveOwn: saveOwnDrafts,
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    log: (line, ...detail) => console.warn(line, ...detail),
  });
}

export function createPagePorts(): AccountPorts {
  const local = pageLocalStore();
  // The scope's persistent store is the page's local storage, installed once here.
  scope.installScopeStore({
    get: (k) => local.get(k),
    set: (k, v) => local.set(k, v),
    remove: (k) => local.remove(k),
    watch: (listener) => {
      if (typeof window === "undefined") return () => undefined;
      const onStorage = (event: StorageEvent) => listener(event.key, event.oldValue, event.newValue);
      window.addEventListener("storage", onStorage);
      return () => window.removeEventListener("storage", onStorage);
    },
  });
  const vault = pageVault();
  vault.start();
  const desktop = isDesktopShell();
  return {
    door: callDoor,
    keepSession: keepSessionOf,
    clearSession,
    scope: {
      userId: () => scope.getAuthUserId(),
      signIn: (uid, shelf) => scope.signIn(uid, shelf),
      signOut: () => scope.signOut(),
      markEnded: () => scope.markSessionEnded(),
      wasEnded: (uid) => scope.sessionWasEnded(uid),
      watch: (listener) => {
        const a = scope.subscribeAuthScope(listener);
        const b = scope.subscribeSessionEnded(() => listener());
        return () => {
          a();
          b();
        };
      },
    },
    local,
    session: sessionStorageOrNone(),
    timers: { now: () => Date.now(), set: (run, ms) => setTimeout(run, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
    random: (n) => globalThis.crypto.getRandomValues(new Uint8Array(n)),
    sha256: async (text) => new Uint8Array(await globalThis.crypto.subtle.digest("SHA-256", new TextEncoder().encode(text))),
    desktop: desktop
      ? {
          invoke: (command, args) => invoke(command, args),
          listen: async (event, handler) => {
            const off = await listen<unknown>(event, (e) => handler(e.payload));
            return () => void off().catch(() => undefined);
          },
          waitsForBrowser: isWindowsDesktop(),
        }
      : null,
    appOrigin,
    apiBase: apiUrl,
    copy: (text) => globalThis.navigator.clipboard.writeText(text),
    saveTabs: (shelfId, leaving) => vault.saveAll(shelfId, leaving),
    unsentHere: () => gatherUnsent(),
    // The device's own shelves, where the page has IndexedDB to keep them in.
    ...(typeof indexedDB === "undefined" ? {} : { device: pageShelves(), rescued: pageRescued() }),
    subscribeSessionRefusal,
    log: (line, ...detail) => console.warn(line, ...detail),
    // The mirrored shelves' loops, where the shell has a mirror and the page keeps shelves.
    ...(desktop && typeof indexedDB !== "undefined" ? { mirrorLoops: pageMirrorLoops() } : {}),
  };
}
