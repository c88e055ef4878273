// Events of the helper's network script: DOMException, Event and its two kinds, EventTarget,
// AbortSignal and AbortController, written to the web's behaviour as far as the engine reads
// them. The classes are made per host, so that the tests run them over fake clocks and output.

export interface EventHost {
  // Milliseconds on the monotonic clock: every event's timeStamp.
  now(): number;
  // Standard error: a listener that threw is told there and swallowed.
  printError(text: string): void;
  // A one-shot timer that does not keep the run alive (AbortSignal.timeout).
  unrefedTimer(callback: () => void, ms: number): void;
}

const exceptionCodes: Readonly<Record<string, number>> = {
  IndexSizeError: 1,
  InvalidCharacterError: 5,
  InvalidStateError: 11,
  SyntaxError: 12,
  NetworkError: 19,
  AbortError: 20,
  TimeoutError: 23,
};

// The helper's DOMException, defined as a global only where the runtime has none.
export class HelperDOMException extends Error {
  readonly #name: string;

  constructor(message: unknown = "", name: unknown = "Error") {
    super(String(message));
    this.#name = String(name);
  }
  // Error's constructor may read `name` before the field is set.
  override get name(): string {
    return #name in this ? this.#name : "Error";
  }
  get code(): number {
    const name = this.name;
    return Object.prototype.hasOwnProperty.call(exceptionCodes, name) ? exceptionCodes[name]! : 0;
  }
}

export type DOMExceptionClass = new (message?: string, name?: string) => Error;

interface EventInit {
  cancelable?: unknown;
}

interface MessageEventInit extends EventInit {
  data?: unknown;
  origin?: unknown;
}

interface CloseEventInit extends EventInit {
  code?: unknown;
  reason?: unknown;
  wasClean?: unknown;
}

type ListenerFunction = (this: unknown, event: unknown) => unknown;
type Listener = ListenerFunction | { handleEvent: ListenerFunction };

interface ListenerEntry {
  listener: Listener;
  once: boolean;
  removed: boolean;
}

interface ListenerOptions {
  once?: unknown;
  signal?: unknown;
}

function errorText(error: unknown): string {
  if (typeof error === "object" && error !== null) {
    const stack = (error as { stack?: unknown }).stack;
    if (typeof stack === "string") return stack;
  }
  return String(error);
}

