// The shelf's one settings row.
//
// Pure; callable from any thread.

import { SETTINGS_ID, type NotesRecord } from "./records";

export { SETTINGS_ID };

export function defaultSettingsRecord(now: number): NotesRecord {
  return { id: SETTINGS_ID, rev: 0, updatedAt: now, deleted: false };
}
