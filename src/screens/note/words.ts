// The note page's own words.

import type { SessionSnapshot } from "../../app/noteSession/types";
import { RESCUED_WORDS } from "../rescued/words";

const OPENING: Readonly<Record<string, string>> = {
  missing: "This note is no longer on the shelf.",
  trashed: "This note is in the Trash.",
  no_grant: "You can't open this note.",
  body_unavailable: "This note's words are not on this device yet. Connect to the internet to fetch them.",
  stale_session: "The signed-in account changed. Open the note again.",
  loading: "The shelf is still loading.",
  template_unavailable: "That template is not available.",
};

/** What the page says while a note opens, or why it could not. */
export function openingWords(reason: string | undefined): string {
  if (reason === undefined) return "Opening the note…";
  return OPENING[reason] ?? "This note could not be opened.";
}

const SAVE_PROBLEMS: Readonly<Record<string, string>> = {
  device_full: "This device is full. Your words are kept here until there is room.",
  too_large: "This note is over its size limit, so it is not saved. Shorten it or split it.",
  incomplete_source: "The front matter cannot be read. Your words are kept here until it can.",
  source_properties_readonly: "A library note's properties change in its property fields, not in the source.",
  property_ownership_unavailable: "The library's settings cannot be read, so these properties cannot be saved.",
  offline: "Not saved yet: the shelf is offline. Your words are kept on this device.",
};

/** The header's short line about saving. */
export function saveStateWords(snap: SessionSnapshot): string {
  if (snap.sourceError !== undefined) return SAVE_PROBLEMS[snap.sourceError] ?? "The source cannot be read.";
  if (snap.availability.status === "unavailable") {
    if (snap.availability.rescued === true) return RESCUED_WORDS.rescued;
    if (snap.availability.reason === "trashed") return "In the Trash";
  }
  if (snap.error !== undefined && snap.dirty) return SAVE_PROBLEMS[snap.error] ?? "Not saved yet. Your words are kept on this device.";
  if (snap.saving) return "Saving…";
  if (snap.dirty) return "Edited";
  // The shelf refused what was saved last and the keeper put it into Rescued: it is not saved
  // in the shelf, whatever the device showed for a moment.
  if (snap.rescuedWords === true) return RESCUED_WORDS.rescued;
  return snap.recordStatus === "proto" ? "New note" : "Saved";
}