export function eventClasses(host: EventHost, DOMException: DOMExceptionClass) {
  // Events whose stopImmediatePropagation() was called during their dispatch.
  const stoppedEvents = new WeakSet<object>();

  class Event {
    readonly #type: string;
    target: unknown = null;
    currentTarget: unknown = null;
    defaultPrevented = false;
    readonly cancelable: boolean;
    readonly timeStamp: number;

    constructor(type: unknown, init?: EventInit | null) {
      this.#type = String(type);
      this.cancelable = Boolean(init?.cancelable);
      this.timeStamp = host.now();
    }
    get type(): string {
      return this.#type;
    }
    preventDefault(): void {
      if (this.cancelable) this.defaultPrevented = true;
    }
    stopPropagation(): void {}
    stopImmediatePropagation(): void {
      stoppedEvents.add(this);
    }
  }

  class MessageEvent extends Event {
    readonly data: unknown;
    readonly origin: string;

    constructor(type: unknown, init?: MessageEventInit | null) {
      super(type, init);
      this.data = init?.data;
      this.origin = init?.origin === undefined ? "" : String(init.origin);
    }
  }

  class CloseEvent extends Event {
    readonly code: number;
    readonly reason: string;
    readonly wasClean: boolean;

    constructor(type: unknown, init?: CloseEventInit | null) {
      super(type, init);
      this.code = init?.code === undefined ? 0 : Number(init.code);
      this.reason = init?.reason === undefined ? "" : String(init.reason);
      this.wasClean = Boolean(init?.wasClean);
    }
  }

  let isAbortSignal: (value: unknown) => value is AbortSignal = (_value): _value is AbortSignal =>
    false;

  class EventTarget {
    readonly #listeners = new Map<string, ListenerEntry[]>();

    addEventListener(type: unknown, listener: unknown, options?: unknown): void {
      if (listener === null || listener === undefined) return;
      let once = false;
      let signal: AbortSignal | undefined;
      if (typeof options === "object" && options !== null) {
        const given = options as ListenerOptions;
        once = Boolean(given.once);
        if (given.signal !== undefined) {
          if (!isAbortSignal(given.signal)) {
            throw new TypeError("addEventListener: the signal is not an AbortSignal");
          }
          signal = given.signal;
        }
      }
      if (signal?.aborted) return;
      const key = String(type);
      let list = this.#listeners.get(key);
      if (list === undefined) {
        list = [];
        this.#listeners.set(key, list);
      }
      if (list.some((entry) => entry.listener === listener)) return;
      const entry: ListenerEntry = { listener: listener as Listener, once, removed: false };
      list.push(entry);
      signal?.addEventListener("abort", () => this.#remove(key, entry), { once: true });
    }

    removeEventListener(type: unknown, listener: unknown): void {
      const key = String(type);
      const entry = this.#listeners.get(key)?.find((held) => held.listener === listener);
      if (entry !== undefined) this.#remove(key, entry);
    }

    dispatchEvent(event: Event): boolean {
      if (!(event instanceof Event)) throw new TypeError("dispatchEvent: not an Event");
      event.target = this;
      event.currentTarget = this;
      const type = event.type;
      const handler = (this as unknown as Record<string, unknown>)["on" + type];
      const entries = this.#listeners.get(type)?.slice() ?? [];
      if (typeof handler === "function") this.#call(handler as ListenerFunction, this, event);
      for (const entry of entries) {
        if (stoppedEvents.has(event)) break;
        // One removed by an earlier listener of this dispatch is not called.
        if (entry.removed) continue;
        if (entry.once) this.#remove(type, entry);
        const listener = entry.listener;
        if (typeof listener === "function") {
          this.#call(listener, this, event);
        } else if (typeof listener?.handleEvent === "function") {
          this.#call(listener.handleEvent, listener, event);
        }
      }
      event.currentTarget = null;
      return !event.defaultPrevented;
    }

    #call(fn: ListenerFunction, self: unknown, event: Event): void {
      try {
        fn.call(self, event);
      } catch (error) {
        host.printError("helper: an event listener threw: " + errorText(error) + "\n");
      }
    }

    #remove(type: string, entry: ListenerEntry): void {
      const list = this.#listeners.get(type);
      const at = list?.indexOf(entry) ?? -1;
      if (list === undefined || at < 0) return;
      entry.removed = true;
      list.splice(at, 1);
      if (list.length === 0) this.#listeners.delete(type);
    }
  }

  // Only this module makes signals: a script's `new AbortSignal()` is refused.
  const signalKey = Symbol("AbortSignal");
  let abortSignal: (signal: AbortSignal, reason: unknown) => void = () => {};

  class AbortSignal extends EventTarget {
    #aborted = false;
    #reason: unknown = undefined;
    onabort: unknown = null;

    constructor(key?: unknown) {
      if (key !== signalKey) throw new TypeError("Illegal constructor");
      super();
    }
    get aborted(): boolean {
      return this.#aborted;
    }
    get reason(): unknown {
      return this.#reason;
    }
    throwIfAborted(): void {
      if (this.#aborted) throw this.#reason;
    }
    static abort(reason?: unknown): AbortSignal {
      const signal = new AbortSignal(signalKey);
      signal.#abort(reason);
      return signal;
    }
    static timeout(ms: unknown): AbortSignal {
      const signal = new AbortSignal(signalKey);
      // Unrefed: a timeout nobody waits on any more must not hold the run open.
      host.unrefedTimer(() => {
        signal.#abort(new DOMException("The operation timed out.", "TimeoutError"));
      }, Number(ms));
      return signal;
    }
    #abort(reason: unknown): void {
      if (this.#aborted) return;
      this.#aborted = true;
      this.#reason =
        reason === undefined ? new DOMException("This operation was aborted", "AbortError") : reason;
      this.dispatchEvent(new Event("abort"));
    }
    static {
      abortSignal = (signal, reason) => signal.#abort(reason);
      isAbortSignal = (value): value is AbortSignal =>
        typeof value === "object" && value !== null && #aborted in value;
    }
  }

  class AbortController {
    readonly #signal = new AbortSignal(signalKey);

    get signal(): AbortSignal {
      return this.#signal;
    }
    abort(reason?: unknown): void {
      abortSignal(this.#signal, reason);
    }
  }

  return { Event, MessageEvent, CloseEvent, EventTarget, AbortSignal, AbortController, isAbortSignal };
}

export type EventClasses = ReturnType<typeof eventClasses>;
export type HelperEvent = InstanceType<EventClasses["Event"]>;
export type HelperEventTarget = InstanceType<EventClasses["EventTarget"]>;
export type HelperAbortSignal = InstanceType<EventClasses["AbortSignal"]>;
