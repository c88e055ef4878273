// The service's side of `entriesOfFrame`: entries written in the compact socket form. The
// loopback service double uses it too.

import type { CompactEntry, CompactText, CompactTouch } from "./frameEntry";
import { canonicalJson } from "../canonicalJson";
import { kindOf, type Entry, type JsonMap, type Kinds, type Touch } from "./model";
import { hasOwnKey, putOwn } from "./own";

export interface EncodeOptions {
  /** Leave out hashes before (0) for the device to fill. */
  zeroHashes?: boolean;
  /** Leave out stamp values the kind's stamp gives again (`S`, `B`). */
  stampFlags?: boolean;
  /** With `stampFlags`: whether the receiver can fill a touch's previous stamp values (`B`); always when absent. */
  fillsBefore?: (touch: Touch, entry: Entry) => boolean;
}

const ENTRY_KEYS = new Set(["seq", "at", "device", "uid", "mutation", "touched", "stamps"]);
const TOUCH_KEYS = new Set(["kind", "id", "mrevBefore", "created", "removed", "set", "text", "before"]);

export function encodeEntry(entry: Entry, kinds: Kinds, options: EncodeOptions = {}): CompactEntry {
  const id = entry.mutation.id;
  const prefix = entry.device + ".";
  const k = id.startsWith(prefix) && /^[1-9][0-9]{0,14}$/.test(id.slice(prefix.length)) ? Number(id.slice(prefix.length)) : id;
  const out: CompactEntry = { s: entry.seq, a: entry.at, d: entry.device, u: entry.uid, m: [k, entry.mutation.name], t: [] };
  if (entry.stamps !== undefined) out.p = entry.stamps;
  for (const key of Object.keys(entry)) if (!ENTRY_KEYS.has(key)) putOwn(out, key, (entry as unknown as JsonMap)[key]);
  out.t = entry.touched.map((t) => encodeTouch(t, entry, kinds, options));
  return out;
}

function encodeTouch(t: Touch, entry: Entry, kinds: Kinds, options: EncodeOptions): CompactTouch {
  const out: CompactTouch = { k: t.kind, i: t.id, r: t.mrevBefore };
  if (t.created) out.c = 1;
  if (t.removed) out.x = 1;
  const stamp = kindOf(kinds, t.kind)?.stamp;
  const stamped = stamp === undefined ? undefined : stamp({ at: entry.at, uid: entry.uid });
  if (t.set !== undefined) {
    let set: JsonMap = t.set;
    if (options.stampFlags && stamped !== undefined && Object.keys(stamped).every((f) => canonicalJson(t.set?.[f]) === canonicalJson(stamped[f]))) {
      set = {};
      for (const f of Object.keys(t.set)) if (!hasOwnKey(stamped, f)) putOwn(set, f, t.set[f]);
      out.S = 1;
    }
    if (Object.keys(set).length > 0 || out.S === undefined) out.v = set;
  }
  if (t.text !== undefined) {
    const w: Record<string, CompactText> = {};
    for (const field of Object.keys(t.text)) {
      const c = t.text[field];
      if (c === undefined) continue;
      const before = c.hashBefore === undefined ? null : options.zeroHashes && c.revBefore !== null ? 0 : c.hashBefore;
      const text: CompactText = [c.revBefore, before, c.hash, c.edits as CompactText[3]];
      if (c.parts !== undefined) text.push(c.parts);
      putOwn(w, field, text);
    }
    out.w = w;
  }
  if (t.before !== undefined) {
    const bset = t.before.set;
    const fills = options.fillsBefore?.(t, entry) ?? true;
    if (options.stampFlags && fills && stamped !== undefined && bset !== undefined && t.mrevBefore !== null && Object.keys(stamped).every((f) => hasOwnKey(bset, f))) {
      const rest: JsonMap = {};
      for (const f of Object.keys(bset)) if (!hasOwnKey(stamped, f)) putOwn(rest, f, bset[f]);
      out.b = { ...t.before, set: rest };
      out.B = 1;
    } else out.b = t.before;
  }
  for (const key of Object.keys(t)) if (!TOUCH_KEYS.has(key)) putOwn(out, key, (t as unknown as JsonMap)[key]);
  return out;
}
