// The network script's pieces, made over one core object: what the installer defines as
// globals, and what the tests run over fake operations.
import type { HelperCore, PlatformOps } from "../core";
import { base64Functions } from "./base64";
import { eventClasses, HelperDOMException, type DOMExceptionClass } from "./events";
import { fetchFunction } from "./fetch";
import { Headers } from "./headers";
import { responseClass } from "./response";
import { makeSession } from "./session";
import { urlClasses } from "./url";
import { webSocketClass } from "./websocket";

export type NetworkOps = Pick<
  PlatformOps,
  | "op_helper_now"
  | "op_helper_url_parse"
  | "op_helper_fetch"
  | "op_helper_session_state"
  | "op_helper_sign_in"
  | "op_helper_second_factor"
  | "op_helper_sign_out"
  | "op_helper_provider_begin"
  | "op_helper_provider_redeem"
  | "op_helper_apple_begin"
  | "op_helper_apple_token"
  | "op_helper_ws_open"
  | "op_helper_ws_recv"
  | "op_helper_ws_send"
  | "op_helper_ws_send_binary"
  | "op_helper_ws_close"
>;

export type NetworkCore = Pick<
  HelperCore<NetworkOps>,
  "ops" | "print" | "encode" | "decode" | "createTimer" | "cancelTimer" | "createCancelHandle" | "tryClose"
>;

// `DOMException` is the runtime's own where it has one, else the helper's.
export function buildNetwork(core: NetworkCore, givenDOMException?: DOMExceptionClass) {
  const ops = core.ops;
  const DOMException = givenDOMException ?? HelperDOMException;
  const encode = (text: string) => core.encode(text);
  const decode = (bytes: Uint8Array) => core.decode(bytes);

  const events = eventClasses(
    {
      now: () => ops.op_helper_now(),
      printError: (text) => core.print(text, true),
      unrefedTimer: (callback, ms) => void core.createTimer(callback, ms, undefined, false, false),
    },
    DOMException,
  );
  const { URL, URLSearchParams } = urlClasses({
    parse: (href, base) => ops.op_helper_url_parse(href, base),
    encode,
    decode,
  });
  const Response = responseClass({ encode, decode });
  const { btoa, atob } = base64Functions(DOMException);
  const tgHelperSession = makeSession(ops, events);
  const fetch = fetchFunction(
    {
      encode,
      createCancelHandle: () => core.createCancelHandle(),
      tryClose: (resource) => core.tryClose(resource),
      fetch: (ask, body, handle) => ops.op_helper_fetch(ask, body, handle),
      settled: () => tgHelperSession.check(),
    },
    { URL, Response, isAbortSignal: events.isAbortSignal },
  );
  const WebSocket = webSocketClass(
    {
      ops,
      encode,
      createCancelHandle: () => core.createCancelHandle(),
      tryClose: (resource) => core.tryClose(resource),
      createTimer: (callback, ms) => core.createTimer(callback, ms, undefined, false, true),
      cancelTimer: (timer) => core.cancelTimer(timer),
    },
    { ...events, URL },
    DOMException,
  );
  const timeOrigin = Date.now() - ops.op_helper_now();
  const performance = Object.freeze({ now: () => ops.op_helper_now(), timeOrigin });

  return {
    DOMException,
    Event: events.Event,
    MessageEvent: events.MessageEvent,
    CloseEvent: events.CloseEvent,
    EventTarget: events.EventTarget,
    AbortSignal: events.AbortSignal,
    AbortController: events.AbortController,
    performance,
    btoa,
    atob,
    URL,
    URLSearchParams,
    Headers,
    Response,
    fetch,
    tgHelperSession,
    WebSocket,
  };
}

export type Network = ReturnType<typeof buildNetwork>;
