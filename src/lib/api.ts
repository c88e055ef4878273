// The one way to the service's /api/ routes: session and shelf headers, the single retry of a
// denial that raced a new sign-in, wire-encoded answers, the account guard and the download
// count. The bearer token is set here, only on requests to the API origin.

import { isPlainMap } from "../../shared/src/engine/own";
import { isWireAnswer } from "../../shared/src/engine/wire";
import { isShelfIdShape } from "../../shared/src/shelfId";
import { LIVE_APP_ORIGIN } from "./apiHost";
import { apiUrl } from "./apiUrl";
import { captureAccount, getAuthShelfId } from "./authScope";
import { beginDownload } from "./downloads";
import { wireText, WireTooLarge } from "./engine/wire";
import { getSessionToken, sessionStamp, sessionTransportHeaders } from "./sessionAuth";
import { reportSessionRefusal, isSessionDenial } from "./sessionRefusal";

export { StaleSessionError } from "./authScope";

export const DOWNLOAD_BUDGET_BYTES = 16 * 1024 * 1024;

export class ApiError extends Error {
  readonly status: number;
  readonly payload: unknown;
  constructor(method: string, path: string, status: number, payload: unknown) {
    super(`${method} ${path} failed: ${status}`);
    this.name = "ApiError";
    this.status = status;
    this.payload = payload;
  }
}

export type Representation = "json" | "bytes" | "download";

export interface Download {
  bytes: Uint8Array;
  info: unknown;
  release: () => void;
  fetchMs: number;
}

/** The platform's fetch: the browser's in the page, the network script's in the helper host. */
export function netFetch(url: string, init?: RequestInit): Promise<Response> {
  return globalThis.fetch(url, init);
}


// The URL parser drops tabs and line breaks anywhere in an address, so "/\t/host" reads as
// "//host": another host that would get the bearer token.
// eslint-disable-next-line no-control-regex -- control characters are what is refused
const PATH_CONTROL = /[\u0000-\u001f\u007f]/;

/** The address of a path of the service; throws for one that could leave the API origin. */
function serviceUrl(path: string): string {
  const fail = (): never => {
    throw new Error(`request: not a path of the service: ${JSON.stringify(path)}`);
  };
  if (typeof path !== "string" || !path.startsWith("/") || path.startsWith("//") || path.includes("\\") || PATH_CONTROL.test(path)) fail();
  // The session goes to the API origin only: the resolved address must still be on it.
  const base = apiUrl();
  const service = base === "" ? LIVE_APP_ORIGIN : base;
  let origin: string;
  try {
    origin = new URL(base + path, service).origin;
  } catch {
    return fail();
  }
  if (origin !== new URL(service).origin) fail();
  return base + path;
}

function refusalForm(payload: unknown): unknown {
  if (!isPlainMap(payload) || payload.error !== undefined || typeof payload.code !== "string") return payload;
  return payload.code === "session" ? {} : { error: payload.code };
}

/** The most bytes of one answer the page reads: the bound the helper host's network keeps. */
export const ANSWER_BYTES_MAX = 64 * 1024 * 1024;
/** The refusal of an answer past that bound, in the helper host's words. */
export const ANSWER_TOO_LARGE = "fetch: the answer is larger than 64 MiB";
/** How long an engine call's answer may go without a byte, as the helper host's read limit. */
export const ANSWER_QUIET_MS = 90_000;

export interface RequestLimits {
  /**
   * How long the answer may go without a byte (its head, then each piece of its body) before the
   * request is given up as a network failure; none when absent.
   */
  quietMs?: number;
}

// Gives a request up once its answer has been quiet too long. The page's network stack keeps a
// connection that accepted and never answers for as long as the peer does, which would hold the
// caller (a push, a pull) for good; given up, the request fails as any other network failure.
class QuietWatch {
  private readonly abort = new AbortController();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private unlink: (() => void) | undefined;
  fired = false;

  constructor(
    private readonly ms: number | undefined,
    outer: AbortSignal | null | undefined,
  ) {
    if (outer) {
      const pass = (): void => this.abort.abort(outer.reason);
      if (outer.aborted) pass();
      else {
        outer.addEventListener("abort", pass, { once: true });
        this.unlink = () => outer.removeEventListener("abort", pass);
      }
    }
    this.heard();
  }

  get signal(): AbortSignal {
    return this.abort.signal;
  }

  /** Bytes came: the quiet starts again. */
  heard(): void {
    if (this.ms === undefined || this.fired) return;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.fired = true;
      this.abort.abort();
    }, this.ms);
  }

  /** The failure to throw in place of `reason` when the quiet ended the request. */
  failure(reason: unknown, headDone: boolean): unknown {
    if (!this.fired) return reason;
    const where = headDone ? "fetch failed reading the answer" : "fetch failed: the service did not answer";
    return new TypeError(`${where}: no data came within ${Math.round((this.ms ?? 0) / 1000)} s`);
  }

  end(): void {
    clearTimeout(this.timer);
    this.unlink?.();
  }
}

