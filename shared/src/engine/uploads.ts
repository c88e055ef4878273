// Large requests: strings over 64,000 bytes (and arguments that stay large) travel beside a
// commit as uploads named by digest, and the request carries markers in their place. Every
// argument key that begins with "$" is sent with one more "$", so no key of the app reads as a
// marker; the door undoes both (`resolveUploads`).
//
// Single-threaded; pure apart from the upload function the caller passes.

import { sha256HexUtf8 } from "../hash";
import { utf8Bytes } from "../utf8";
import { ARGS_DEPTH_MAX } from "./jsonDepth";
import { COMMIT_WORK_MAX_BYTES, RequestError, type JsonMap } from "./model";
import { hasOwnKey, putOwn } from "./own";

export const UPLOAD_OVER_REQUEST = 180_000;
export const UPLOAD_OVER_STRING = 64_000;
export const UPLOAD_TOGETHER_BYTES = 256_000;
export const REF_BYTES = 86;
export const UPLOADS_NAMED_MAX = 1_024;
export const UPLOADS_AT_ONCE = 4;
export const UPLOAD_ASKS_AT_ONCE = 16;
export const UPLOAD_HELD_MS = 12 * 60 * 60 * 1000;
export const UPLOADS_HELD_MAX = 4_096;

export interface Upload {
  digest: string;
  text: string;
}
export type Wait = { wait: number; code: string };
export type UploadOutcome = "ok" | "too_big" | "refused" | "hold" | Wait;
export type UploadFn = (uploads: Upload[]) => Promise<UploadOutcome>;

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
interface WireMutation {
  args?: Json;
  base?: Json;
  [key: string]: unknown;
}

const tooDeep = (): RequestError => new RequestError(400, "shape", { depth: ARGS_DEPTH_MAX });

/** A value with its "$" keys escaped and strings over the limit moved aside into `out`. */
function escapeValue(value: Json, out: Map<string, string>, depth: number): Json {
  if (depth > ARGS_DEPTH_MAX + 2) throw tooDeep();
  if (typeof value === "string") {
    if (value.length * 3 <= UPLOAD_OVER_STRING || utf8Bytes(value) <= UPLOAD_OVER_STRING) return value;
    const digest = sha256HexUtf8(value);
    out.set(digest, value);
    return { $up: digest };
  }
  if (Array.isArray(value)) return value.map((v) => escapeValue(v, out, depth + 1));
  if (typeof value !== "object" || value === null) return value;
  const copy: { [key: string]: Json } = {};
  for (const key of Object.keys(value)) putOwn(copy, key.startsWith("$") ? "$" + key : key, escapeValue(value[key] as Json, out, depth + 1));
  return copy;
}

function moveWhole(value: Json, out: Map<string, string>): Json {
  const text = JSON.stringify(value);
  if (utf8Bytes(text) <= UPLOAD_OVER_STRING) return value;
  const digest = sha256HexUtf8(text);
  out.set(digest, text);
  return { $upj: digest };
}

/** The body to send: unchanged, or with markers and `ups`; or why it cannot be sent now. */
export async function withUploads(body: string, upload: UploadFn, held: Pick<UploadsHeld, "has" | "add">): Promise<string | "too_big" | "hold" | Wait> {
  if (utf8Bytes(body) <= UPLOAD_OVER_REQUEST) return body;
  const request = JSON.parse(body) as { mutations?: WireMutation[]; [key: string]: unknown };
  const mutations = Array.isArray(request.mutations) ? request.mutations : [];
  if (utf8Bytes(JSON.stringify(mutations)) > COMMIT_WORK_MAX_BYTES) return "too_big";
  const texts = new Map<string, string>();
  const sent: WireMutation[] = mutations.map((m) => {
    const copy: WireMutation = { ...m };
    if (hasOwnKey(m, "args") && m.args !== undefined) copy.args = moveWhole(escapeValue(m.args, texts, 0), texts);
    if (hasOwnKey(m, "base") && m.base !== undefined) copy.base = moveWhole(escapeValue(m.base, texts, 0), texts);
    return copy;
  });
  const sizeOf = (ms: WireMutation[]): number => utf8Bytes(JSON.stringify({ ...request, mutations: ms }));
  if (sizeOf(sent) > UPLOAD_OVER_REQUEST) bundle(sent, texts);
  if (texts.size === 0) return body;
  let total = 0;
  const ups: Record<string, number> = {};
  for (const [digest, text] of texts) {
    const bytes = utf8Bytes(text);
    total += bytes;
    putOwn(ups, digest, bytes);
  }
  if (texts.size > UPLOADS_NAMED_MAX || total > COMMIT_WORK_MAX_BYTES) return "too_big";
  const outcome = await uploadAll([...texts].filter(([d]) => !held.has(d)).map(([digest, text]) => ({ digest, text })), upload, held);
  if (outcome === "refused") return body;
  if (outcome !== "ok") return outcome;
  return JSON.stringify({ ...request, mutations: sent, ups });
}

/** Moves large arguments, largest first, into bundles uploaded as JSON arrays. */
function bundle(sent: WireMutation[], texts: Map<string, string>): void {
  const sized = sent
    .map((m, i) => ({ i, text: JSON.stringify(m.args ?? null) }))
    .map((x) => ({ ...x, bytes: utf8Bytes(x.text) }))
    .filter((x) => x.bytes > REF_BYTES)
    .sort((a, b) => b.bytes - a.bytes || a.i - b.i);
  let members: typeof sized = [];
  let size = 2;
  const close = (): void => {
    if (members.length === 0) return;
    const text = "[" + members.map((m) => m.text).join(",") + "]";
    const digest = sha256HexUtf8(text);
    texts.set(digest, text);
    members.forEach((m, at) => ((sent[m.i] as WireMutation).args = { $upj: digest, at }));
    members = [];
    size = 2;
  };
  for (const m of sized) {
    if (members.length > 0 && size + m.bytes + 1 > UPLOAD_TOGETHER_BYTES) close();
    members.push(m);
    size += m.bytes + 1;
  }
  close();
}

