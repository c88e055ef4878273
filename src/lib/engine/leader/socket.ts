// The shelf's socket as the leader sees it: the little of the web's WebSocket it uses, the
// factory that makes one (the page's or the helper network script's global `WebSocket` by
// default), and the reading of the service's messages. A message that is not what the service
// sends is dropped here without closing the socket: one bad frame must not cost the others.

import type { CompactEntry } from "../../../../shared/src/engine/frameEntry";

export interface LeaderSocket {
  readonly readyState: number;
  send(data: string): void;
  close(code?: number, reason?: string): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

export type SocketFactory = (url: string) => LeaderSocket;

/** The WebSocket's open state. */
export const SOCKET_OPEN = 1;

/** A socket from the global `WebSocket`. */
export const globalSocket: SocketFactory = (url) => {
  const Ctor = (globalThis as { WebSocket?: new (url: string) => LeaderSocket }).WebSocket;
  if (Ctor === undefined) throw new Error("WebSocket: this platform has none");
  return new Ctor(url);
};

/** A message from the service, read. `w` is how many other devices watch, `at` when that was read. */
export type SocketFrame =
  | { t: "hb"; seq: number; w?: number; at?: number }
  | { t: "e"; e: CompactEntry[]; w?: number; at?: number }
  | { t: "p"; w?: number; at?: number }
  | { t: "w"; w?: number; at?: number }
  | { t: "x"; to: "shelf" | "person"; body: unknown };

const KINDS = new Set(["hb", "e", "p", "w", "x"]);

const finiteOrAbsent = (v: unknown): boolean => v === undefined || (typeof v === "number" && Number.isFinite(v));

/** The frame a socket text carries, or undefined for anything the leader ignores. */
export function readFrame(data: unknown): SocketFrame | undefined {
  if (typeof data !== "string") return undefined;
  let m: unknown;
  try {
    m = JSON.parse(data);
  } catch {
    return undefined;
  }
  if (typeof m !== "object" || m === null || Array.isArray(m)) return undefined;
  const msg = m as Record<string, unknown>;
  const t = msg.t;
  if (typeof t !== "string" || !KINDS.has(t)) return undefined;
  if (!finiteOrAbsent(msg.w) || !finiteOrAbsent(msg.at) || !finiteOrAbsent(msg.seq)) return undefined;
  const w = msg.w as number | undefined;
  const at = msg.at as number | undefined;
  const counted = { ...(w === undefined ? {} : { w }), ...(at === undefined ? {} : { at }) };
  switch (t) {
    case "hb":
      return typeof msg.seq === "number" ? { t, seq: msg.seq, ...counted } : undefined;
    case "e":
      return Array.isArray(msg.e) ? { t, e: msg.e as CompactEntry[], ...counted } : undefined;
    case "p":
    case "w":
      return { t, ...counted };
    default:
      return msg.to === "shelf" || msg.to === "person" ? { t: "x", to: msg.to, body: msg.body } : undefined;
  }
}
