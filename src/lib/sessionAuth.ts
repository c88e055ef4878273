// How the session travels. In the phone apps and the desktop shell it is a bearer token kept by
// a small keeper (local storage, with an in-memory map when storage throws); in a browser it is
// a cookie and in the helper host the network script adds it. The token goes only to the API
// origin: never to a signed URL, an error text or a diagnostic line.

import { isDesktopShell } from "./desktop/framework";
import { isNativeApp } from "./phoneBoot";

export const TOKEN_KEY = "tessellated-grove:sessionToken";
export const STAMP_KEY = "tessellated-grove:sessionStamp";

export interface Keeper {
  get(key: string): string | null;
  set(key: string, value: string): void;
  clear(key: string): void;
}

const memory = new Map<string, string>();

function storage(): Storage | undefined {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage;
  } catch {
    return undefined;
  }
}

/** Local storage, falling back to memory for any key whose storage call throws. */
export const localKeeper: Keeper = {
  get(key) {
    try {
      const s = storage();
      if (s !== undefined) return s.getItem(key) ?? memory.get(key) ?? null;
    } catch {
      // fall through to memory
    }
    return memory.get(key) ?? null;
  },
  set(key, value) {
    try {
      const s = storage();
      if (s !== undefined) {
        s.setItem(key, value);
        memory.delete(key);
        return;
      }
    } catch {
      // fall through to memory
    }
    memory.set(key, value);
  },
  clear(key) {
    memory.delete(key);
    try {
      storage()?.removeItem(key);
    } catch {
      // nothing kept there
    }
  },
};

let keeper: Keeper = localKeeper;
let bearerOverride: boolean | undefined;

/** The composition root (or a test) installs the keeper; the desktop shell's native keeper later. */
export function setSessionKeeper(next: Keeper, bearer?: boolean): void {
  keeper = next;
  bearerOverride = bearer;
}

export function keepsBearerToken(): boolean {
  if (bearerOverride !== undefined) return bearerOverride;
  if ((globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__ !== undefined) return false;
  try {
    return isNativeApp() || isDesktopShell();
  } catch {
    return false;
  }
}

export function sessionTransportHeaders(): Record<string, string> {
  return keepsBearerToken() ? { "x-session-transport": "bearer" } : {};
}

export function getSessionToken(): string | null {
  return keepsBearerToken() ? keeper.get(TOKEN_KEY) : null;
}

export function sessionStamp(): string | null {
  return keeper.get(STAMP_KEY);
}

function newStamp(): string {
  let random = "";
  const bytes = new Uint8Array(8);
  globalThis.crypto.getRandomValues(bytes);
  for (const b of bytes) random += b.toString(36);
  return Date.now().toString(36) + "-" + random;
}

/** Keeps a sign-in answer's session: the token when bearer, and always a new stamp. */
export function keepSession(answer: { sessionToken?: unknown }): void {
  if (keepsBearerToken() && typeof answer.sessionToken === "string" && answer.sessionToken !== "") keeper.set(TOKEN_KEY, answer.sessionToken);
  keeper.set(STAMP_KEY, newStamp());
}

export function clearSession(): void {
  keeper.clear(TOKEN_KEY);
  keeper.clear(STAMP_KEY);
}