async function uploadAll(list: Upload[], upload: UploadFn, held: Pick<UploadsHeld, "add">): Promise<UploadOutcome> {
  const asks: Upload[][] = [];
  for (let i = 0; i < list.length; i += UPLOADS_AT_ONCE) asks.push(list.slice(i, i + UPLOADS_AT_ONCE));
  for (let b = 0; b < asks.length; b += UPLOAD_ASKS_AT_ONCE) {
    const batch = asks.slice(b, b + UPLOAD_ASKS_AT_ONCE);
    const results = await Promise.allSettled(batch.map((ask) => upload(ask)));
    let stop: UploadOutcome | undefined;
    let failure: unknown;
    let failed = false;
    results.forEach((r, k) => {
      if (r.status === "rejected") {
        if (!failed) failure = r.reason;
        failed = true;
      } else if (r.value === "ok") for (const u of batch[k] ?? []) held.add(u.digest);
      else stop ??= r.value;
    });
    if (failed) throw failure;
    if (stop !== undefined) return stop;
  }
  return "ok";
}

/** Digests of strings uploaded lately: at most 4,096, each for 12 hours, oldest dropped first. */
export class UploadsHeld {
  private readonly at = new Map<string, number>();
  constructor(private readonly now: () => number = Date.now) {}

  has(digest: string): boolean {
    const t = this.at.get(digest);
    if (t === undefined) return false;
    if (this.now() - t < UPLOAD_HELD_MS) return true;
    this.at.delete(digest);
    return false;
  }

  add(digest: string): void {
    this.at.delete(digest);
    this.at.set(digest, this.now());
    while (this.at.size > UPLOADS_HELD_MAX) this.at.delete(this.at.keys().next().value as string);
  }

  /** Forgets the uploads a landed request named: the door lets them go. */
  landed(sentBody: string): void {
    let ups: unknown;
    try {
      ups = (JSON.parse(sentBody) as { ups?: unknown }).ups;
    } catch {
      return;
    }
    if (typeof ups === "object" && ups !== null) for (const d of Object.keys(ups)) this.at.delete(d);
  }

  /** Forgets the digests the door names as missing, or all of them when it names none. */
  missing(digests?: readonly string[] | null): void {
    if (!Array.isArray(digests) || digests.length === 0) this.at.clear();
    else for (const d of digests) if (typeof d === "string") this.at.delete(d);
  }

  get size(): number {
    return this.at.size;
  }
}

// ---- The door's side: markers back to what the device sent. ----

const isMarker = (v: unknown, key: string): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v) && hasOwnKey(v, key) && typeof (v as Record<string, unknown>)[key] === "string";

/**
 * The request's mutations with markers resolved and "$$" keys back to "$". `text` gives an
 * uploaded string by digest; digests it lacks answer 409 `upload_missing` {digests}.
 */
export function resolveUploads<T extends { mutations?: unknown }>(request: T, text: (digest: string) => string | undefined): T {
  if (!Array.isArray(request.mutations)) return request;
  const missing = new Set<string>();
  const parsed = new Map<string, Json>();
  const fetch = (digest: string): string | undefined => {
    const t = text(digest);
    if (t === undefined) missing.add(digest);
    return t;
  };
  const whole = (v: Json): Json => {
    if (!isMarker(v, "$upj")) return unescapeValue(v, fetch, 0);
    const digest = v.$upj as string;
    let value = parsed.get(digest);
    if (value === undefined) {
      const t = fetch(digest);
      if (t === undefined) return null;
      try {
        value = JSON.parse(t) as Json;
      } catch {
        throw new RequestError(400, "shape", { upload: digest });
      }
      parsed.set(digest, value);
    }
    if (hasOwnKey(v, "at")) {
      const at = v.at;
      if (!Array.isArray(value) || typeof at !== "number" || !Number.isInteger(at) || at < 0 || at >= value.length) throw new RequestError(400, "shape", { upload: digest });
      value = value[at] as Json;
    }
    return unescapeValue(value, fetch, 0);
  };
  const mutations = (request.mutations as WireMutation[]).map((m) => {
    if (typeof m !== "object" || m === null) return m;
    const copy: WireMutation = { ...m };
    if (m.args !== undefined) copy.args = whole(m.args);
    if (m.base !== undefined) copy.base = whole(m.base);
    return copy;
  });
  if (missing.size > 0) throw new RequestError(409, "upload_missing", { digests: [...missing] });
  const out = { ...request, mutations };
  if (hasOwnKey(out, "ups")) delete (out as { ups?: unknown }).ups;
  return out;
}

function unescapeValue(value: Json, text: (digest: string) => string | undefined, depth: number): Json {
  if (depth > ARGS_DEPTH_MAX + 2) throw tooDeep();
  if (Array.isArray(value)) return value.map((v) => unescapeValue(v, text, depth + 1));
  if (typeof value !== "object" || value === null) return value;
  if (isMarker(value, "$up")) return text(value.$up as string) ?? "";
  const copy: JsonMap = {};
  for (const key of Object.keys(value)) putOwn(copy, key.startsWith("$$") ? key.slice(1) : key, unescapeValue(value[key] as Json, text, depth + 1));
  return copy as Json;
}
