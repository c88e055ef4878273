// The words a step shows in the undo menu and its notices: a verb by the first mutation, the
// number of records and a noun ("Move 3 items", "Edit 1 record"), or a fixed label.
//
// Pure; callable from any thread.

import type { AppliedChange } from "../localCommit/types";

const FIXED: Readonly<Record<string, string>> = Object.freeze({
  "view.update": "Change view",
  "spread.update": "Change arrangement",
  "spread.delete": "Reset arrangement",
  "action.create": "Create action",
  "action.update": "Change action",
  "filter.create": "Create filter",
  "filter.update": "Change filter",
  "filter.delete": "Delete filter",
});

const COUNTED_KINDS = new Set(["note", "file", "folder", "action", "view"]);

function verbOf(name: string, changes: readonly AppliedChange[]): string {
  const op = name.slice(name.indexOf(".") + 1);
  if (op === "create") return "Create";
  if (op === "delete") return "Delete";
  if (op === "move") return "Move";
  if (op === "trash") return "Trash";
  if (op === "restore") return "Restore";
  if (op === "archive") return "Change archive status of";
  const folderMoved = changes.some((c) => c.writes.some((w) => w.kind === "folder" && w.before !== undefined && (w.before.parentId ?? null) !== (w.after.parentId ?? null)));
  return folderMoved ? "Move" : "Edit";
}

/** "Edit", a count and the noun of the records: what a merged edit session's label is recounted as. */
export function countedLabel(verb: string, records: readonly { kind: string; id: string }[]): string {
  const seen = new Map<string, string>();
  for (const r of records) if (COUNTED_KINDS.has(r.kind)) seen.set(r.kind + ":" + r.id, r.kind);
  const kinds = [...seen.values()];
  const n = kinds.length;
  let noun = "item";
  if (n > 0 && kinds.every((k) => k === "file")) noun = "file";
  else if (n > 0 && kinds.every((k) => k === "note")) noun = "record";
  else if (n > 0 && kinds.every((k) => k === "view")) noun = "view";
  return verb + " " + n + " " + noun + (n === 1 ? "" : "s");
}

/** The label of a step built from applied changes. */
export function labelOf(changes: readonly AppliedChange[]): string {
  const first = changes[0]?.name ?? "";
  if (first === "settings.propertyTypes") {
    const notesChanged = changes.some((c) => c.writes.some((w) => w.kind === "note"));
    return notesChanged ? "Change freeform properties" : "Change property type hint";
  }
  const fixed = Object.prototype.hasOwnProperty.call(FIXED, first) ? FIXED[first] : undefined;
  if (fixed !== undefined) return fixed;
  const libraryChanged = changes.some((c) => c.writes.some((w) => w.kind === "folder" && w.before !== undefined && w.before.deleted !== true && JSON.stringify(w.before.library ?? null) !== JSON.stringify(w.after.library ?? null)));
  if (libraryChanged) return "Change library properties";
  const records: { kind: string; id: string }[] = [];
  for (const c of changes) for (const w of c.writes) records.push(w);
  return countedLabel(verbOf(first, changes), records);
}

/** "Edit <n> record(s)/file(s)/item(s)": a label an edit session's merge recounts. */
export const EDIT_COUNT_LABEL = /^Edit \d+ (record|file|item)s?$/;
