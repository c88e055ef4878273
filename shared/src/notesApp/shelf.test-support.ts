// A shelf of notes rows in memory for tests, read through the engine's own transaction.

import { MemorySource } from "../engine/memorySource.test-support";
import type { Row, Values } from "../engine/model";
import { Overlay } from "../engine/overlay";
import { Tx } from "../engine/tx";
import { NOTES_KINDS } from "./kinds";

export function notesRow(kind: string, id: string, values: Values, mrev = 1): Row {
  return { kind, id, values, mrev, texts: {} };
}

/** A source holding the rows (each version kept at its mrev) and a transaction over it. */
export function notesShelf(rows: readonly Row[] = []): { source: MemorySource; tx: Tx } {
  const source = new MemorySource(NOTES_KINDS);
  for (const row of rows) source.putRow(row);
  const tx = new Tx({ overlay: new Overlay(source, NOTES_KINDS), seq: 100, when: { at: 1_000, uid: "u1" } });
  return { source, tx };
}
