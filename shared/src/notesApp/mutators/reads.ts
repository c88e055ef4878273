// Base readers: the row and the words a change was made over, as the device read them. A
// device names a revision; the row as it stood then comes from what the device supplied,
// from the tip when nothing moved since, or from the log while it still reaches that far.
//
// Pure over the transaction it is given; callable from the thread that runs the request.

import { equalValue } from "../../canonicalJson";
import { sha256HexUtf8 } from "../../hash";
import { samePropertyMaps } from "../../merge/properties";
import { lastSeq, RequestError, type Row } from "../../engine/model";
import { isPlainMap } from "../../engine/own";
import type { Tx } from "../../engine/tx";
import { recordOf, type NotesRecord } from "../../records";
import { notesKindOf } from "../kinds";
import type { SuppliedBase } from "../rowBase";

/** A note body change as a device sends it beside a supplied base. */
export interface BodyPatch {
  type: "splice";
  start: number;
  remove: string;
  insert: string;
}

export function isBodyPatch(value: unknown): value is BodyPatch {
  return isPlainMap(value) && value["type"] === "splice" && typeof value["start"] === "number" && typeof value["remove"] === "string" && typeof value["insert"] === "string";
}

function recordAt(kind: string, row: Row): NotesRecord {
  return recordOf(row, notesKindOf(kind));
}

/** The row as it stood after rev, only when its own revision is exactly rev. */
export function rowAt(tx: Pick<Tx, "get" | "getAt">, kind: string, id: string, rev: number): Row | undefined {
  const live = tx.get(kind, id);
  if (live !== undefined && lastSeq(live) === rev) return live;
  const then = tx.getAt(kind, id, rev);
  return then !== null && lastSeq(then) === rev ? then : undefined;
}

/** The record as it stood after rev (see `rowAt`). */
export function recordAtRev(tx: Pick<Tx, "get" | "getAt">, kind: string, id: string, rev: number): NotesRecord | undefined {
  const row = rowAt(tx, kind, id, rev);
  return row === undefined ? undefined : recordAt(kind, row);
}

/** A note's words at that row's body revision; undefined where the log no longer reaches. */
export function bodyAt(tx: Pick<Tx, "get" | "getText" | "getTextAt">, id: string, row: Row): string | undefined {
  const rev = row.texts["body"]?.rev;
  if (rev === undefined) return "";
  const live = tx.get("note", id);
  if (live !== undefined && live.texts["body"]?.rev === rev) return tx.getText("note", id, "body");
  return tx.getTextAt("note", id, "body", rev) ?? undefined;
}

/** The base record: the supplied row when its rev matches, else the row at rev. */
export function baseRow(tx: Pick<Tx, "get" | "getAt">, kind: string, id: string, rev: number, supplied: SuppliedBase | undefined): NotesRecord | undefined {
  if (supplied?.row !== undefined && supplied.rev === rev) return supplied.row;
  return recordAtRev(tx, kind, id, rev);
}

/** The request error a stale change answers when no one can give its base. */
export function needsBase(kind: string, id: string, rev: number, field?: string): RequestError {
  const detail: Record<string, unknown> = { rowKind: kind, id, rev };
  if (field !== undefined) detail["field"] = field;
  return new RequestError(409, "needs_base", detail);
}

/**
 * The base a stale change merges over: a live base; the live record marked lost when the
 * device lost its base at that rev; else the request error "needs_base".
 */
export function baseOrLost(
  tx: Pick<Tx, "get" | "getAt">,
  kind: string,
  id: string,
  rev: number,
  supplied: SuppliedBase | undefined,
  live: NotesRecord,
): { base: NotesRecord; lost: boolean } {
  const base = baseRow(tx, kind, id, rev, supplied);
  if (base !== undefined && base.deleted !== true) return { base, lost: false };
  if (supplied?.lost === true && supplied.rev === rev) return { base: live, lost: true };
  throw needsBase(kind, id, rev);
}

export type PatchResult = { ok: true; text: string } | { ok: false; error: string };

/** The base words with the patch applied. */
export function applyBodyPatch(base: string, patch: unknown): PatchResult {
  const type = isPlainMap(patch) ? patch["type"] : undefined;
  if (!isBodyPatch(patch)) return { ok: false, error: "unknown patch type: " + String(type) };
  const { start, remove, insert } = patch;
  if (!Number.isInteger(start) || start < 0 || start > base.length || start + remove.length > base.length) return { ok: false, error: "patch range out of bounds" };
  if (base.slice(start, start + remove.length) !== remove) return { ok: false, error: "patch does not match its base" };
  return { ok: true, text: base.slice(0, start) + insert + base.slice(start + remove.length) };
}

/**
 * The words a device supplied of its base: its content, or its patch applied to the body at
 * rev, checked against the supplied SHA-256 when given; undefined on any failure.
 */
export function suppliedBodyText(tx: Pick<Tx, "get" | "getAt" | "getText" | "getTextAt">, id: string, rev: number, supplied: SuppliedBase | undefined): string | undefined {
  if (supplied === undefined || supplied.rev !== rev) return undefined;
  let text: string | undefined;
  if (supplied.content !== undefined) text = supplied.content;
  else if (supplied.patch !== undefined) {
    const row = rowAt(tx, "note", id, rev);
    const body = row === undefined ? undefined : bodyAt(tx, id, row);
    if (body === undefined) return undefined;
    const patched = applyBodyPatch(body, supplied.patch);
    if (!patched.ok) return undefined;
    text = patched.text;
  } else return undefined;
  if (supplied.hash !== undefined && sha256HexUtf8(text) !== supplied.hash.toLowerCase()) return undefined;
  return text;
}

/** The base words: the supplied text when the supply names one, else the body at rev. */
export function baseBody(tx: Pick<Tx, "get" | "getAt" | "getText" | "getTextAt">, id: string, rev: number, supplied: SuppliedBase | undefined): string | undefined {
  if (supplied !== undefined && supplied.rev === rev && (supplied.content !== undefined || supplied.patch !== undefined)) return suppliedBodyText(tx, id, rev, supplied);
  const row = rowAt(tx, "note", id, rev);
  return row === undefined ? undefined : bodyAt(tx, id, row);
}

/** Whether a file's bytes reached the service; a device without the fact answers false. */
export function blobLanded(tx: Pick<Tx, "facts">, sha256: string): boolean {
  const facts = tx.facts;
  if (!isPlainMap(facts) || typeof facts["blobLanded"] !== "function") return false;
  return (facts["blobLanded"] as (sha: string) => unknown)(sha256) === true;
}

/** The live forks of a note. */
export function forksOf(tx: Pick<Tx, "find">, noteId: string): Row[] {
  return tx.find("fork", "note", noteId).filter((row) => row.values["deleted"] !== true);
}

/** A fight over the live record: what the entry's `conflict` annotation names. */
export function fightOver(live: Readonly<NotesRecord>): { against: number; id: string } {
  return { against: live.rev, id: live.id };
}

/** A lost base fights only when the title or the properties differ from the live record. */
export function lostFight(live: Readonly<NotesRecord>, after: Readonly<NotesRecord>): boolean {
  return !equalValue(live["title"], after["title"]) || !samePropertyMaps(live["properties"], after["properties"]);
}
