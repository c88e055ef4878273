// The double's listing and whole-row reads: rows in row-key order behind opaque cursors, a
// listing split into ranges handed out in `more`, and texts over the inline limit left out
// with `big` for the device to fetch apart.

import type { MemoryDoor } from "../../shared/src/engine/memoryDoor.test-support";
import { rowKey, type Row } from "../../shared/src/engine/model";
import { utf8Bytes } from "../../shared/src/utf8";
import { putOwn } from "../../shared/src/engine/own";

export const INLINE_LIMIT_BYTES = 4_096;
const LIST_PAGE_ROWS = 200;
const WHOLE_AT_ONCE = 64;
const SPLIT_MAX = 8;

interface Cursor {
  /** Rows after this key. */
  a: string;
  /** Up to and including this key; none: to the end. */
  u?: string;
}

const encode = (c: Cursor): string => Buffer.from(JSON.stringify(c), "utf8").toString("base64url");
function decode(text: string | null): Cursor | undefined {
  if (text === null || text === "") return { a: "" };
  try {
    const c = JSON.parse(Buffer.from(text, "base64url").toString("utf8")) as Cursor;
    return typeof c.a === "string" && (c.u === undefined || typeof c.u === "string") ? c : undefined;
  } catch {
    return undefined;
  }
}

/** A row with its words; a listing (not a whole read) leaves words over the inline limit out. */
function itemOf(door: MemoryDoor, row: Row, whole = false): { row: Row; texts: Record<string, string>; big?: true } {
  const texts: Record<string, string> = {};
  let big = false;
  for (const field of Object.keys(row.texts ?? {})) {
    const words = door.source.text(row.kind, row.id, field) ?? "";
    if (!whole && utf8Bytes(words) > INLINE_LIMIT_BYTES) big = true;
    else putOwn(texts, field, words);
  }
  return big ? { row, texts, big: true } : { row, texts };
}

export function listPage(door: MemoryDoor, cursorText: string | null, splitText: string | null): Record<string, unknown> {
  const cursor = decode(cursorText);
  if (cursor === undefined) return { seq: door.seq, rows: [], nextCursor: null, bootstrap: true, w: 0 };
  const keys = [...door.source.rows.keys()].sort().filter((k) => k > cursor.a && (cursor.u === undefined || k <= cursor.u));
  const more: { cursor: string }[] = [];
  let until = cursor.u;
  const split = Math.min(SPLIT_MAX, Number(splitText ?? "0") | 0);
  if (split > 1 && cursor.a === "" && cursor.u === undefined && keys.length >= split * 2) {
    const size = Math.ceil(keys.length / split);
    until = keys[size - 1];
    for (let i = size; i < keys.length; i += size) {
      const last = keys[Math.min(keys.length, i + size) - 1] as string;
      more.push({ cursor: encode({ a: keys[i - 1] as string, u: last }) });
    }
    keys.length = size;
  }
  const page = keys.slice(0, LIST_PAGE_ROWS);
  const rows = page.map((k) => itemOf(door, door.source.rows.get(k) as Row));
  const body: Record<string, unknown> = { seq: door.seq, rows, w: 0 };
  body.nextCursor = keys.length > page.length ? encode(until === undefined ? { a: page[page.length - 1] as string } : { a: page[page.length - 1] as string, u: until }) : null;
  if (more.length > 0) body.more = more;
  return body;
}

export function wholeRows(door: MemoryDoor, kind: string, ids: readonly string[]): Record<string, unknown> {
  const rows: unknown[] = [];
  const absent: string[] = [];
  ids.slice(0, WHOLE_AT_ONCE).forEach((id) => {
    const row = door.source.rows.get(rowKey(kind, id));
    if (row === undefined) absent.push(id);
    else rows.push(itemOf(door, row, true));
  });
  return { rows, absent, rest: ids.slice(WHOLE_AT_ONCE), w: 0 };
}

