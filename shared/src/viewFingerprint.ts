// Fingerprints of what a deleted view, filter or spread held, kept in its tombstone so that a
// later change made over the deleted row can be told from one made over another.
//
// Pure; callable from any thread.

import { canonicalJson } from "./canonicalJson";
import { sha256HexUtf8 } from "./hash";

function fingerprint(record: Readonly<Record<string, unknown>>, fields: readonly string[]): string {
  const picked: Record<string, unknown> = {};
  for (const field of fields) {
    const value = Object.prototype.hasOwnProperty.call(record, field) ? record[field] : undefined;
    picked[field] = value === undefined ? null : value;
  }
  return sha256HexUtf8(canonicalJson(picked));
}

export function viewFingerprint(view: Readonly<Record<string, unknown>>): string {
  return fingerprint(view, ["libraryId", "name", "type", "config", "rank"]);
}

export function filterFingerprint(filter: Readonly<Record<string, unknown>>): string {
  return fingerprint(filter, ["name", "icon", "rules", "rank"]);
}

export function spreadFingerprint(spread: Readonly<Record<string, unknown>>): string {
  return fingerprint(spread, ["folderId", "config"]);
}
