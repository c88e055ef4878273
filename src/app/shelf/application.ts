// `ShelfApplication`: the one object through which every screen of an open shelf changes and
// reads it. It is bound to a scope (account, shelf, session generation): commands run as
// operations that end in frozen results, queries answer frozen envelopes, and once the scope is
// no longer current everything answers "stale_session". Screens never touch the engine.
//
// Single-threaded: the page's event loop.

import { newId } from "../../../shared/src/ids";
import { getAuthGeneration, subscribeAuthScope } from "../../lib/authScope";
import { accountHolding } from "../../lib/localCommit";
import { shelfCaches } from "../../lib/shelfCache";
import { editorMembers, NOTE_EDITOR_MODULE, type EditorMembers } from "../noteSession/facade";
import { commitPlanned } from "./commit";
import { deepFreeze, frozenCopy } from "./freeze";
import { observable, type Observable } from "./observable";
import { ReasonError, startOperation, type StartOptions } from "./operation";
import { OWN_QUERIES, querySide } from "./queries";
import { shelfRead } from "./read";
import { buildRegistry, type Registry } from "./registry";
import { histories } from "../../lib/history";
import { runUndo, setPlace as setUndoPlace, UNDO_QUERIES } from "./undo";
import { marksMembers, type MarksMembers } from "../marks/members";
import { followMarks } from "../../lib/marks";
import { MARKS_MODULE } from "../marks/module";
import { IMPORT_MODULE } from "./commands/importNotes";
import type { CommandAnswer, CommandResult, OperationHandle, QueryAnswer, Scope, ShelfPorts, SurfaceModule, TaskContext, WritePlan } from "./types";

/** Commands a preview plans; any other previews as rejected "bad_args". */
const PREVIEWABLE = new Set(["folders.create", "notes.setCheckbox", "records.move", "records.delete", "trash.empty", "records.trash", "records.restore", "notes.rename", "folders.setDetails", "files.rename"]);
/** The id a preview of a new folder plans under. */
export const PREVIEW_FOLDER_ID = "new-folder";

export interface PreviewAnswer {
  status: "ready" | "rejected" | "no-op" | "error";
  subjects: { kind: string; id: string }[];
  refusals: { subjectId: string; reason: string }[];
  reason?: string;
}

export interface ShelfApplication extends MarksMembers {
  readonly scope: Scope;
  start: (command: string, args?: unknown, options?: StartOptions) => OperationHandle;
  execute: (command: string, args?: unknown) => Promise<CommandResult>;
  preview: (command: string, args?: unknown) => PreviewAnswer;
  observePreview: (command: string, args?: unknown) => Observable<PreviewAnswer>;
  query: (name: string, args?: unknown) => QueryAnswer;
  observe: (name: string, args?: unknown) => Observable<QueryAnswer>;
  /** Runs the top step of the shelf pane's history or the current page's; true when a step ran. */
  undoWorkspace: (direction: "undo" | "redo", where: "shelf" | "page") => Promise<boolean>;
  /** The current route, and whether the shelf pane or the page has the focus. */
  setPlace: (path: string, where: "shelf" | "page") => void;
  /** Opens a note's editing session (words other pages left are saved first). */
  openEditor: EditorMembers["openEditor"];
  /** Begins a new note in a folder; it is made by its first save. */
  beginEditor: EditorMembers["beginEditor"];
  /** Fetches a note's words to the device. */
  loadNoteText: EditorMembers["loadNoteText"];
}

export interface ShelfApplicationOptions {
  /** Surface modules later parts of the page add. */
  modules?: readonly SurfaceModule[];
  /** The source of new record ids (operations and new records). */
  newId?: () => string;
}

const NOT_PREVIEW_SUBJECTS = new Set(["view", "settings", "spread", "filter"]);

/** What a plan would do, in the preview's words. */
export function previewOf(plan: WritePlan, folderCreate: boolean): PreviewAnswer {
  const subjects: PreviewAnswer["subjects"] = [];
  if (!folderCreate) {
    for (const w of plan.writes) {
      if (w.subjects !== undefined) subjects.push(...w.subjects);
      else if (w.subject !== undefined && !NOT_PREVIEW_SUBJECTS.has(w.subject.kind)) subjects.push(w.subject);
    }
    for (const id of plan.withdrawHeldFiles ?? []) subjects.push({ kind: "file", id });
  }
  const refusals = plan.refusals.map((r) => ({ subjectId: r.subjectId, reason: r.reason }));
  const hasWrites = plan.writes.length > 0 || (plan.withdrawHeldFiles?.length ?? 0) > 0;
  let status: PreviewAnswer["status"];
  if (plan.rejected !== undefined || (plan.localAtomic === true && refusals.length > 0)) status = "rejected";
  else if (hasWrites) status = "ready";
  else if (refusals.length > 0) status = "rejected";
  else status = "no-op";
  const out: PreviewAnswer = { status, subjects, refusals };
  if (plan.rejected !== undefined) out.reason = plan.rejected;
  else if (!hasWrites) out.reason = plan.noOpReason ?? (refusals.length > 0 ? "refused" : "unchanged");
  return out;
}

