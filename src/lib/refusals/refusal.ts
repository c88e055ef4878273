// Reading a kept refusal: which note it names, its reason word, who made it, whether the person
// typed it, and the rescue reason its words are kept under.
//
// Pure; callable from any thread.

import type { Pend } from "../../../shared/src/engine/disk/contract";
import { isPlainMap } from "../../../shared/src/engine/own";
import { TEXT_MUTATION } from "../../../shared/src/engine/text";
import type { RescueReason } from "../rescued";

export const ACCESS_REFUSALS: ReadonlySet<string> = new Set(["no_grant", "read_only", "owner_only"]);
/** Folder walks stop after this many levels, whatever the rows say. */
export const WALK_MAX = 256;

/** The refusal word: the reason up to its first ":". */
export function reasonWord(reason: string | undefined): string {
  if (reason === undefined) return "";
  const colon = reason.indexOf(":");
  return colon < 0 ? reason : reason.slice(0, colon);
}

/** Whether the change saves a note's body. */
export function isBodySave(p: Pend): boolean {
  return p.name === TEXT_MUTATION && p.text !== undefined && p.text.kind === "note" && p.text.field === "body";
}

/** The note a change names, when it is a change of a note. */
export function noteOf(p: Pend): string | undefined {
  if (isBodySave(p)) return p.text?.id;
  if (!p.name.startsWith("note.")) return undefined;
  const id = p.args["id"];
  return typeof id === "string" ? id : undefined;
}

/** The command of the operation that made the change, when the facade made it. */
export function commandOf(p: Pend): string | undefined {
  const application = p.local?.["application"];
  if (!isPlainMap(application)) return undefined;
  const operation = application["operation"];
  if (!isPlainMap(operation)) return undefined;
  return typeof operation["command"] === "string" ? operation["command"] : undefined;
}

export function causeOf(p: Pend): unknown {
  return p.stamps?.["cause"];
}

/** An action run made it. */
export function actionMade(p: Pend): boolean {
  const cause = causeOf(p);
  if (cause === undefined || cause === null) return false;
  if (typeof cause === "string") return cause.startsWith("action");
  // An action run stamps each write with {action, step}; other causes (a library restore's
  // {restore, toSeq, step}) are not actions.
  return isPlainMap(cause) && cause["action"] !== undefined && cause["action"] !== null;
}

/** Undo or redo made it. */
export function byUndo(p: Pend): boolean {
  const command = commandOf(p);
  return command === "workspace.undo" || command === "workspace.redo";
}

/** The person's own typing: what losing would lose words they wrote. */
export function writtenInEditor(p: Pend): boolean {
  if (p.name === "note.create" && p.local?.["writtenIn"] === true) return true;
  if (causeOf(p) !== undefined) return false;
  if (p.name === "note.keepWords") return true;
  const command = commandOf(p);
  if (isBodySave(p)) return command === undefined || command === "editor.save" || command === "editor.promote";
  if (p.name === "note.rename") return command === "editor.save";
  if (p.name === "note.create") return command === undefined || command === "editor.promote";
  return false;
}

/** The reason that refused an atomic member: another member's own reason, else its `groupFault`. */
export function effectiveReason(p: Pend, refused: readonly Pend[]): string {
  const word = reasonWord(p.reason);
  if (word !== "atomic" || p.atomic === undefined) return word;
  const own = refused.find((q) => q.k !== p.k && q.atomic?.id === p.atomic?.id && reasonWord(q.reason) !== "atomic");
  if (own !== undefined) return reasonWord(own.reason);
  const fault = p.local?.["groupFault"];
  return typeof fault === "string" ? reasonWord(fault) : word;
}

/** What the rescue reason needs to know of the shelf. */
export interface ReasonFacts {
  /** The note is known gone: deleted, or only an epitaph left. */
  noteGone(noteId: string): boolean;
  /** The kept refusal of a folder's creation, when there is one. */
  folderCreation(folderId: string): Pend | undefined;
}

/** The rescue reason of a refusal of `word` for a change that was (or not) making the note. */
export function rescueReasonOf(word: string, making: boolean, noteId: string | undefined, folderId: string | null | undefined, facts: ReasonFacts): RescueReason {
  if (ACCESS_REFUSALS.has(word)) return "no_access";
  if (word === "deleted" || (noteId !== undefined && facts.noteGone(noteId))) {
    if (!making) return "deleted";
    return folderWalkMade(folderId, facts) ? "folder_deleted" : "not_made";
  }
  return making ? "not_made" : "not_taken";
}

/**
 * Walks up through folders whose own creation is a kept refusal: one refused for a reason other
 * than "deleted" means the note could not be made at all, not that its folder was deleted.
 */
function folderWalkMade(folderId: string | null | undefined, facts: ReasonFacts): boolean {
  const seen = new Set<string>();
  let at = folderId ?? null;
  for (let level = 0; level < WALK_MAX && at !== null && !seen.has(at); level++) {
    seen.add(at);
    const creation = facts.folderCreation(at);
    if (creation === undefined) return true;
    if (reasonWord(creation.reason) !== "deleted") return false;
    const parent = creation.args["parentId"];
    at = typeof parent === "string" ? parent : null;
  }
  return true;
}
