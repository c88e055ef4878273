// The note cap: the most UTF-8 bytes a note's body may hold. Tests lower it to reach the
// refusal without building megabytes; the note kind reads it at each use, so a lowered cap
// holds at once everywhere.
//
// Single-threaded: the cap is module state, set only by tests.

import { utf8Over } from "./utf8";

export const NOTE_MAX_BYTES_DEFAULT = 5 * 1024 * 1024;

let noteMaxBytes = NOTE_MAX_BYTES_DEFAULT;

/** The cap in force. */
export function noteMaxBytesNow(): number {
  return noteMaxBytes;
}

/** For tests only: sets the cap; undefined restores the default. */
export function setNoteMaxBytesForTests(bytes: number | undefined): void {
  noteMaxBytes = bytes === undefined ? NOTE_MAX_BYTES_DEFAULT : Math.max(0, Math.floor(bytes));
}

/** Whether a body fits the cap. */
export function noteFitsMaxBytes(text: string): boolean {
  return !utf8Over(text, noteMaxBytes);
}
