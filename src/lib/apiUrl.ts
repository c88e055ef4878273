// The base of API addresses and the engine's socket origin for this run.

import { LIVE_API_ORIGIN, LIVE_APP_ORIGIN, LIVE_WS_ORIGIN } from "./apiHost";
import { runEnv } from "./runEnv";

function pageOrigin(): string | undefined {
  const location = (globalThis as { location?: { origin?: unknown } }).location;
  return typeof location?.origin === "string" ? location.origin : undefined;
}

const trimSlash = (s: string): string => (s.endsWith("/") ? s.slice(0, -1) : s);

/** "" (same origin) on the live app origin; else the run's API origin, else the live one. */
export function apiUrl(): string {
  if (pageOrigin() === LIVE_APP_ORIGIN) return "";
  return trimSlash(runEnv().VITE_API_URL ?? LIVE_API_ORIGIN);
}

/** The run's WebSocket origin when its environment names one, else the live one. */
export function engineSocketOrigin(): string {
  return trimSlash((runEnv().VITE_WS_URL ?? LIVE_WS_ORIGIN).trim());
}
