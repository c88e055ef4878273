// Estimates of how many bytes of the account's storage a change will take, so the interface can
// warn before a change that would pass the account's limit. Each answers {notes, history}: the
// bytes of the shelf's rows, and of its version history.
//
// Pure.

import { makePreview } from "../../shared/src/text";
import { utf8Bytes } from "../../shared/src/utf8";

/** A body over this many bytes is kept beside its row, not inside it. */
export const INLINE_LIMIT_BYTES = 4_096;
/** The size of a record id. */
export const ID_PLACE = "0".repeat(26);
const ROW_OVERHEAD = 640;
const OUTSIDE_OVERHEAD = 256;
const HISTORY_OVERHEAD = 1_024;

export interface StorageCost {
  notes: number;
  history: number;
}

const jsonBytes = (v: unknown): number => utf8Bytes(JSON.stringify(v) ?? "null");

/** A note of a title, its properties and its body. */
export function noteStorageCost(title: string, properties: Record<string, unknown> | undefined, body: string): StorageCost {
  const bodyBytes = utf8Bytes(body);
  const bodyPart = (bodyBytes > INLINE_LIMIT_BYTES ? bodyBytes + OUTSIDE_OVERHEAD : jsonBytes(body)) + jsonBytes(makePreview(body));
  const notes = 2 * jsonBytes(title) + jsonBytes(properties ?? {}) + bodyPart + ROW_OVERHEAD;
  return { notes, history: notes + HISTORY_OVERHEAD };
}

/** Any other row, by its values. */
export function recordStorageCost(values: unknown): StorageCost {
  const r = jsonBytes(values) + ROW_OVERHEAD;
  return { notes: r, history: 2 * r + HISTORY_OVERHEAD };
}

/** A file's record, by its title (the other fields at their largest). */
export function fileStorageCost(title: string): StorageCost {
  return recordStorageCost({
    id: ID_PLACE,
    title,
    fileName: title,
    folderId: ID_PLACE,
    libraryId: ID_PLACE,
    sha256: "0".repeat(64),
    size: Number.MAX_SAFE_INTEGER,
    mime: "x".repeat(128),
    ext: "x".repeat(16),
  });
}
