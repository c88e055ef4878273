// Bringing a file's bytes from the file service into the device's stored files, for a reader on
// this device (a program opening a placeholder in the Markdown Mirror's folder). Bytes already
// stored are touched and count as fetched. Otherwise the bytes address of the shelf is read with
// the files session's token; the answer is taken only when its size and SHA-256 are those asked
// (anything else is never stored), room is reserved on the disk first, and the bytes are written
// through the stored files' part-then-commit write. Words: "fetched", "unanswered" (no answer, or
// not the bytes asked), "withheld" (451), "not_uploaded" (the service says they never landed),
// "no_room".
//
// Single-threaded: the page's event loop.

import { isShelfIdShape } from "../../../../shared/src/shelfId";
import type { DiskRoom, Outcome } from "./files";

export type FetchWord = "fetched" | "unanswered" | "withheld" | "not_uploaded" | "no_room";

/** The files session of a shelf: the token that reads its bytes, until when, and its file cap. */
export interface FilesSession {
  token: string;
  expiresAt: number;
  maxFileBytes: number | null;
}

export interface FetchBytesPorts {
  /** The file service's origin, "" when none is known. */
  filesBase(): string;
  /** "/api/files/session" for the shelf; throws when the service did not give one. */
  session(shelfId: string): Promise<FilesSession>;
  /** "/api/files/landed": whether the content reached the service; null when not known. */
  landed(shelfId: string, sha256: string): Promise<boolean | null>;
  fetch(url: string, init: RequestInit): Promise<Response>;
  /** Whether the stored files hold the key; touches it when they do. */
  stored(key: string): Promise<boolean>;
  room(): Promise<Outcome<DiskRoom>>;
  write(key: string, bytes: Uint8Array): Promise<Outcome<null>>;
  sha256(bytes: Uint8Array): Promise<string>;
  now(): number;
  log(line: string, ...detail: unknown[]): void;
}

const SHA256 = /^[0-9a-f]{64}$/;
/** A session is asked again this long before it ends, and at most once a minute. */
const SESSION_MARGIN_MS = 10 * 60 * 1000;
const SESSION_GAP_MS = 60 * 1000;
const RESERVE_MAX = 2 * 1024 * 1024 * 1024;

/** What the disk must keep free: 5 % of it, at most 2 GiB. */
export function reserveOf(total: number): number {
  return Math.min(Math.floor(total * 0.05), RESERVE_MAX);
}

/** Reads a files session answer; undefined for any other shape. */
export function readFilesSession(value: unknown): FilesSession | undefined {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return undefined;
  const own = (key: string): unknown => (Object.prototype.hasOwnProperty.call(value, key) ? (value as Record<string, unknown>)[key] : undefined);
  const token = own("token");
  const expiresAt = own("expiresAt");
  const cap = own("maxFileBytes");
  // The token goes into a header: nothing that could end it or start another.
  // eslint-disable-next-line no-control-regex -- control characters are what is refused
  if (typeof token !== "string" || token === "" || /[\s\u0000-\u001f\u007f]/.test(token)) return undefined;
  if (typeof expiresAt !== "number" || !Number.isFinite(expiresAt)) return undefined;
  return { token, expiresAt, maxFileBytes: typeof cap === "number" && Number.isSafeInteger(cap) && cap >= 0 ? cap : null };
}

/** Reads a body, giving up past `cap` bytes (a body larger than asked is not the content). */
async function readAtMost(res: Response, cap: number): Promise<Uint8Array | undefined> {
  if (res.body === null) return new Uint8Array(await res.arrayBuffer()).subarray(0, cap + 1);
  const reader = res.body.getReader();
  const out = new Uint8Array(cap);
  let at = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return out.subarray(0, at);
    if (at + value.length > cap) {
      await reader.cancel().catch(() => undefined);
      return undefined;
    }
    out.set(value, at);
    at += value.length;
  }
}

export class BytesFetcher {
  private readonly sessions = new Map<string, { session?: FilesSession; asked: number; pending?: Promise<FilesSession> }>();
  /** Bytes promised to fetches under way, counted against the disk's room. */
  private reserved = 0;
  private readonly listeners = new Set<(shelfId: string, sha256: string) => void>();

