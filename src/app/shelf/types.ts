// The shelf facade's shapes: scope, operation, snapshots, command results, write plans, task
// contexts, the ports handlers plan through and the surface modules later screens add.
//
// Pure types.

import type { Effect, OperationRecord, OperationScope } from "../../lib/localCommit";
import type { ShelfRead } from "./read";

export type Scope = Readonly<OperationScope>;
export type Operation = Readonly<Pick<OperationRecord, "operationId" | "command" | "scope">>;
export type ApplicationEffect = Effect;

export type Refusal = { subjectId: string; reason: string; detail?: unknown };

/** What a handler answers (the operation's fields are added when it settles). */
export type CommandAnswer =
  | { status: "no-op"; reason: string }
  | { status: "rejected"; reason: string; refusals?: Refusal[] }
  | { status: "locally-accepted"; mutationIds: string[]; effects: ApplicationEffect[] }
  | { status: "partially-accepted"; mutationIds: string[]; effects: ApplicationEffect[]; refusals: Refusal[] }
  | { status: "cancelled"; mutationIds: string[]; effects: ApplicationEffect[] };

export type CommandResult = CommandAnswer & Operation;

export interface OperationSnapshot extends Operation {
  status: "running" | "completed" | "failed";
  cancellationRequested: boolean;
  pendingTasks: number;
  mutationIds: readonly string[];
  effects: readonly ApplicationEffect[];
  firstAcceptedEffect?: ApplicationEffect;
  lastAcceptedEffect?: ApplicationEffect;
  result?: CommandResult;
  error?: string;
}

export interface OperationHandle {
  completion: Promise<CommandResult>;
  getSnapshot: () => OperationSnapshot;
  subscribe: (listener: (snapshot: OperationSnapshot) => void) => () => void;
  cancel: () => void;
}

export interface PlannedWrite {
  name: string;
  subject?: { kind: string; id: string };
  subjects?: { kind: string; id: string }[];
  args: Record<string, unknown>;
  cause?: unknown;
}

/** What a planning step answers. */
export interface WritePlan {
  writes: PlannedWrite[];
  refusals: Refusal[];
  rejected?: string;
  noOpReason?: string;
  atomic?: boolean;
  splitAtomic?: boolean;
  splitAtDoor?: boolean;
  localAtomic?: boolean;
  withdrawHeldFiles?: string[];
  releaseHeldNotes?: { noteId: string; folderId: string | null }[];
  editorHistory?: boolean;
  bookkeeping?: boolean;
  arrival?: boolean;
  stepLabel?: string;
  marksBack?: unknown;
  joinArrival?: { rowIds: string[]; records: unknown[]; folderId: string | null };
  groupLibraryDefinitions?: unknown;
}

/** The context of one task of an operation. */
export interface TaskContext extends Operation {
  historySession?: string;
  place?: string;
  /** Throws once the task ended, the operation failed, was cancelled or its scope went stale. */
  assertActive: () => void;
  /** Runs fn as a further task of the operation. */
  child: <T>(fn: (ctx: TaskContext) => Promise<T>) => Promise<T>;
  accepted: (accepted: { mutationIds?: readonly string[]; effects?: readonly ApplicationEffect[] }) => void;
}

/** What handlers plan and commit through. */
export interface ShelfPorts {
  read: () => ShelfRead;
  commitRecords: (ctx: TaskContext, plan: () => WritePlan | Promise<WritePlan>) => Promise<CommandAnswer>;
  commitArchive: (ctx: TaskContext, plan: () => WritePlan | Promise<WritePlan>) => Promise<CommandAnswer>;
  /** Hears every change of the shelf's reads; answers how to stop. */
  subscribeReads: (onChange: () => void) => () => void;
}

export type CommandHandler = (ctx: TaskContext, args: unknown, ports: ShelfPorts) => Promise<CommandAnswer | undefined>;

/** An answer envelope of a query. */
export type QueryAnswer = { status: string; reason?: string; [field: string]: unknown };

export type QueryHandler = (args: unknown, ports: ShelfPorts, scope: Scope) => QueryAnswer;

/** A query with an observer of its own. */
export interface ObservedQuery {
  query: QueryHandler;
  subscribe: (args: unknown, ports: ShelfPorts, scope: Scope, onChange: () => void) => () => void;
  /** The query's own equality of answers, in place of comparing their JSON. */
  equal?: (a: QueryAnswer, b: QueryAnswer) => boolean;
  /** The query answers deep-frozen values of its own, passed on without a copy so rows keep their identity. */
  frozen?: true;
}

/** A set of commands and queries a later part of the page adds; each command's notice is its label. */
export interface SurfaceModule {
  queries?: Readonly<Record<string, QueryHandler | ObservedQuery>>;
  commands?: Readonly<Record<string, CommandHandler>>;
  notices?: Readonly<Record<string, string>>;
}
