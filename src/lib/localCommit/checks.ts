// Misuse of a many-commit's options: each rule a caller can break is checked before anything is
// written, and breaking one throws (a caller's bug, never an answer).
//
// Pure; callable from any thread.

import { carriesMirrorBase } from "./mirrorBase";
import type { ManyOptions, SubmittedMutation } from "./types";

export const REVERSAL_OWNERSHIP = "Invalid record reversal ownership";
export const APPLICATION_OWNERSHIP = "Invalid application commit ownership";
export const HELD_COMMIT = "Invalid held commit";
export const LIBRARY_ACCEPTANCE = "Invalid library acceptance ownership";
export const HELD_MERGE = "Invalid held merge acceptance";
export const UPLOAD_WITHDRAWAL = "Invalid upload withdrawal ownership";

/** Who may own a run on this shelf: the signed-in account (or the device's own person) and the shelf. */
export interface Owner {
  shelfId: string;
  accountId: string | null;
}

/** Throws the first broken rule of the options, in the order the rules are listed. */
export function checkOptions(mutations: readonly SubmittedMutation[], options: ManyOptions, owner: Owner): void {
  const app = options.application;
  const reversal = options.recordReversal;
  if (reversal !== undefined) {
    const scope = reversal.operation.scope;
    const ok =
      options.localAtomic === true &&
      options.onWorkspaceApplied !== undefined &&
      options.atomic !== true &&
      app === undefined &&
      mutations.every((m) => m.cause === undefined) &&
      scope.shelfId === owner.shelfId &&
      scope.accountId === owner.accountId;
    if (!ok) throw new Error(REVERSAL_OWNERSHIP);
  }
  if (app !== undefined) {
    const quiet = app.operation.sessionId !== undefined || app.historyPolicy !== undefined;
    const workspaceOk = quiet ? options.workspace !== true : options.workspace === true;
    if (!workspaceOk || options.onWorkspaceApplied !== undefined || app.operation.scope.shelfId !== owner.shelfId) throw new Error(APPLICATION_OWNERSHIP);
  }
  if (options.held === true) {
    const names = new Set(mutations.map((m) => m.name));
    const mirror = carriesMirrorBase(mutations, options) && app === undefined && [...names].every((n) => n === "file.create" || n === "file.setBytes");
    const addedFiles = app !== undefined && app.historyPolicy === "added-files" && [...names].every((n) => n === "file.create");
    if (options.atomic === true || options.localAtomic === true || !(mirror || addedFiles)) throw new Error(HELD_COMMIT);
  }
  if (app?.groupLibraryDefinitions !== undefined) {
    if (app.operation.command !== "libraries.saveDefinition" || options.localAtomic !== true || options.atomic === true) throw new Error(LIBRARY_ACCEPTANCE);
  }
  if (options.releaseHeldNotes !== undefined) {
    const command = app?.operation.command;
    if (options.localAtomic !== true || options.atomic === true || (app !== undefined && command !== "records.move" && command !== "records.restore")) throw new Error(HELD_MERGE);
  }
  if (options.uploadChanges !== undefined) {
    const trash = app?.operation.command === "records.trash";
    if (options.localAtomic !== true || options.atomic === true || options.releaseHeldNotes !== undefined || !(trash || reversal !== undefined)) throw new Error(UPLOAD_WITHDRAWAL);
  }
}
