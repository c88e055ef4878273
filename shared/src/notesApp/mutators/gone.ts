// Why a change that names a missing row is refused: a row deleted for good leaves a tombstone
// or an epitaph, and such a change is "deleted"; an id that never existed is a malformed
// change, "bad_args".
//
// Pure over the transaction it is given; callable from the thread that runs the request.

import type { Row } from "../../engine/model";
import type { Tx } from "../../engine/tx";

export function goneReason(tx: Pick<Tx, "get">, id: string, existing: Row | undefined): "deleted" | "bad_args" {
  return existing !== undefined || tx.get("epitaph", id) !== undefined ? "deleted" : "bad_args";
}
