// The double's file service: the bytes of files by shelf and content, the files session that
// grants a person of the shelf a token to read them, and whether a content landed. Bytes are
// read at "<files base>/<shelfId>/b/<sha256>" (a file name may follow) with that token; a
// content the test marks withheld answers 451, one never put 404.

import { randomBytes } from "node:crypto";

export const FILE_SESSION_MS = 60 * 60 * 1000;
export const FREE_FILE_BYTES = 262_144_000;
const BYTES_PATH = /^\/([^/]+)\/b\/([0-9a-f]{64})(?:\/[^/]*)?$/;

export type FileAnswer = { status: number; body?: unknown; raw?: Buffer; type?: string };

export class FileBytes {
  private readonly bytes = new Map<string, Buffer>();
  private readonly withheld = new Set<string>();
  private readonly tokens = new Map<string, { shelf: string; until: number }>();
  /** Reads of bytes answered, by "<shelf>/<sha256>" (what a test counts). */
  readonly reads: string[] = [];

  constructor(private readonly now: () => number) {}

  put(shelf: string, sha256: string, bytes: Buffer): void {
    this.bytes.set(`${shelf}/${sha256}`, bytes);
  }

  withhold(shelf: string, sha256: string, on: boolean): void {
    if (on) this.withheld.add(`${shelf}/${sha256}`);
    else this.withheld.delete(`${shelf}/${sha256}`);
  }

  /** "/api/files/session" for a member of the shelf. */
  session(shelf: string): FileAnswer {
    const token = randomBytes(16).toString("hex");
    const until = this.now() + FILE_SESSION_MS;
    this.tokens.set(token, { shelf, until });
    return { status: 200, body: { token, expiresAt: until, maxFileBytes: FREE_FILE_BYTES } };
  }

  /** "/api/files/landed?sha256=". */
  landed(shelf: string, sha256: string | null): FileAnswer {
    return { status: 200, body: { landed: sha256 !== null && this.bytes.has(`${shelf}/${sha256}`) } };
  }

  /** Whether a path is one of the bytes addresses. */
  static handles(method: string, path: string): boolean {
    return method === "GET" && BYTES_PATH.test(path);
  }

  /** A read of bytes with the files session's token. */
  read(path: string, authorization: string | undefined): FileAnswer {
    const [, shelf, sha256] = BYTES_PATH.exec(path) ?? [];
    const grant = typeof authorization === "string" && authorization.startsWith("Bearer ") ? this.tokens.get(authorization.slice(7)) : undefined;
    if (shelf === undefined || sha256 === undefined || grant === undefined || grant.shelf !== decodeURIComponent(shelf) || grant.until <= this.now()) return { status: 403, body: { code: "files_session" } };
    const key = `${grant.shelf}/${sha256}`;
    if (this.withheld.has(key)) return { status: 451, body: { code: "withheld" } };
    const bytes = this.bytes.get(key);
    if (bytes === undefined) return { status: 404, body: { code: "not_found" } };
    this.reads.push(key);
    return { status: 200, raw: bytes, type: "application/octet-stream" };
  }
}
