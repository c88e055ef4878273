// The engine's network interface for one shelf over the service's /api/shelf/ routes: every call
// answered as {status, body} for the engine to read, wire-encoded answers asked for on the
// engine's routes, large strings uploaded to signed URLs, socket tickets, and a hook told when
// the shelf is gone for this person.

import { ROWS_WHOLE_MAX } from "../../../../shared/src/engine/model";
import type { Transport } from "../../../../shared/src/engine/device/transport";
import { WIRE_ASK } from "../../../../shared/src/engine/wire";
import { isShelfIdShape } from "../../../../shared/src/shelfId";
import { ANSWER_QUIET_MS, engineCall, putSigned, type EngineAnswer } from "../../api";
import { engineSocketOrigin } from "../../apiUrl";
import { packUpload } from "../wire";

export const SOCKET_TICKET_MS = 15_000;

export interface TransportHooks {
  gone?: (code: string) => void;
  /**
   * How long an answer may go without a byte before the call fails as a network failure (and
   * the leader retries it as one): the helper host's read limit unless a test shortens it.
   */
  quietMs?: number;
}

export type { Transport };

/** The account's transport: the engine's `Transport` with every call the service offers. */
export type AccountTransport = Transport & Required<Pick<Transport, "rowsWhole" | "upload" | "ticket" | "socketUrl">>;

/** A query from parameters in order, leaving out those undefined or empty. */
export function queryOf(params: readonly [string, string | number | undefined | null][]): string {
  const parts: string[] = [];
  for (const [name, value] of params) {
    if (value === undefined || value === null || value === "") continue;
    parts.push(`${name}=${encodeURIComponent(String(value))}`);
  }
  return parts.length === 0 ? "" : "?" + parts.join("&");
}

/** The code of an answer: its body's `code`, else its `error`, else "". */
export function codeOf(body: Record<string, unknown>): string {
  if (typeof body.code === "string") return body.code;
  if (typeof body.error === "string") return body.error;
  return "";
}

const isPersonShelf = (shelf: string): boolean => shelf.startsWith("USER#") && shelf.length > 5;

export function accountTransport(
  shelf: string,
  deviceId: () => string,
  socketOrigin: string = engineSocketOrigin(),
  hooks: TransportHooks = {},
): AccountTransport {
  if (typeof shelf !== "string" || (!isShelfIdShape(shelf) && !isPersonShelf(shelf))) throw new Error("accountTransport: not a shelf id: " + String(shelf));
  const shelfHeader: Record<string, string> = isShelfIdShape(shelf) ? {} : { "x-shelf-id": shelf };
  const quietMs = hooks.quietMs ?? ANSWER_QUIET_MS;

  const call = async (path: string, init: RequestInit & { headers?: Record<string, string> }, wire: boolean, background: boolean): Promise<EngineAnswer> => {
    const headers = { ...(wire ? WIRE_ASK : {}), ...shelfHeader, ...init.headers };
    const answer = await engineCall(path, shelf, { ...init, headers }, background, { quietMs });
    const code = codeOf(answer.body);
    if (answer.status === 410 || (answer.status === 403 && code === "member")) {
      try {
        hooks.gone?.(code);
      } catch {
        // The owner's failure does not change the answer.
      }
    }
    return answer;
  };

  return {
    commit: (body) => call("/api/shelf/commit", { method: "POST", body }, true, false),
    log: (after) => call("/api/shelf/entries" + queryOf([["after", after], ["device", deviceId()]]), {}, true, false),
    rows: (cursor, split) => call("/api/shelf/list" + queryOf([["device", deviceId()], ["cursor", cursor], ["split", split]]), {}, true, false),
    rowsWhole: (kind, ids) => {
      if (ids.length > ROWS_WHOLE_MAX) throw new Error(`rowsWhole: at most ${ROWS_WHOLE_MAX} ids at once`);
      // The ids are escaped one by one and joined with ",", so they follow queryOf's part.
      const query = queryOf([["kind", kind]]);
      const joined = ids.map((id) => encodeURIComponent(id)).join(",");
      return call("/api/shelf/row" + query + (joined === "" ? "" : (query === "" ? "?" : "&") + "ids=" + joined), {}, true, true);
    },
    upload: async (uploads) => {
      const packed = uploads.map((u) => ({ digest: u.digest, ...packUpload(u.text) }));
      const asked = await call(
        "/api/shelf/commit/upload",
        { method: "POST", body: JSON.stringify({ ups: packed.map((p) => ({ digest: p.digest, bytes: p.body.length, sent: p.sent })) }) },
        false,
        false,
      );
      const code = codeOf(asked.body);
      if (asked.status === 400 && code === "bytes") return "too_big";
      if (asked.status === 403 && code === "no_grant") return "refused";
      if (asked.status === 401) return "hold";
      if (asked.status === 429) {
        const detail = asked.body.detail as { retryAfter?: unknown } | undefined;
        const own = asked.body.retryAfter;
        const after = typeof own === "number" ? own : detail?.retryAfter;
        return { wait: typeof after === "number" && Number.isFinite(after) && after > 0 ? after : 1, code: code || "rate_limited" };
      }
      if (asked.status !== 200) throw new Error(`upload: the door answered ${asked.status} ${code}`.trim());
      const signed = asked.body.signed;
      if (!Array.isArray(signed) || signed.length !== packed.length) throw new Error("upload: the door answered no signed URL for each string");
      for (const s of signed as unknown[]) {
        const item = s as { url?: unknown; headers?: unknown } | null;
        if (typeof item !== "object" || item === null || typeof item.url !== "string" || item.url === "" || typeof item.headers !== "object" || item.headers === null || Array.isArray(item.headers)) {
          throw new Error("upload: the door answered no signed URL");
        }
      }
      const statuses = await Promise.all(
        (signed as { url: string; headers: Record<string, string> }[]).map((s, i) => putSigned(s.url, s.headers, (packed[i] as { body: Uint8Array }).body)),
      );
      for (const status of statuses) if (status < 200 || status > 299) throw new Error(`upload: the store answered ${status}`);
      return "ok";
    },
    ticket: async (device) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const abandon = new AbortController();
      const late = new Promise<never>((_, reject) => {
        timer = setTimeout(() => {
          abandon.abort();
          reject(new Error(`socket ticket: the ask took longer than ${SOCKET_TICKET_MS / 1000} s`));
        }, SOCKET_TICKET_MS);
      });
      try {
        const answer = await Promise.race([call("/api/shelf/socket" + queryOf([["device", device]]), { signal: abandon.signal }, false, true), late]);
        const ticket = answer.body.ticket;
        if (answer.status !== 200 || typeof ticket !== "string" || ticket === "") throw new Error(`socket ticket: ${answer.status} ${codeOf(answer.body)}`.trim());
        return ticket;
      } finally {
        clearTimeout(timer);
      }
    },
    socketUrl: (ticket) => {
      const url = new URL(socketOrigin);
      url.searchParams.set("token", ticket);
      return url.toString();
    },
  };
}
