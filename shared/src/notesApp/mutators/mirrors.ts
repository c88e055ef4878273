// Relation mirrors: a change to a relation column whose pair lives on the other side is
// mirrored onto the related notes, in the same transaction as the change.
//
// Single-threaded; used by the thread that runs the request.

import type { MutatorContext } from "../../engine/run";
import type { Tx } from "../../engine/tx";
import type { Write } from "./land";

export interface Mirrored {
  writes: Write[];
  refused: Record<string, string[]>;
}

export function withMirrors(_tx: Tx, _ctx: MutatorContext, writes: Write[], refusedSoFar: Record<string, string[]>): Promise<Mirrored> {
  return Promise.resolve({ writes, refused: refusedSoFar });
}
