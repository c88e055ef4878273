// fetch of the helper's network script, over op_helper_fetch: the request checked and formed
// here, the gates, the session and the wire in the operation.
import type { FetchAnswer, FetchAsk } from "../core";
import type { EventClasses, HelperAbortSignal } from "./events";
import { Headers } from "./headers";
import { bytesOf, handOver, type ResponseClass } from "./response";
import type { UrlClasses } from "./url";

export interface FetchHost {
  encode(text: string): Uint8Array;
  createCancelHandle(): number;
  tryClose(resource: number): void;
  fetch(ask: FetchAsk, body: Uint8Array, cancelHandle: number): Promise<FetchAnswer>;
  // Called once the operation settled, so that a session it changed is told.
  settled(): void;
}

interface FetchInit {
  method?: unknown;
  headers?: unknown;
  body?: unknown;
  signal?: unknown;
}

export function fetchFunction(
  host: FetchHost,
  classes: Pick<EventClasses, "isAbortSignal"> & Pick<UrlClasses, "URL"> & { Response: ResponseClass },
) {
  const { URL, Response, isAbortSignal } = classes;

  return async function fetch(input: unknown, init?: FetchInit | null) {
    const given = init ?? {};
    let signal: HelperAbortSignal | undefined;
    let handle: number | undefined;
    let onAbort: (() => void) | undefined;
    try {
      const url =
        typeof input === "string" || input instanceof URL
          ? new URL(input)
          : new URL(String((input as { url?: unknown }).url));
      const method = String(given.method ?? "GET").toUpperCase();
      const headers = new Headers(given.headers);
      let body: Uint8Array | undefined;
      if (given.body !== null && given.body !== undefined) {
        if (method === "GET" || method === "HEAD") {
          throw new TypeError("fetch: a GET or HEAD request has no body");
        }
        if (typeof given.body === "string") {
          body = host.encode(given.body);
          if (!headers.has("content-type")) headers.set("content-type", "text/plain;charset=UTF-8");
        } else {
          body = bytesOf(given.body, host.encode) ?? undefined;
          if (body === undefined) throw new TypeError("fetch: the helper sends a string or bytes as a body");
        }
      }
      if (given.signal !== undefined && given.signal !== null) {
        if (!isAbortSignal(given.signal)) throw new TypeError("fetch: the signal is not an AbortSignal");
        signal = given.signal;
      }
      if (signal?.aborted) throw signal.reason;
      const cancel = host.createCancelHandle();
      handle = cancel;
      onAbort = () => host.tryClose(cancel);
      signal?.addEventListener("abort", onAbort, { once: true });
      let answer: FetchAnswer;
      try {
        answer = await host.fetch(
          { method, url: url.href, headers: [...headers], hasBody: body !== undefined },
          body ?? new Uint8Array(0),
          cancel,
        );
      } finally {
        host.settled();
      }
      // The operation's answer is the script's alone: its bytes are handed over when taken.
      return new Response(handOver(answer.body), {
        status: answer.status,
        statusText: answer.statusText,
        headers: answer.headers,
        url: answer.url,
      });
    } catch (error) {
      if (signal?.aborted) throw signal.reason;
      if (error instanceof TypeError) throw error;
      throw new TypeError(error instanceof Error ? error.message : String(error));
    } finally {
      if (onAbort !== undefined) signal?.removeEventListener("abort", onAbort);
      if (handle !== undefined) host.tryClose(handle);
    }
  };
}
