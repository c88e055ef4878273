// What the notes model reads of the shelf: the read side of the engine's transaction (rows by
// id, rows by an index key, whether a key is held, a row as it stood at a past seq).
//
// Single-threaded: a reader belongs to the transaction that made it.

import type { Row } from "../engine/model";
import type { Tx } from "../engine/tx";

export type NotesRow = Row;

export type NotesReader = Pick<Tx, "get" | "find" | "taken" | "getAt">;
