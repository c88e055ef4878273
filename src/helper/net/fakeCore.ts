// A stand-in for the helper's core object, for the network script's tests: URLs parsed by
// Node's own parser, timers on the test's (fake) clock, cancel handles and sockets in a small
// resource table, and each operation a function the test can replace.
import type { FetchAnswer, FetchAsk, HelperTimer, SessionAnswer, UrlParts, WsEvent } from "../core";
import type { NetworkCore, NetworkOps } from "./network";

function nodeParse(href: string, base: string | null): UrlParts | null {
  let url: URL;
  try {
    if (base !== null) new URL(base);
    url = base === null ? new URL(href) : new URL(href, base);
  } catch {
    return null;
  }
  const { origin, protocol, username, password, host, hostname, port, pathname, search, hash } = url;
  return { href: url.href, origin, protocol, username, password, host, hostname, port, pathname, search, hash };
}

// One socket of the fake peer: what the script sent, and the events the test hands it.
export class FakeSocket {
  readonly sent: (string | Uint8Array)[] = [];
  readonly closes: [number, string][] = [];
  closed = false;
  #queue: WsEvent[] = [];
  #waiter: ((event: WsEvent) => void) | undefined;
  // When set, each send waits for it before it counts as sent.
  sendGate: Promise<void> | undefined;

  constructor(readonly id: number) {}

  push(event: WsEvent): void {
    const waiter = this.#waiter;
    if (waiter !== undefined) {
      this.#waiter = undefined;
      waiter(event);
    } else {
      this.#queue.push(event);
    }
  }
  next(): Promise<WsEvent> {
    const queued = this.#queue.shift();
    if (queued !== undefined) return Promise.resolve(queued);
    if (this.closed) return Promise.resolve({ kind: "close", code: 1006, reason: "" });
    return new Promise((resolve) => {
      this.#waiter = resolve;
    });
  }
  // The resource closed: a waiting receive answers close 1006.
  drop(): void {
    this.closed = true;
    this.#queue = [];
    this.push({ kind: "close", code: 1006, reason: "" });
  }
}

interface PendingOpen {
  url: string;
  handle: number;
  accept(): FakeSocket;
  refuse(message: string): void;
}

export class FakeCore implements NetworkCore {
  readonly printed: string[] = [];
  readonly timers: { ms: number; refed: boolean }[] = [];
  readonly asks: { ask: FetchAsk; body: Uint8Array; handle: number }[] = [];
  readonly opens: PendingOpen[] = [];
  readonly sockets = new Map<number, FakeSocket>();
  readonly cancelWatchers = new Map<number, (() => void)[]>();
  session: SessionAnswer | null = { state: "signedOut", seq: 0 };
  now = 1000;
  #nextResource = 1;

  // Answers a fetch; the default answers 200 with an empty body.
  answer: (ask: FetchAsk, body: Uint8Array, handle: number) => Promise<FetchAnswer> = async (ask) => ({
    status: 200,
    statusText: "OK",
    url: ask.url,
    headers: [],
    body: new Uint8Array(0),
  });

  readonly ops: NetworkOps = {
    op_helper_now: () => this.now,
    op_helper_url_parse: nodeParse,
    op_helper_fetch: (ask, body, handle) => {
      this.asks.push({ ask, body, handle });
      return this.answer(ask, body, handle);
    },
    op_helper_session_state: () => (this.session === null ? null : { ...this.session }),
    op_helper_sign_in: async () => ({ status: 200, body: null }),
    op_helper_second_factor: async () => ({ status: 200, body: null }),
    op_helper_sign_out: async () => ({ status: 200, body: null }),
    op_helper_provider_begin: () => "challenge",
    op_helper_provider_redeem: async () => ({ status: 200, body: null }),
    op_helper_apple_begin: async () => "nonce",
    op_helper_apple_token: async () => ({ status: 200, body: null }),
    op_helper_ws_open: (url, handle) =>
      new Promise<number>((resolve, reject) => {
        let settled = false;
        const settle = (run: () => void) => {
          if (settled) return;
          settled = true;
          run();
        };
        this.#watch(handle, () => settle(() => reject(new TypeError("WebSocket: abandoned"))));
        this.opens.push({
          url,
          handle,
          accept: () => {
            const socket = new FakeSocket(this.#nextResource++);
            this.sockets.set(socket.id, socket);
            settle(() => resolve(socket.id));
            return socket;
          },
          refuse: (message) => settle(() => reject(new TypeError(message))),
        });
      }),
    op_helper_ws_recv: (id) => {
      const socket = this.sockets.get(id);
      if (socket === undefined || socket.closed) return Promise.reject(new TypeError("WebSocket: the socket is closed"));
      return socket.next();
    },
    op_helper_ws_send: (id, text) => this.#send(id, text),
    op_helper_ws_send_binary: (id, bytes) => this.#send(id, bytes),
    op_helper_ws_close: async (id, code, reason) => {
      this.sockets.get(id)?.closes.push([code, reason]);
    },
  };

  async #send(id: number, data: string | Uint8Array): Promise<void> {
    const socket = this.sockets.get(id);
    if (socket === undefined || socket.closed) throw new TypeError("WebSocket: the socket is closed");
    const gate = socket.sendGate;
    if (gate !== undefined) await gate;
    socket.sent.push(data);
  }

  #watch(handle: number, watcher: () => void): void {
    this.cancelWatchers.get(handle)?.push(watcher);
  }

  print(text: string, toError?: boolean): void {
    this.printed.push((toError ? "err: " : "out: ") + text);
  }
  encode(text: string): Uint8Array {
    return new TextEncoder().encode(text);
  }
  decode(bytes: ArrayBufferView | ArrayBuffer): string {
    return new TextDecoder().decode(bytes);
  }
  createTimer(
    callback: (...args: unknown[]) => void,
    delayMs: number,
    _args: unknown[] | undefined,
    _repeat: boolean,
    refed: boolean,
  ): HelperTimer {
    this.timers.push({ ms: delayMs, refed });
    return { id: setTimeout(callback, delayMs) };
  }
  cancelTimer(timer: unknown): void {
    clearTimeout((timer as { id: ReturnType<typeof setTimeout> }).id);
  }
  createCancelHandle(): number {
    const id = this.#nextResource++;
    this.cancelWatchers.set(id, []);
    return id;
  }
  tryClose(resource: number): void {
    const watchers = this.cancelWatchers.get(resource);
    if (watchers !== undefined) {
      this.cancelWatchers.delete(resource);
      for (const watcher of watchers) watcher();
      return;
    }
    const socket = this.sockets.get(resource);
    if (socket !== undefined) {
      this.sockets.delete(resource);
      socket.drop();
    }
  }
  // Cancel handles and sockets still open.
  openResources(): number[] {
    return [...this.cancelWatchers.keys(), ...this.sockets.keys()];
  }
}
