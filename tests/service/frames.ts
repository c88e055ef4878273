// The entries the double pushes over an engine socket. Whole by default; with compact frames, as
// the service sends them: every hash before left for the device to fill (0), the stamp values
// the kind gives again left out (S), and the previous stamp values left out (B) only where this
// receiver can fill them: from an earlier entry of the same frame that set them at that revision,
// or from the row it holds, when the seq it is known to hold is at or past that revision.

import { encodeEntry } from "../../shared/src/engine/compactEntry.test-support";
import type { CompactEntry } from "../../shared/src/engine/frameEntry";
import { kindOf, rowKey, type Entry, type Kinds, type Touch } from "../../shared/src/engine/model";
import { hasOwnKey } from "../../shared/src/engine/own";

/** The frame's entries for a receiver known to hold the shelf up to `known` (-1: unknown). */
export function framedEntries(entries: readonly Entry[], kinds: Kinds, compact: boolean, known: number): CompactEntry[] {
  if (!compact) return entries.map((e) => encodeEntry(e, kinds));
  // Row key + "\0" + seq: an earlier entry of the frame set the row's stamp fields at that seq.
  const stampedIn = new Set<string>();
  const out: CompactEntry[] = [];
  for (const entry of entries) {
    const fillsBefore = (t: Touch): boolean => {
      const m = t.mrevBefore;
      if (m === null) return false;
      return (m <= known && known < entry.seq) || stampedIn.has(rowKey(t.kind, t.id) + "\0" + m);
    };
    out.push(encodeEntry(entry, kinds, { zeroHashes: true, stampFlags: true, fillsBefore }));
    for (const t of entry.touched) {
      const stamp = kindOf(kinds, t.kind)?.stamp;
      const set = t.set;
      if (stamp === undefined || set === undefined) continue;
      if (Object.keys(stamp({ at: entry.at, uid: entry.uid })).every((f) => hasOwnKey(set, f))) stampedIn.add(rowKey(t.kind, t.id) + "\0" + entry.seq);
    }
  }
  return out;
}
