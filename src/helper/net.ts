// The network script of the helper host, run once after the platform script. It gives the
// engine the build environment it reads; the web's network pieces (events, abort signals,
// URL, fetch, WebSocket) join it with their operations.
import { defineGlobal, helperCore } from "./core";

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
