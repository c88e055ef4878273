// The run's origins from one environment record: the test build's page record
// (`__TG_RUN_ENV__`, set by a script of that build before the page's own), the helper host's
// `__TG_HELPER_ENV__`, else the page's build environment. Tests point the record at the
// loopback service double; a release page build never takes a loopback origin from its
// environment.

export interface RunEnv {
  VITE_API_URL?: string;
  VITE_WS_URL?: string;
  VITE_FILES_URL?: string;
  /// The app origin: where a provider sign-in starts in the browser.
  VITE_APP_URL?: string;
}

const KEYS = ["VITE_API_URL", "VITE_WS_URL", "VITE_FILES_URL", "VITE_APP_URL"] as const;

function isLoopback(origin: string): boolean {
  try {
    const host = new URL(origin).hostname;
    return host === "127.0.0.1" || host === "localhost" || host === "[::1]" || host.endsWith(".localhost");
  } catch {
    return false;
  }
}

function pick(source: unknown, release: boolean): RunEnv {
  const out: RunEnv = {};
  if (typeof source !== "object" || source === null) return out;
  for (const key of KEYS) {
    if (!Object.prototype.hasOwnProperty.call(source, key)) continue;
    const value = (source as Record<string, unknown>)[key];
    if (typeof value === "string" && value.trim() !== "" && !(release && isLoopback(value))) out[key] = value.trim();
  }
  return out;
}

export function runEnv(): RunEnv {
  const page = (globalThis as { __TG_RUN_ENV__?: unknown }).__TG_RUN_ENV__;
  if (page !== undefined) return pick(page, false);
  const helper = (globalThis as { __TG_HELPER_ENV__?: unknown }).__TG_HELPER_ENV__;
  if (helper !== undefined) return pick(helper, false);
  const meta = import.meta as { env?: Record<string, unknown> };
  const env = meta.env;
  return pick(env, env?.PROD === true);
}
