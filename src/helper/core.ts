// The helper host's core object, as every script of the headless host reads it once. It is
// the runtime's own (native/src/helper/runtime): operations, output, byte coding, timers and
// cancel handles. Nothing here exists in the page.

export interface NetEnv {
  api: string;
  ws: string;
  files: string;
}

export interface UrlParts {
  href: string;
  origin: string;
  protocol: string;
  username: string;
  password: string;
  host: string;
  hostname: string;
  port: string;
  pathname: string;
  search: string;
  hash: string;
}

// A request as op_helper_fetch takes it: the network script sends the method in upper case.
export interface FetchAsk {
  method: string;
  url: string;
  headers: [string, string][];
  hasBody: boolean;
}

// An answer as op_helper_fetch gives it: header names lower case, set-cookie left out, the
// session already taken out of an API answer.
export interface FetchAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  body: Uint8Array;
}

// The held session as op_helper_session_state tells it; never the id itself.
export interface SessionAnswer {
  state: "signedOut" | "signedIn" | "ended";
  seq: number;
  person?: string;
}

// A session door's answer: its status and its JSON body without the session (null when the
// body is not JSON).
export interface AuthAnswer {
  status: number;
  body: unknown;
}

// The next event of an open socket, as op_helper_ws_recv gives it.
export type WsEvent =
  | { kind: "text"; data: string }
  | { kind: "binary"; data: Uint8Array }
  | { kind: "close"; code: number; reason: string }
  | { kind: "error"; message: string };

// The operations of the platform extension.
export interface PlatformOps {
  op_helper_random_fill(view: Uint8Array): void;
  op_helper_encode_into(text: string, destination: Uint8Array, result: Uint32Array): void;
  op_helper_utf8_valid(view: Uint8Array): boolean;
  op_helper_net_env(): NetEnv | null;
  op_helper_now(): number;
  op_helper_url_parse(href: string, base: string | null): UrlParts | null;
  op_helper_fetch(ask: FetchAsk, body: Uint8Array, cancelHandle: number): Promise<FetchAnswer>;
  op_helper_sign_in(email: string, password: string, challenge: string | null): Promise<AuthAnswer>;
  op_helper_second_factor(challenge: string, code: string): Promise<AuthAnswer>;
  op_helper_sign_out(): Promise<AuthAnswer>;
  op_helper_provider_begin(): string;
  op_helper_provider_redeem(code: string): Promise<AuthAnswer>;
  op_helper_apple_begin(): Promise<string>;
  op_helper_apple_token(idToken: string, code: string, name: string | null): Promise<AuthAnswer>;
  op_helper_session_state(): SessionAnswer | null;
  op_helper_ws_open(url: string, cancelHandle: number): Promise<number>;
  op_helper_ws_recv(socket: number): Promise<WsEvent>;
  op_helper_ws_send(socket: number, text: string): Promise<void>;
  op_helper_ws_send_binary(socket: number, bytes: Uint8Array): Promise<void>;
  op_helper_ws_close(socket: number, code: number, reason: string): Promise<void>;
}

export type TimerCallback = (...args: unknown[]) => void;
// Opaque: only cancelTimer reads it.
export type HelperTimer = object;

export interface HelperCore<Ops = PlatformOps> {
  ops: Ops;
  print(text: string, toError?: boolean): void;
  encode(text: string): Uint8Array;
  decode(bytes: ArrayBufferView | ArrayBuffer): string;
  structuredClone<T>(value: T): T;
  createTimer(
    callback: TimerCallback,
    delayMs: number,
    args: unknown[] | undefined,
    repeat: boolean,
    refed: boolean,
  ): HelperTimer;
  cancelTimer(timer: unknown): void;
  createCancelHandle(): number;
  tryClose(resource: number): void;
}

// The core object at the runtime's global path.
export function helperCore<Ops = PlatformOps>(): HelperCore<Ops> {
  return (globalThis as unknown as { __tgHelper: { core: HelperCore<Ops> } }).__tgHelper.core;
}

// Defines a global as a data property that is writable, configurable and not enumerable.
export function defineGlobal(name: string, value: unknown): void {
  // eslint-disable-next-line no-restricted-properties -- globals are not enumerable, as the web's are
  Object.defineProperty(globalThis, name, {
    value,
    writable: true,
    configurable: true,
    enumerable: false,
  });
}
