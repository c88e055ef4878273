// A text change travels as the mutation "$text": the engine's own mutator turns its arguments
// into one `editText`, so the press and the door save words the same way whatever the app.
//
// Single-threaded; used by the thread that runs the request.

import type { JsonMap } from "./model";
import type { TextEdit, Tx } from "./tx";

export const TEXT_MUTATION = "$text";

export interface TextArgs {
  kind: string;
  id: string;
  field: string;
  change: TextEdit;
}

export function textMutator(tx: Tx, args: JsonMap): void {
  const change = args.change;
  const edit: TextEdit =
    typeof change === "object" && change !== null && !Array.isArray(change) ? (change as unknown as TextEdit) : { base: undefined, edits: undefined };
  tx.editText(args.kind as string, args.id as string, args.field as string, edit);
}
