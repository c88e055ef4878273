// The shapes the local commit takes and answers.
//
// Pure types.

import type { JsonMap } from "../../../shared/src/engine/model";
import type { PendingRecord } from "../shelfCache";

/** A mutation as submitted: a notes mutator's name and arguments, or "note.edit" for a save of a note's body. */
export interface SubmittedMutation {
  name: string;
  args: JsonMap;
  /** The action run or other cause that made it. */
  cause?: unknown;
  sealed?: boolean;
  sessionStart?: number;
  /** Writes of the mirror's base store that go in the same device write as this change, and only with it. */
  mirrorBase?: MirrorBaseWrites;
}

/** Writes of the mirror's base store: items put by key, keys deleted. */
export interface MirrorBaseWrites {
  put?: JsonMap;
  delete?: string[];
}

export interface OperationScope {
  accountId: string;
  shelfId: string;
  generation: number;
}

export interface OperationRecord {
  operationId: string;
  command: string;
  scope: OperationScope;
  /** An editor session's id: its saves are stamped with the session's sitting. */
  sessionId?: string;
  /** An undo or redo run: what it reverses ("record", "movement", ...) and the step's label. */
  domain?: string;
  label?: string;
}

/** One changed row: its values after (or before, marked deleted, when gone), before, and a note's words. */
export interface AppliedWrite {
  kind: string;
  id: string;
  after: Record<string, unknown>;
  before?: Record<string, unknown>;
  body?: { content: string; prior?: string };
}

/** One applied change as the effect capture sees it. */
export interface AppliedChange {
  mutationId: string;
  name: string;
  args: JsonMap;
  writes: AppliedWrite[];
  generated?: true;
}

/** The facade's application record handed to a many-commit. */
export interface ApplicationOptions {
  operation: OperationRecord;
  /** The application effects of one applied change. */
  captureEffects?: (change: AppliedChange) => readonly Effect[];
  accepted?: (accepted: { mutationIds: readonly string[]; effects: readonly Effect[] }) => void;
  assertCurrent?: () => void;
  historyPolicy?: "editor" | "bookkeeping" | "restored-copies" | "added-files";
  stepLabel?: string;
  /** The operation's own label: what a blocked step shows when the change cannot be taken back. */
  operationLabel?: string;
  marksBack?: unknown;
  joinArrival?: { rowIds: string[]; records: unknown[]; folderId: string | null };
  groupLibraryDefinitions?: unknown;
  priorDependencies?: boolean;
  historySession?: string;
  place?: string;
}

/** An application effect (the facade's `ApplicationEffect`). */
export interface Effect {
  mutationId?: string;
  acceptanceId?: string;
  ordinal: number;
  subject: { kind: string; id: string };
  paths: string[][];
  category: string;
  history: string;
  transition?: { before: string; after: string };
  reversalOwner?: { kind: "folder"; id: string };
  reference?: unknown;
  action?: string;
  [more: string]: unknown;
}

export interface RecordReversal {
  operation: OperationRecord;
  captureEffects?: (change: AppliedChange) => readonly Effect[];
  partition?: unknown;
}

export interface ManyOptions {
  workspace?: boolean;
  onWorkspaceApplied?: (step: unknown) => void;
  application?: ApplicationOptions;
  recordReversal?: RecordReversal;
  atomic?: boolean;
  splitAtomic?: boolean;
  splitAtDoor?: boolean;
  landsApart?: boolean;
  localAtomic?: boolean;
  dryRun?: boolean;
  held?: boolean;
  validate?: () => string | undefined;
  /** Mirror base writes of the whole list: they go with its last change. */
  mirrorBase?: MirrorBaseWrites;
  exitDrafts?: { sessionId: string; throughVersion: number }[];
  uploadChanges?: { changes: unknown[]; prepare?: unknown; lifetime?: unknown };
  releaseHeldNotes?: { noteId: string; folderId: string | null }[];
  workspaceDependsOn?: string[];
}

export interface CommitResult {
  applied: PendingRecord[];
  refused: { index: number; reason: string }[];
  rowRefused?: { index: number; refused: Record<string, string[]> }[];
  localEffects?: Effect[];
  /** A dry run's planned records. */
  planned?: { index: number; name: string; args: JsonMap }[];
}

export type SingleResult = { kind: "applied"; pending: PendingRecord } | { kind: "empty" } | { kind: "refused"; reason: string };

/** What a planning step answers: the mutations and the run's own options. */
export interface LocalPlan {
  mutations: SubmittedMutation[];
  options?: ManyOptions;
}
