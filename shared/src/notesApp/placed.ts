// Who made a change: a person's own gesture, a command acting on their behalf, or an Undo or
// Redo putting something back. Commands and reversals land somewhere sensible when the place
// they aimed at is gone; a person's own change into such a place is refused instead.
//
// Pure; callable from any thread.

import type { Mutation } from "../engine/model";
import { hasOwnKey } from "../engine/own";

/** An Undo or Redo: its arguments carry a workspace guard. */
export function isReversal(mutation: Pick<Mutation, "args">): boolean {
  return hasOwnKey(mutation.args, "workspaceGuard") && mutation.args["workspaceGuard"] !== undefined;
}

/** A change a command made on the person's behalf: not a reversal, and in an atomic group or with a cause. */
export function madeByCommand(mutation: Pick<Mutation, "args" | "atomic" | "cause">): boolean {
  if (isReversal(mutation)) return false;
  return mutation.atomic !== undefined || (mutation.cause !== undefined && mutation.cause !== null);
}