  constructor(private readonly ports: FetchBytesPorts) {}

  /** Told of each content stored by a fetch; answers the way to stop. */
  onBytesArrived(listener: (shelfId: string, sha256: string) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** The shelf's files session, kept until shortly before it ends; `fresh` asks again (after a 403). */
  async session(shelfId: string, fresh = false): Promise<FilesSession> {
    let held = this.sessions.get(shelfId);
    if (held === undefined) this.sessions.set(shelfId, (held = { asked: -Infinity }));
    const now = this.ports.now();
    const kept = held.session;
    // A session still valid is kept while it is good and not refused, or while the last ask is recent.
    const mayAsk = now - held.asked >= SESSION_GAP_MS;
    if (kept !== undefined && kept.expiresAt > now && (!mayAsk || (!fresh && kept.expiresAt - SESSION_MARGIN_MS > now))) return kept;
    if (held.pending !== undefined) return held.pending;
    const entry = held;
    entry.asked = now;
    entry.pending = this.ports.session(shelfId).then(
      (session) => {
        entry.session = session;
        entry.pending = undefined;
        return session;
      },
      (error: unknown) => {
        entry.pending = undefined;
        throw error;
      },
    );
    return entry.pending;
  }

  /** Brings the content's bytes (`size` of them) into the stored files. */
  async fetchBytesToDevice(shelfId: string, sha256: string, size: number): Promise<FetchWord> {
    if (!isShelfIdShape(shelfId) || !SHA256.test(sha256) || !Number.isSafeInteger(size) || size < 0) return "unanswered";
    const key = "b/" + sha256;
    if (await this.ports.stored(key).catch(() => false)) return "fetched";
    const base = this.ports.filesBase().replace(/\/+$/, "");
    if (base === "") return "unanswered";
    const url = `${base}/${encodeURIComponent(shelfId)}/b/${sha256}`;
    let res: Response | undefined;
    for (let attempt = 0; attempt < 2; attempt++) {
      let session: FilesSession;
      try {
        session = await this.session(shelfId, attempt > 0);
      } catch (error) {
        this.ports.log("[files] no files session:", error instanceof Error ? error.message : String(error));
        return "unanswered";
      }
      try {
        res = await this.ports.fetch(url, { headers: { authorization: "Bearer " + session.token }, credentials: "omit", cache: "no-store" });
      } catch {
        return "unanswered";
      }
      // A token the service no longer takes: one new session, one more try.
      if (res.status !== 403) break;
      await res.body?.cancel().catch(() => undefined);
    }
    if (res === undefined) return "unanswered";
    if (res.status === 451) return "withheld";
    if (!res.ok) {
      await res.body?.cancel().catch(() => undefined);
      const landed = await this.ports.landed(shelfId, sha256).catch(() => null);
      return landed === false ? "not_uploaded" : "unanswered";
    }
    const told = Number(res.headers.get("content-length") ?? NaN);
    const need = Math.max(size, Number.isSafeInteger(told) ? told : 0);
    const room = await this.ports.room();
    if (room.type === "ok" && room.value.free - this.reserved - need < reserveOf(room.value.total)) {
      await res.body?.cancel().catch(() => undefined);
      return "no_room";
    }
    this.reserved += need;
    try {
      const bytes = await readAtMost(res, size).catch(() => undefined);
      if (bytes === undefined || bytes.length !== size || (await this.ports.sha256(bytes)) !== sha256) {
        this.ports.log("[files] the file service answered other bytes than the content asked; nothing was stored:", sha256);
        return "unanswered";
      }
      const written = await this.ports.write(key, bytes);
      if (written.type === "error") {
        this.ports.log("[files] the fetched bytes were not stored:", written.error);
        return /no space|device full|ENOSPC/i.test(written.error) ? "no_room" : "unanswered";
      }
    } finally {
      this.reserved -= need;
    }
    for (const listener of [...this.listeners]) {
      try {
        listener(shelfId, sha256);
      } catch (error) {
        this.ports.log("[files] a listener failed:", error instanceof Error ? error.message : String(error));
      }
    }
    return "fetched";
  }
}
