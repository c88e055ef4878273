// The editing session's shapes: the draft, the stored document it is based on, availability,
// the snapshot screens read, and the answers of its operations.
//
// Pure types.

import type { PropertyMap } from "../../../shared/src/merge/properties";

export type { PropertyMap };

/** What the person is writing: the note's title, body and properties, and a front matter block that could not be read. */
export interface Draft {
  title: string;
  content: string;
  properties: PropertyMap;
  heldFrontmatter?: string;
}

/** The stored note a draft was based on: its revision (0 for a note not made yet), whether it exists, and its draft. */
export interface NoteDocument {
  revision: number;
  recordStatus: "stored" | "proto";
  draft: Draft;
}

export type Availability = { status: "writable"; rescued?: true } | { status: "unavailable"; reason: string; rescued?: true };

export interface Place {
  folderId: string | null;
  libraryId: string | null;
}

/** A property's type hint, sent with saves so that a new free-form property gets its type. */
export interface PropertyHint {
  type: string;
  options?: string[];
}
export type PropertyHints = Record<string, PropertyHint>;

export interface AcceptedSave {
  draftVersion: number;
  mutationIds: readonly string[];
  effects: readonly unknown[];
}

export interface SessionScope {
  accountId: string;
  shelfId: string;
  generation: number;
}

export interface SessionSnapshot {
  sessionId: string;
  noteId: string;
  scope: SessionScope;
  phase: "open" | "closing" | "closed";
  recordStatus: "stored" | "proto";
  location: Place;
  /** The draft as last read: a body edit recorded by `markBodyEdited` shows here once the draft is read. */
  draft: Draft;
  /** The draft last known stored. */
  saved: Draft;
  draftVersion: number;
  savedVersion: number;
  dirty: boolean;
  saving: boolean;
  saveScheduled: boolean;
  error?: string;
  accepted: readonly AcceptedSave[];
  /** Counts body changes that came from outside the editor: the editor applies the difference. */
  bodyRevision: number;
  sourceDraft?: string;
  sourceError?: string;
  availability: Availability;
  /** The shelf refused the words of the last save and they are in Rescued now. */
  rescuedWords?: true;
}

export type OpAnswer = { status: "updated" } | { status: "unchanged" } | { status: "rejected"; reason: string };
export type CloseAnswer = { status: "closed"; disposition: "saved" | "discarded-draft"; accepted: readonly AcceptedSave[] } | { status: "rejected"; reason: string };
export type KeepAnswer = { status: "kept"; where: string } | { status: "rejected"; reason: string };

/** Reasons the session answers. */
export const REASONS = {
  closed: "session_closed",
  stale: "stale_session",
  badArgs: "bad_args",
  input: "input_in_progress",
  sourceOpen: "source_open",
  discarded: "draft_discarded",
  tooLarge: "too_large",
  incomplete: "incomplete_source",
  sourceReadonly: "source_properties_readonly",
  ownership: "property_ownership_unavailable",
  libraryUnreadable: "library_unreadable",
  storedNote: "stored_note",
  unsavedDraft: "unsaved_draft",
  exists: "exists",
  writable: "writable",
  noKeeper: "no_keeper",
  notKept: "not_kept",
} as const;
