// Which fields of a row a person changes, and which of those a workspace step can put back.
// Shared by the application effects (what history a change has) and the reversal builder.
//
// Pure; callable from any thread.

/** Fields that change without a person changing the row. */
export const BOOKKEEPING: ReadonlySet<string> = new Set(["id", "rev", "updatedAt", "contentUpdatedAt", "contentUpdatedBy", "createdAt", "createdBy", "fileName", "meta", "trashToken", "trashStamp", "serials"]);
/** A note's fields derived from its words. */
export const NOTE_DERIVED: ReadonlySet<string> = new Set(["size", "preview", "wordCount", "aliasOf"]);

/** The fields of each kind a workspace step can put back ("content" stands for a note's words). */
export const REVERSIBLE: Readonly<Record<string, ReadonlySet<string>>> = Object.freeze({
  note: new Set(["title", "properties", "folderId", "libraryId", "archived", "trashed", "content"]),
  file: new Set(["title", "properties", "folderId", "libraryId", "archived", "trashed"]),
  folder: new Set(["name", "parentId", "library", "icon", "archived", "trashed"]),
  action: new Set(["name", "steps", "rank", "archived", "folderId", "trashed"]),
  view: new Set(["name", "type", "config", "rank", "libraryId"]),
  spread: new Set(["config", "folderId"]),
  filter: new Set(["name", "icon", "rules", "rank"]),
});

/** Kinds whose creation a workspace step can take back. */
export const UNDOABLE_CREATIONS: ReadonlySet<string> = new Set(["note", "folder", "action", "view", "filter"]);
/** Kinds whose deletion leaves a tombstone a step can bring back. */
export const SOFT_DELETES: ReadonlySet<string> = new Set(["view", "filter", "spread"]);

export function sameJson(a: unknown, b: unknown): boolean {
  return a === b || JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

/** The field a row's change names: a note's content hash stands for its words. */
export function authoredField(kind: string, key: string): string | undefined {
  if (BOOKKEEPING.has(key) || key === "deleted") return undefined;
  if (kind === "note" && NOTE_DERIVED.has(key)) return undefined;
  if (kind === "note" && key === "contentHash") return "content";
  return key;
}

/** The authored fields whose values differ between two rows, sorted. */
export function changedFields(kind: string, before: Record<string, unknown>, after: Record<string, unknown>): string[] {
  const out = new Set<string>();
  for (const key of new Set([...Object.keys(before), ...Object.keys(after)])) {
    const field = authoredField(kind, key);
    if (field === undefined || sameJson(before[key], after[key])) continue;
    out.add(field);
  }
  return [...out].sort();
}
