// The weight at which the door holds an entry: small entries are held whole, larger ones as a
// stub naming their rows (or not even that). An atomic group's members and a change's weight in
// the live view are counted this way, so a group's limit means the same at both ends.
//
// Pure; callable from any thread.

import { jsonBytesWithin } from "./jsonBytes";
import type { Entry } from "./model";
import { utf8Bytes } from "../utf8";

export const ENTRY_INLINE_BYTES = 65_536;
export const STUB_ROWS = 64;
export const STUB_ROWS_BYTES = 3_000;
export const STUB_BYTES = 256;
export const STUB_MAX_BYTES = STUB_BYTES + STUB_ROWS_BYTES;

/** The bytes an entry weighs where entries are weighed as held. */
export function heldBytes(entry: Entry): number {
  let stub = STUB_BYTES + 16;
  if (entry.touched.length <= STUB_ROWS) {
    const named = JSON.stringify(entry.touched.map((t) => [t.kind, t.id]));
    const bytes = utf8Bytes(named);
    if (bytes <= STUB_ROWS_BYTES) stub = STUB_BYTES + bytes;
  }
  // Held whole only when smaller than its stub: counting stops once it is not.
  const whole = jsonBytesWithin(entry, stub);
  return whole <= ENTRY_INLINE_BYTES && whole < stub ? whole : stub;
}
