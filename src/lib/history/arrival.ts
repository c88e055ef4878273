// The undo step of records that arrived in a folder (restored copies, an import's rows): each row
// still live directly in the folder is taken back as a creation, as one step of the place.
//
// Single-threaded: runs as a task of the local commit's queue.

import { withReplica } from "../localCommit";
import { shelfCaches } from "../shelfCache";
import { histories } from "./histories";
import { creationInverse } from "./reversal";
import type { InverseCommand } from "./types";

const ARRIVING_KINDS = ["note", "file", "folder", "action"];

export interface ArrivalInput {
  shelfId: string;
  label: string;
  folderId: string | null;
  /** The rows that arrived, by kind and id. */
  rows: readonly { kind: string; id: string }[];
  place?: string;
  /** The reserved step this fills (removed when nothing is left to take back). */
  fills?: number;
}

/** Pushes the step that takes the arrived rows back; answers its id, or undefined when none was pushed. */
export function recordArrivalStep(input: ArrivalInput): Promise<number | undefined> {
  return withReplica(() => {
    const commands: InverseCommand[] = [];
    const records: string[] = [];
    for (const r of input.rows) {
      if (!ARRIVING_KINDS.includes(r.kind)) continue;
      const row = shelfCaches.row(r.kind, r.id, input.shelfId);
      if (row === null || row === undefined || row.deleted === true || row.trashed === true) continue;
      const place = r.kind === "folder" ? row.parentId : row.folderId;
      if ((typeof place === "string" ? place : null) !== input.folderId) continue;
      commands.push(creationInverse(r.kind, r.id, row as Record<string, unknown>));
      records.push(r.kind + ":" + r.id);
    }
    if (commands.length === 0 && input.fills === undefined) return undefined;
    const step = { label: input.label, ids: [], commands, records, reversalDomain: "movement" as const };
    const pushInput = input.fills === undefined ? { step } : { step, fills: input.fills };
    return histories.push(input.shelfId, pushInput, input.place);
  });
}
