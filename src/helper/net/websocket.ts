// WebSocket of the helper's network script, over the helper's five socket operations: the
// subset of the web's socket that the engine's leader uses.
//
//   CONNECTING (0) --open--> OPEN (1) --close()--> CLOSING (2) --peer's close, end, 5 s--> CLOSED (3)
//        |                     |                                                    ^
//        +--failed open, close()-----+---- peer's close, error, end ---------------+
//
// Exactly one "close" event is told per socket; the resource is closed on entering CLOSED.
import type { HelperTimer, PlatformOps, WsEvent } from "../core";
import type { DOMExceptionClass, EventClasses } from "./events";
import { bytesOf } from "./response";
import type { UrlClasses } from "./url";

export const CLOSE_WAIT_MS = 5_000;

export type SocketOps = Pick<
  PlatformOps,
  "op_helper_ws_open" | "op_helper_ws_recv" | "op_helper_ws_send" | "op_helper_ws_send_binary" | "op_helper_ws_close"
>;

export interface SocketHost {
  ops: SocketOps;
  encode(text: string): Uint8Array;
  createCancelHandle(): number;
  tryClose(resource: number): void;
  createTimer(callback: () => void, ms: number): HelperTimer;
  cancelTimer(timer: HelperTimer): void;
}

const CONNECTING = 0;
const OPEN = 1;
const CLOSING = 2;
const CLOSED = 3;

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function webSocketClass(
  host: SocketHost,
  classes: Pick<EventClasses, "EventTarget" | "Event" | "MessageEvent" | "CloseEvent"> & Pick<UrlClasses, "URL">,
  DOMException: DOMExceptionClass,
) {
  const { EventTarget, Event, MessageEvent, CloseEvent, URL } = classes;
  const ops = host.ops;

  class WebSocket extends EventTarget {
    declare readonly CONNECTING: 0;
    declare readonly OPEN: 1;
    declare readonly CLOSING: 2;
    declare readonly CLOSED: 3;
    static readonly CONNECTING = CONNECTING;
    static readonly OPEN = OPEN;
    static readonly CLOSING = CLOSING;
    static readonly CLOSED = CLOSED;

    readonly #url: string;
    readonly #origin: string;
    #state = CONNECTING;
    #socket: number | undefined;
    readonly #connect: number;
    #sends: Promise<void> = Promise.resolve();
    #binaryType: "blob" | "arraybuffer" = "blob";
    #closeTimer: HelperTimer | undefined;
    onopen: unknown = null;
    onmessage: unknown = null;
    onerror: unknown = null;
    onclose: unknown = null;

    constructor(url: unknown, protocols?: unknown) {
      const parsed = new URL(String(url));
      if (parsed.protocol !== "ws:" && parsed.protocol !== "wss:") {
        throw new DOMException(`WebSocket: ${parsed.protocol} is not a socket's scheme`, "SyntaxError");
      }
      // An empty fragment ("#" alone) is a fragment too; "#" appears nowhere else in an href.
      if (parsed.href.includes("#")) {
        throw new DOMException("WebSocket: a socket's URL has no fragment", "SyntaxError");
      }
      if (protocols !== undefined && !(Array.isArray(protocols) && protocols.length === 0)) {
        throw new DOMException("WebSocket: the helper offers no subprotocol", "SyntaxError");
      }
      super();
      this.#url = parsed.href;
      this.#origin = parsed.origin;
      this.#connect = host.createCancelHandle();
      void this.#open();
    }

    get url(): string {
      return this.#url;
    }
    get readyState(): number {
      return this.#state;
    }
    get protocol(): string {
      return "";
    }
    get extensions(): string {
      return "";
    }
    get bufferedAmount(): number {
      return 0;
    }
    get binaryType(): string {
      return this.#binaryType;
    }
    set binaryType(value: unknown) {
      if (value === "blob" || value === "arraybuffer") this.#binaryType = value;
    }

    send(data: unknown): void {
      if (this.#state === CONNECTING) throw new DOMException("WebSocket: still connecting", "InvalidStateError");
      if (this.#state !== OPEN || this.#socket === undefined) return;
      const socket = this.#socket;
      if (typeof data === "string") {
        this.#chain(() => ops.op_helper_ws_send(socket, data));
        return;
      }
      const bytes = bytesOf(data, host.encode);
      if (bytes === null || data === null || data === undefined) {
        throw new TypeError("WebSocket: the helper sends a string or bytes");
      }
      // Copied now: the caller may fill the same buffer again before this send's turn comes.
      const copy = bytes.slice();
      this.#chain(() => ops.op_helper_ws_send_binary(socket, copy));
    }

    close(code?: unknown, reason: unknown = ""): void {
      if (code !== undefined) {
        const number = Number(code);
        if (!(number === 1000 || (Number.isInteger(number) && number >= 3000 && number <= 4999))) {
          throw new DOMException(`WebSocket: ${String(code)} is not a code a script may close with`, "InvalidAccessError");
        }
      }
      const reasonText = String(reason);
      if (host.encode(reasonText).length > 123) {
        throw new DOMException("WebSocket: the reason is longer than 123 bytes", "SyntaxError");
      }
      if (this.#state === CLOSING || this.#state === CLOSED) return;
      if (this.#state === CONNECTING) {
        this.#state = CLOSED;
        // The open then fails as abandoned, and stays silent: its close is told here.
        host.tryClose(this.#connect);
        this.dispatchEvent(new CloseEvent("close", { code: 1006, reason: "", wasClean: false }));
        return;
      }
      const socket = this.#socket!;
      this.#state = CLOSING;
      // A peer that never answers the close is let go: closing the resource ends the receiving
      // loop with 1006.
      this.#closeTimer = host.createTimer(() => host.tryClose(socket), CLOSE_WAIT_MS);
      const closeCode = code === undefined ? 1000 : Number(code);
      this.#chain(async () => {
        try {
          await ops.op_helper_ws_close(socket, closeCode, reasonText);
        } catch {
          host.tryClose(socket);
        }
      });
    }

    // Sends leave one after another, in the order asked; a failed send is told by the
    // receiving loop, when the connection ends.
    #chain(step: () => Promise<void>): void {
      this.#sends = this.#sends.then(step).then(
        () => {},
        () => {},
      );
    }

    async #open(): Promise<void> {
      // Nothing is told inside the constructor: its caller adds the listeners after it returns.
      await Promise.resolve();
      // Closed before the open was asked: that close was told already.
      if (this.#state === CLOSED) return;
      let socket: number;
      try {
        socket = await ops.op_helper_ws_open(this.#url, this.#connect);
      } catch (error) {
        host.tryClose(this.#connect);
        if (this.#state === CLOSED) return;
        this.#state = CLOSED;
        this.#tellError(messageOf(error));
        this.dispatchEvent(new CloseEvent("close", { code: 1006, reason: "", wasClean: false }));
        return;
      }
      host.tryClose(this.#connect);
      if (this.#state === CLOSED) {
        host.tryClose(socket);
        return;
      }
      this.#socket = socket;
      this.#state = OPEN;
      this.dispatchEvent(new Event("open"));
      void this.#receive(socket);
    }

    async #receive(socket: number): Promise<void> {
      for (;;) {
        let event: WsEvent;
        try {
          event = await ops.op_helper_ws_recv(socket);
        } catch (error) {
          event = { kind: "error", message: messageOf(error) };
        }
        if (event.kind === "text") {
          if (this.#state === OPEN) {
            this.dispatchEvent(new MessageEvent("message", { data: event.data, origin: this.#origin }));
          }
          continue;
        }
        if (event.kind === "binary") {
          if (this.#state !== OPEN) continue;
          const data = this.#binaryType === "blob" ? event.data : event.data.slice().buffer;
          this.dispatchEvent(new MessageEvent("message", { data, origin: this.#origin }));
          continue;
        }
        let code = 1006;
        let reason = "";
        if (event.kind === "error") {
          this.#tellError(event.message);
        } else {
          code = event.code;
          reason = event.reason;
        }
        this.#state = CLOSED;
        if (this.#closeTimer !== undefined) host.cancelTimer(this.#closeTimer);
        this.#closeTimer = undefined;
        host.tryClose(socket);
        this.dispatchEvent(new CloseEvent("close", { code, reason, wasClean: code !== 1006 }));
        return;
      }
    }

    #tellError(message: string): void {
      const event = new Event("error");
      // eslint-disable-next-line no-restricted-properties -- an own member of the event, as the web's error events carry it
      Object.defineProperty(event, "message", { value: message, enumerable: true });
      this.dispatchEvent(event);
    }
  }

  for (const [name, value] of Object.entries({ CONNECTING, OPEN, CLOSING, CLOSED })) {
    // eslint-disable-next-line no-restricted-properties -- the state constants are read-only on the prototype, as the web's are
    Object.defineProperty(WebSocket.prototype, name, { value, enumerable: true });
  }
  return WebSocket;
}
