// The double's engine socket: the WebSocket a device opens with a one-use ticket (GET
// /api/shelf/socket) to hear of its shelf. It answers heartbeats with the shelf's seq, pushes the
// entries others commit as compact frames, tells each socket how many other devices watch the
// shelf, pings to find sockets whose peer went away, and closes sockets when a test asks.
//
// Messages are JSON texts with a kind `t`: from the device "hb" {seq, tk} (the seq it holds, which
// the double keeps to know what the device can fill in compact frames); to the device "hb"
// {seq, w, at}, "e" {e, w, at}, "p" {w, at} and "w" {w, at}. Anything else from a device is
// ignored.

import type { IncomingMessage, Server } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocketServer, type WebSocket } from "ws";

export interface SocketTicket {
  shelf: string;
  device: string;
  uid: string;
}

export interface SocketOptions {
  /** Takes a ticket out of the double's table: each serves one connect. */
  takeTicket(token: string): SocketTicket | undefined;
  /** The shelf's current seq, for heartbeat answers. */
  seqOf(shelf: string): number;
  now(): number;
  /** Called for each upgrade, with its status (101, or the refusal). */
  journal(status: number, note?: string): void;
  /** Ping every socket this often; one that has not answered the last ping is ended. */
  pingMs?: number;
}

export interface OpenSocket extends SocketTicket {
  readonly socket: WebSocket;
  /** The last seq the device is known to hold: what its heartbeat told, moved on by entries pushed in order; -1 while unknown. */
  known: number;
}

export interface EngineSockets {
  attach(server: Server): void;
  /** Every open socket, in the order opened. */
  open(): OpenSocket[];
  /** Sends a frame to the shelf's sockets, other than those of `exceptDevice`; a function makes each socket's own. */
  push(shelf: string, frame: Record<string, unknown> | ((to: OpenSocket) => Record<string, unknown>), exceptDevice?: string): void;
  /** Closes the sockets of a shelf (or all of them) with a code and reason. */
  closeSockets(shelf: string | undefined, code: number, reason: string): void;
  close(): void;
}

export function engineSockets(options: SocketOptions): EngineSockets {
  const server = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 1 << 20 });
  const sockets: OpenSocket[] = [];
  const alive = new WeakMap<WebSocket, boolean>();

  // How many other devices watch the shelf, as `socket` sees it.
  const watchersFor = (shelf: string, device: string): number =>
    new Set(sockets.filter((s) => s.shelf === shelf && s.device !== device).map((s) => s.device)).size;
  const sendTo = (s: OpenSocket, frame: Record<string, unknown>): void => {
    if (s.socket.readyState === s.socket.OPEN) s.socket.send(JSON.stringify({ ...frame, w: watchersFor(s.shelf, s.device), at: options.now() }));
  };
  const tellWatchers = (shelf: string): void => {
    for (const s of sockets) if (s.shelf === shelf) sendTo(s, { t: "w" });
  };

  const refuse = (socket: Duplex, status: number, text: string): void => {
    options.journal(status, text);
    socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
  };

  const upgrade = (req: IncomingMessage, socket: Duplex, head: Buffer): void => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const token = url.searchParams.get("token");
    const ticket = token === null ? undefined : options.takeTicket(token);
    if (ticket === undefined) return refuse(socket, 401, "Unauthorized");
    server.handleUpgrade(req, socket, head, (ws) => {
      options.journal(101);
      const open: OpenSocket = { ...ticket, socket: ws, known: -1 };
      sockets.push(open);
      alive.set(ws, true);
      ws.on("pong", () => alive.set(ws, true));
      ws.on("message", (data, isBinary) => {
        if (isBinary) return;
        let message: unknown;
        try {
          message = JSON.parse(String(data));
        } catch {
          return;
        }
        if (typeof message === "object" && message !== null && (message as { t?: unknown }).t === "hb") {
          const told = (message as { seq?: unknown }).seq;
          if (typeof told === "number" && Number.isSafeInteger(told) && told >= 0) open.known = told;
          sendTo(open, { t: "hb", seq: options.seqOf(open.shelf) });
        }
      });
      ws.on("close", () => {
        const at = sockets.indexOf(open);
        if (at >= 0) sockets.splice(at, 1);
        tellWatchers(open.shelf);
      });
      tellWatchers(open.shelf);
    });
  };

  const pinger = setInterval(() => {
    for (const s of sockets) {
      if (alive.get(s.socket) !== true) {
        s.socket.terminate();
        continue;
      }
      alive.set(s.socket, false);
      s.socket.ping();
    }
  }, options.pingMs ?? 30_000);
  pinger.unref();

  return {
    attach: (http) => void http.on("upgrade", upgrade),
    open: () => sockets.slice(),
    push: (shelf, frame, exceptDevice) => {
      for (const s of sockets) if (s.shelf === shelf && s.device !== exceptDevice) sendTo(s, typeof frame === "function" ? frame(s) : frame);
    },
    closeSockets: (shelf, code, reason) => {
      for (const s of sockets.slice()) if (shelf === undefined || s.shelf === shelf) s.socket.close(code, reason);
    },
    close: () => {
      clearInterval(pinger);
      for (const s of sockets.slice()) s.socket.terminate();
      server.close();
    },
  };
}
