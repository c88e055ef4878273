// The shapes of the undo history: steps, their inverse commands and guards, and the histories
// kept per shelf and place.
//
// Pure types.

/** One field a reversal sets back, and the value it must still have for the reversal to run. */
export interface GuardField {
  path: string[];
  value: unknown;
}

/** What a row must still hold before an inverse puts something back. */
export interface WorkspaceGuard {
  fields: GuardField[];
  lifecycle?: { expect: "tombstone"; fingerprint: string };
  branch?: unknown;
}

/** An inverse mutation: a notes mutator's name and arguments (carrying `workspaceGuard`). */
export interface InverseCommand {
  name: string;
  args: Record<string, unknown>;
}

export type ReversalDomain = "run" | "movement" | "attachment" | "library" | "order" | "archive" | "record";

/** A mark change put back by a step: the rank a subject had, only while the mark is still the one written. */
export interface RankedInverse {
  family: "bookmark" | "tab";
  subject: { kind: string; id: string };
  rank: number | null;
  expectedOperationId: string | null;
  /** The operation whose mark the write replaced: a put-back stands in for it from then on. */
  formerOperationId?: string | null;
}

export interface Step {
  /** From a page-wide counter; a step that replaces another keeps its id. */
  stepId: number;
  label: string;
  /** The mutation (or mark operation) ids the step reverses. */
  ids: string[];
  commands: InverseCommand[];
  /** The records the commands name, as kind ":" id (what deletions for good invalidate). */
  records: string[];
  session?: string;
  reversalDomain?: ReversalDomain;
  indivisible?: boolean;
  /** Shown instead of running the step. */
  blocked?: string;
  keepsRedo?: boolean;
  ranked?: RankedInverse[];
  /** A placeholder for a long operation still running. */
  reserved?: boolean;
  reverses?: { step: number; direction: "undo" | "redo" };
  marksBack?: unknown;
}

export type Direction = "undo" | "redo";
export type Where = "shelf" | "page";

/** What a history shows: its steps (top last), whether a run is going, and what the last run said. */
export interface HistoryState {
  undo: readonly Step[];
  redo: readonly Step[];
  busy: boolean;
  notice?: string;
  error?: string;
}
