// A text change typed over changes that will never land (refused, or kept as landed unseen)
// must still carry their words: it takes its base from the deepest such change in the chain
// typed over the same field, so the service merges it against words it can find and the words
// of every change under it travel inside its own.
//
// Pure; callable from any thread.

import type { PendText, TextBase } from "./contract";

/**
 * The base and base words a text change takes over: walking down its chain of text bases by
 * number while `under` answers a change that will not land (of the same field), the deepest
 * one's. `under` answers undefined for a change that still stands.
 */
export function carriedOff(text: PendText, under: (k: number) => PendText | undefined): { base: TextBase; baseText: string } {
  let base = text.base;
  let baseText = text.baseText;
  const seen = new Set<number>();
  while ("afterK" in base && !seen.has(base.afterK)) {
    seen.add(base.afterK);
    const t = under(base.afterK);
    if (t === undefined || t.kind !== text.kind || t.id !== text.id || t.field !== text.field) break;
    base = t.base;
    baseText = t.baseText;
  }
  return { base, baseText };
}