/** Makes the facade for the shelf, for the account that holds it and the current session generation. */
export function createShelfApplication(shelfId: string, options: ShelfApplicationOptions = {}): ShelfApplication {
  const accountId = accountHolding(shelfId);
  if (accountId === null || typeof shelfId !== "string" || shelfId === "") throw new Error("An account and shelf are required");
  const mint = options.newId ?? newId;
  const scope: Scope = Object.freeze({ accountId, shelfId, generation: getAuthGeneration() });
  const isCurrent = (): boolean => accountHolding(shelfId) === scope.accountId && getAuthGeneration() === scope.generation;
  const registry: Registry = buildRegistry({ ...OWN_QUERIES, ...UNDO_QUERIES }, [NOTE_EDITOR_MODULE, MARKS_MODULE, IMPORT_MODULE, ...(options.modules ?? [])]);

  // Each commit of a handler runs as a child task and reports what it accepted.
  const commitAs = (archive: boolean) => async (ctx: TaskContext, plan: () => WritePlan | Promise<WritePlan>): Promise<CommandAnswer> =>
    ctx.child(async (child) => {
      const out = await commitPlanned(child, shelfId, plan, archive);
      if (out.status === "locally-accepted" || out.status === "partially-accepted") child.accepted({ mutationIds: out.mutationIds, effects: out.effects });
      return out;
    });
  const ports: ShelfPorts = Object.freeze({
    read: () => shelfRead(shelfId, mint),
    commitRecords: commitAs(false),
    commitArchive: commitAs(true),
    subscribeReads: (onChange: () => void) => {
      // The snapshot carries the person's visits and bookmarks: a change of marks is a change of reads.
      const stops = [shelfCaches.subscribe(shelfId, onChange), subscribeAuthScope(onChange), followMarks(onChange)];
      return () => {
        for (const stop of stops) stop();
      };
    },
  });

  const rootOf = (command: unknown, args: unknown): ((ctx: TaskContext) => Promise<CommandAnswer | undefined>) => {
    const name = typeof command === "string" ? command : "";
    const planned = registry.planned.get(name);
    if (planned !== undefined) {
      return async (ctx) => {
        ctx.assertActive();
        const checked = planned.check(args, mint);
        if (checked === undefined) return { status: "rejected", reason: "bad_args" };
        return ports.commitRecords(ctx, () => planned.plan(shelfRead(shelfId, mint), checked as never));
      };
    }
    const handler = registry.commands.get(name);
    if (handler !== undefined) {
      return async (ctx) => {
        ctx.assertActive();
        return handler(ctx, args, ports);
      };
    }
    return async (ctx) => {
      ctx.assertActive();
      return { status: "rejected", reason: "bad_args" };
    };
  };

  const start = (command: string, args?: unknown, startOptions: StartOptions = {}): OperationHandle => {
    const operation = Object.freeze({ operationId: mint(), command: typeof command === "string" ? command : String(command), scope });
    const placed: StartOptions = startOptions.place === undefined ? { ...startOptions, place: histories.placeOf(shelfId) } : startOptions;
    return startOperation(operation, isCurrent, rootOf(command, args), placed);
  };

  const preview = (command: string, args?: unknown): PreviewAnswer => {
    if (!isCurrent()) return frozenCopy({ status: "rejected", subjects: [], refusals: [], reason: "stale_session" });
    const planned = typeof command === "string" && PREVIEWABLE.has(command) ? registry.planned.get(command) : undefined;
    if (planned === undefined) return frozenCopy({ status: "rejected", subjects: [], refusals: [], reason: "bad_args" });
    try {
      const checked = planned.check(args, () => PREVIEW_FOLDER_ID);
      if (checked === undefined) return frozenCopy({ status: "rejected", subjects: [], refusals: [], reason: "bad_args" });
      return frozenCopy(previewOf(planned.plan(shelfRead(shelfId, () => PREVIEW_FOLDER_ID), checked as never), command === "folders.create"));
    } catch {
      return frozenCopy({ status: "error", subjects: [], refusals: [], reason: "read_failed" });
    }
  };

  const reads = querySide(registry, ports, scope, isCurrent);
  const editors = editorMembers(scope, isCurrent);
  return deepFreeze({
    ...marksMembers(shelfId, isCurrent, start, mint),
    openEditor: editors.openEditor,
    beginEditor: editors.beginEditor,
    loadNoteText: editors.loadNoteText,
    scope,
    start,
    execute: (command: string, args?: unknown) => start(command, args).completion,
    preview,
    observePreview: (command: string, args?: unknown) => {
      const copied = args === undefined ? undefined : (JSON.parse(JSON.stringify(args)) as unknown);
      return observable(() => preview(command, copied), ports.subscribeReads);
    },
    query: reads.query,
    observe: reads.observe,
    undoWorkspace: async (direction: "undo" | "redo", where: "shelf" | "page"): Promise<boolean> => {
      if (!isCurrent() || (direction !== "undo" && direction !== "redo") || (where !== "shelf" && where !== "page")) return false;
      return (await runUndo(shelfId, direction, where)).ran;
    },
    setPlace: (path: string, where: "shelf" | "page"): void => {
      if (isCurrent() && typeof path === "string" && (where === "shelf" || where === "page")) setUndoPlace(shelfId, path, where);
    },
  });
}

export { ReasonError };
