// A commit's answer may be lean: it leaves out what the request itself sent (the mutation's
// name, its stamps, a text change's base hash and splices). The device rebuilds the whole
// entries from its own request before landing them.
//
// Pure; callable from any thread.

import { SENT, stampsOf, type Entry, type Mutation, type Touch } from "./model";
import type { Splice } from "./edits";
import { TEXT_MUTATION } from "./text";
import { putOwn } from "./own";

/** The lean answer's entries made whole from the request's mutations, entry i answering mutation i. */
export function wholeAnswer(entries: readonly Entry[], mutations: readonly Mutation[]): Entry[] {
  return entries.map((lean, i) => {
    const mutation = mutations[i];
    if (mutation === undefined) return lean;
    const entry: Entry = { ...lean };
    if (entry.mutation === undefined) entry.mutation = { id: mutation.id, name: mutation.name };
    const stamps = (lean as { stamps?: unknown }).stamps;
    if (stamps === null) delete entry.stamps;
    else if (stamps === undefined) {
      const own = stampsOf(mutation);
      if (own !== undefined) entry.stamps = own;
    }
    if (mutation.name === TEXT_MUTATION) entry.touched = (lean.touched ?? []).map((t) => fillText(t, mutation));
    return entry;
  });
}

function fillText(touch: Touch, mutation: Mutation): Touch {
  const args = mutation.args;
  const change = args.change as { base?: { hash?: unknown }; edits?: unknown } | undefined;
  if (typeof args.kind !== "string" || typeof args.id !== "string" || typeof args.field !== "string") return touch;
  if (touch.kind !== args.kind || touch.id !== args.id) return touch;
  const text = touch.text?.[args.field];
  if (text === undefined) return touch;
  const whole = { ...text };
  if (whole.hashBefore === SENT && typeof change?.base?.hash === "string") whole.hashBefore = change.base.hash;
  if (whole.edits === SENT && Array.isArray(change?.edits)) whole.edits = change.edits as Splice[];
  const texts = { ...touch.text };
  putOwn(texts, args.field, whole);
  return { ...touch, text: texts };
}
