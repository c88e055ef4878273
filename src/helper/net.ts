// The network script of the helper host, run once after the platform script: the build
// environment the engine reads, and exactly the web's network pieces it uses (events, abort
// signals, base64, URL, Headers, Response, fetch, the session object and WebSocket), over the
// helper's operations. Everything else of the web stays absent, so that a new dependency of
// the engine fails at once instead of half working.
import { defineGlobal, helperCore } from "./core";
import type { DOMExceptionClass } from "./net/events";
import { buildNetwork } from "./net/network";

const core = helperCore();
const env = core.ops.op_helper_net_env();

defineGlobal(
  "__TG_HELPER_ENV__",
  Object.freeze({
    DEV: false,
    PROD: true,
    SSR: false,
    MODE: "production",
    BASE_URL: "/",
    ...(env ? { VITE_API_URL: env.api, VITE_WS_URL: env.ws, VITE_FILES_URL: env.files } : {}),
  }),
);

const existing = (globalThis as { DOMException?: DOMExceptionClass }).DOMException;
const network = buildNetwork(core, existing);
for (const [name, value] of Object.entries(network)) {
  if (name === "DOMException" && existing !== undefined) continue;
  defineGlobal(name, value);
}
