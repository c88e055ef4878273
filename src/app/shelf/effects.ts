// Application effects: one per changed record of an accepted change, naming the fields that
// changed, what kind of change it was, and whether a workspace step can take it back. Undo and
// the sync notices build on them.
//
// Pure; callable from any thread.

import { BOOKKEEPING, NOTE_DERIVED, REVERSIBLE, sameJson, SOFT_DELETES, UNDOABLE_CREATIONS } from "../../lib/history/fields";
import type { AppliedChange, AppliedWrite } from "../../lib/localCommit";
import type { ApplicationEffect } from "./types";

const RECORD_CATEGORIES = new Set(["record-fields", "configuration", "bookkeeping", "lifecycle"]);
const OTHER_CATEGORIES = new Set(["queue-release", "personal-mark", "resource", "upload-withdrawal"]);

/** An effect's key: "record", the mutation (or acceptance) id and the ordinal; other channels name themselves. */
export function effectKey(effect: ApplicationEffect): string {
  const id = effect.mutationId ?? effect.acceptanceId ?? "";
  if (RECORD_CATEGORIES.has(effect.category)) return "record:" + id + ":" + effect.ordinal;
  if (OTHER_CATEGORIES.has(effect.category)) return effect.category + ":" + (effect.acceptanceId ?? id) + ":" + effect.ordinal;
  throw new Error("Unclassified application effect channel");
}

type State = "absent" | "live" | "trashed" | "tombstone";

function stateOf(row: Record<string, unknown> | undefined): State {
  if (row === undefined) return "absent";
  if (row.deleted === true) return "tombstone";
  if (row.trashed === true) return "trashed";
  return "live";
}

/** The changed fields of a write, each as a path; bookkeeping left out. */
export function changedPaths(w: AppliedWrite): string[][] {
  const before = w.before ?? {};
  const after = w.after;
  const out: string[][] = [];
  const keys = new Set([...Object.keys(before), ...Object.keys(after)]);
  for (const key of [...keys].sort()) {
    if (BOOKKEEPING.has(key) || key === "deleted") continue;
    if (w.kind === "note" && NOTE_DERIVED.has(key)) continue;
    if (sameJson(before[key], after[key])) continue;
    if (key === "contentHash") out.push(["content"]);
    else if (key === "properties") {
      const b = (before.properties ?? {}) as Record<string, unknown>;
      const a = (after.properties ?? {}) as Record<string, unknown>;
      for (const p of [...new Set([...Object.keys(b), ...Object.keys(a)])].sort()) if (!sameJson(b[p], a[p])) out.push(["properties", p]);
    } else out.push([key]);
  }
  return out;
}

/** The effects of one applied change, one per changed record, in the order the change wrote them. */
export function captureEffects(change: AppliedChange): ApplicationEffect[] {
  return change.writes.map((w, ordinal) => effectOf(change, w, ordinal));
}

function effectOf(change: AppliedChange, w: AppliedWrite, ordinal: number): ApplicationEffect {
  const paths = changedPaths(w);
  const before = stateOf(w.before);
  const after = stateOf(w.after);
  const base = { mutationId: change.mutationId, ordinal, subject: { kind: w.kind, id: w.id }, paths };
  if (change.generated === true) return { ...base, category: "configuration", history: "retained-registration" };
  // The settings row is configuration whether this change made it or changed it.
  if (w.kind === "settings") return { ...base, category: "configuration", history: paths.every((p) => p[0] === "propertyTypes") ? "workspace" : "none" };
  if (before !== after) {
    let history = "workspace";
    if (after === "tombstone" && !SOFT_DELETES.has(w.kind)) history = "invalidate-history";
    else if (before === "absent" && !UNDOABLE_CREATIONS.has(w.kind)) history = "none";
    else if (after === "trashed" && SOFT_DELETES.has(w.kind)) history = "none";
    return { ...base, category: "lifecycle", history, transition: { before, after } };
  }
  if (paths.length === 0) return { ...base, category: "bookkeeping", history: "derived" };
  const reversible = REVERSIBLE[w.kind];
  const known = reversible !== undefined && paths.every((p) => reversible.has(p[0] as string));
  // A note's words changed without the words to put back cannot be reversed.
  const wordsLost = w.kind === "note" && paths.some((p) => p[0] === "content") && change.name !== "note.create" && w.body === undefined;
  return { ...base, category: "record-fields", history: known && !wordsLost ? "workspace" : "none" };
}