async function readCapped(res: Response, cap: number, tooLarge: string, heard: () => void = () => undefined): Promise<Uint8Array> {
  const declared = Number(res.headers.get("content-length") ?? "");
  if (Number.isFinite(declared) && declared > cap) {
    void res.body?.cancel().catch(() => undefined);
    throw new TypeError(tooLarge);
  }
  // The helper host's Response has no stream: its bytes arrive whole, already bounded by the host.
  if (res.body === undefined) {
    const whole = new Uint8Array(await res.arrayBuffer());
    if (whole.length > cap) throw new TypeError(tooLarge);
    return whole;
  }
  const reader = res.body?.getReader();
  if (reader === undefined) return new Uint8Array();
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    heard();
    size += value.length;
    if (size > cap) {
      void reader.cancel().catch(() => undefined);
      throw new TypeError(tooLarge);
    }
    chunks.push(value);
  }
  if (chunks.length === 1) return chunks[0] as Uint8Array;
  const out = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

/** An answer's JSON, read under the answer bound. */
async function cappedJson(res: Response, heard: () => void): Promise<unknown> {
  const bytes = await readCapped(res, ANSWER_BYTES_MAX, ANSWER_TOO_LARGE, heard);
  if (!isWireAnswer(res.headers.get("content-type"))) return JSON.parse(new TextDecoder("utf-8").decode(bytes));
  let text: string;
  try {
    text = wireText(bytes, ANSWER_BYTES_MAX);
  } catch (e) {
    // Refused in the helper host's words: a failed read of the answer, as the network's.
    if (e instanceof WireTooLarge) throw new TypeError(ANSWER_TOO_LARGE);
    throw new TypeError("fetch failed reading the answer: the wire answer does not inflate: " + (e instanceof Error ? e.message : String(e)));
  }
  return JSON.parse(text);
}

export async function request<T = unknown>(
  path: string,
  init: RequestInit = {},
  shelfId?: string | null,
  representation: Representation = "json",
  background = false,
  limits: RequestLimits = {},
): Promise<T> {
  const url = serviceUrl(path);
  const headers: Record<string, string> = { "content-type": "application/json", ...sessionTransportHeaders() };
  const shelf = shelfId ?? getAuthShelfId();
  if (isShelfIdShape(shelf)) headers["x-shelf-id"] = shelf;
  if (isPlainMap(init.headers) && !(init.headers instanceof Headers)) {
    for (const [k, v] of Object.entries(init.headers)) if (typeof v === "string") headers[k.toLowerCase()] = v;
  }
  const method = (init.method ?? "GET").toUpperCase();
  const check = captureAccount();
  let release: (() => void) | undefined = method === "GET" && !background ? beginDownload(typeof shelf === "string" && shelf !== "" ? shelf : "_") : undefined;
  const quiet = new QuietWatch(limits.quietMs, init.signal);
  const heard = (): void => quiet.heard();
  let headDone = false;
  try {
    check();
    const started = Date.now();
    let res: Response;
    for (let attempt = 0; ; attempt++) {
      const stamp = sessionStamp();
      const token = getSessionToken();
      if (token !== null && token !== "") headers.authorization = "Bearer " + token;
      else delete headers.authorization;
      headDone = false;
      res = await netFetch(url, { ...init, method, headers, credentials: "include", cache: "no-store", signal: quiet.signal });
      headDone = true;
      heard();
      if (res.ok) break;
      let payload: unknown;
      try {
        payload = await cappedJson(res, heard);
      } catch {
        if (quiet.fired) throw quiet.failure(undefined, true);
        payload = undefined;
      }
      check();
      const form = refusalForm(payload);
      const restamped = sessionStamp();
      if (attempt === 0 && restamped !== null && restamped !== stamp && isSessionDenial(path, res.status, form)) continue;
      reportSessionRefusal(path, res.status, form);
      throw new ApiError(method, path, res.status, payload);
    }
    if (res.status === 204) return undefined as T;
    if (representation === "download") {
      const bytes = await readCapped(res, DOWNLOAD_BUDGET_BYTES, "Download exceeded decoded page budget", heard);
      check();
      let info: unknown = null;
      const header = res.headers.get("x-shelf-download");
      if (header !== null) {
        try {
          info = JSON.parse(header);
        } catch {
          info = null;
        }
      }
      const handed = release ?? (() => undefined);
      release = undefined;
      return { bytes, info, release: handed, fetchMs: Date.now() - started } as T;
    }
    if (representation === "bytes") return (await readCapped(res, ANSWER_BYTES_MAX, ANSWER_TOO_LARGE, heard)) as T;
    const value = await cappedJson(res, heard);
    if (release !== undefined) check();
    return value as T;
  } catch (e) {
    throw quiet.failure(e, headDone);
  } finally {
    quiet.end();
    release?.();
  }
}

export interface EngineAnswer {
  status: number;
  body: Record<string, unknown>;
}

/** A call whose status the engine reads: 200 with the answer map, or the error's status and payload. */
export async function engineCall(path: string, shelfId: string | null, init: RequestInit = {}, background = false, limits: RequestLimits = {}): Promise<EngineAnswer> {
  try {
    const body = await request<unknown>(path, init, shelfId, "json", background, limits);
    return { status: 200, body: isPlainMap(body) ? body : {} };
  } catch (e) {
    if (e instanceof ApiError) return { status: e.status, body: isPlainMap(e.payload) ? e.payload : {} };
    throw e;
  }
}

/** PUTs bytes to a signed storage URL: no session, no cookies, no caching. */
export async function putSigned(url: string, headers: Record<string, string>, bytes: Uint8Array): Promise<number> {
  const res = await netFetch(url, { method: "PUT", headers, body: bytes as unknown as BodyInit, credentials: "omit", cache: "no-store" });
  try {
    await res.arrayBuffer();
  } catch {
    // The status is the answer.
  }
  return res.status;
}
