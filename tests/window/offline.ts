// A machine with no network, for the real-window tests: the program's service addresses point at
// a loopback port that takes each connection and drops it at once.

import { createServer, type Server } from "node:net";

import type { StartOptions } from "./session";

export interface DeadOrigin {
  url: string;
  /** How many connections the port has taken so far. */
  tries: () => number;
  close: () => Promise<void>;
}

/** A loopback port that answers nothing: the API origin of a machine with no network. */
export async function deadOrigin(): Promise<DeadOrigin> {
  let tries = 0;
  const server: Server = createServer((socket) => {
    tries++;
    socket.destroy();
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  const port = typeof address === "object" && address !== null ? address.port : 0;
  return { url: `http://127.0.0.1:${port}`, tries: () => tries, close: () => new Promise((done) => server.close(() => done())) };
}

/** A start of the program whose service, socket and files addresses are all `origin`. */
export function offlineStart(origin: DeadOrigin): StartOptions {
  return { env: { TG_PROBE_RUN_ENV: JSON.stringify({ VITE_API_URL: origin.url, VITE_WS_URL: origin.url.replace("http", "ws"), VITE_FILES_URL: origin.url }) } };
}
