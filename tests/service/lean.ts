// A commit answer made lean the way the service sends it: what the request itself carried (the
// mutation's name, its stamps, a text change's base hash and splices) is left out or marked
// "=", and the device makes the entries whole again from its own request.

import { canonicalJson } from "../../shared/src/canonicalJson";
import { SENT, stampsOf, type Entry, type Mutation, type Touch } from "../../shared/src/engine/model";
import { TEXT_MUTATION } from "../../shared/src/engine/text";
import { hasOwnKey, putOwn } from "../../shared/src/engine/own";

export function leanEntries(entries: readonly Entry[], mutations: readonly Mutation[]): Entry[] {
  return entries.map((entry, i) => {
    const mutation = mutations[i];
    if (mutation === undefined || entry.mutation.id !== mutation.id) return entry;
    const lean: Omit<Partial<Entry>, "stamps"> & { stamps?: unknown } = { ...entry };
    delete lean.mutation;
    const own = stampsOf(mutation);
    if (entry.stamps === undefined) {
      if (own !== undefined) lean.stamps = null;
    } else if (own !== undefined && canonicalJson(own) === canonicalJson(entry.stamps)) delete lean.stamps;
    if (mutation.name === TEXT_MUTATION) lean.touched = entry.touched.map((t) => leanText(t, mutation));
    return lean as unknown as Entry;
  });
}

function leanText(touch: Touch, mutation: Mutation): Touch {
  const args = mutation.args;
  const change = args.change as { base?: { hash?: unknown }; edits?: unknown } | undefined;
  if (touch.kind !== args.kind || touch.id !== args.id || typeof args.field !== "string") return touch;
  const text = touch.text?.[args.field];
  if (text === undefined || !hasOwnKey(touch.text, args.field)) return touch;
  const lean = { ...text };
  if (typeof change?.base?.hash === "string" && text.hashBefore === change.base.hash) lean.hashBefore = SENT;
  if (Array.isArray(change?.edits) && canonicalJson(change.edits) === canonicalJson(text.edits)) lean.edits = SENT;
  const texts = { ...touch.text };
  putOwn(texts, args.field, lean);
  return { ...touch, text: texts };
}
