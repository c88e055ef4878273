// Points the page's session pieces at a service double, for tests and benchmarks that run the
// page's transport in Node: a session keeper over a map (the token and its stamp kept in memory)
// and the double's addresses in the run environment.

import { setSessionKeeper, STAMP_KEY, TOKEN_KEY, type Keeper } from "../../src/lib/sessionAuth";

/** Keeps `token` (a session the double knows) and the double's addresses; answers the kept map, which a test may change. */
export function pointPageAt(double: { api: string; ws: string }, token = "T1"): Map<string, string> {
  const kept = new Map<string, string>([
    [STAMP_KEY, "s0"],
    [TOKEN_KEY, token],
  ]);
  const keeper: Keeper = { get: (k) => kept.get(k) ?? null, set: (k, v) => void kept.set(k, v), clear: (k) => void kept.delete(k) };
  setSessionKeeper(keeper, true);
  (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__ = { VITE_API_URL: double.api, VITE_WS_URL: double.ws };
  return kept;
}

/** Takes the double's addresses out of the run environment again. */
export function forgetPageAddresses(): void {
  delete (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__;
}
