// The facade's direct members for a person's marks and field edits: `recordVisit`,
// `rememberSurface` and `beginFieldEdit` (an edit session whose submits undo as one step).
//
// Single-threaded: the page's event loop.

import { isMarkTargetKind, type SurfaceSort } from "../../../shared/src/marks/marks";
import { recordVisit, rememberSurface } from "../../lib/marks";
import type { StartOptions } from "../shelf/operation";
import type { CommandResult, OperationHandle } from "../shelf/types";

/** What a direct member answers. */
export type DirectAnswer = Readonly<{ status: "recorded" | "unchanged" } | { status: "unavailable"; reason: string }>;

export interface FieldEdit {
  /** {value, createOptions?} sets the property; {remove: true} removes it; anything else is rejected "bad_args". */
  submit: (input: unknown) => Promise<CommandResult>;
  close: () => void;
}

export interface MarksMembers {
  /** A record was opened: its visit is recorded in the person's marks. */
  recordVisit: (target: { kind: string; id: string }) => Promise<DirectAnswer>;
  /** A surface's filter and sort, remembered when they differ. */
  rememberSurface: (args: { surface: string; filterId: string | null; sort: SurfaceSort | null }) => Promise<DirectAnswer>;
  /** An edit of one library field: every submit runs `notes.setLibraryFields` under one history session. */
  beginFieldEdit: (args: { noteId: string; libraryId: string; propertyId: string }) => FieldEdit;
}

const stale = (): DirectAnswer => Object.freeze({ status: "unavailable", reason: "stale_session" });
const badArgs = (): DirectAnswer => Object.freeze({ status: "unavailable", reason: "bad_args" });

export function marksMembers(shelfId: string, isCurrent: () => boolean, start: (command: string, args: unknown, options: StartOptions) => OperationHandle, mint: () => string): MarksMembers {
  return {
    recordVisit: async (target) => {
      if (!isCurrent()) return stale();
      if (target === null || typeof target !== "object" || !isMarkTargetKind(target.kind) || typeof target.id !== "string" || target.id.trim() === "") return badArgs();
      return Object.freeze({ status: (await recordVisit(shelfId, { kind: target.kind, id: target.id })) ? "recorded" : "unchanged" });
    },
    rememberSurface: async (args) => {
      if (!isCurrent()) return stale();
      if (args === null || typeof args !== "object" || typeof args.surface !== "string" || args.surface.trim() === "") return badArgs();
      return Object.freeze({ status: (await rememberSurface(shelfId, args.surface, args.filterId ?? null, args.sort ?? null)) ? "recorded" : "unchanged" });
    },
    beginFieldEdit: (args) => {
      const session = mint();
      let closed = false;
      const field = args !== null && typeof args === "object" ? args : { noteId: "", libraryId: "", propertyId: "" };
      const run = (command: unknown, options: StartOptions): Promise<CommandResult> => start("notes.setLibraryFields", command, options).completion;
      return Object.freeze({
        submit: (input: unknown): Promise<CommandResult> => {
          if (closed) return run({}, { refusal: "closed" });
          const i = input !== null && typeof input === "object" ? (input as Record<string, unknown>) : {};
          const base = { noteId: field.noteId, libraryId: field.libraryId };
          if (i.remove === true) return run({ ...base, values: {}, remove: [field.propertyId] }, { historySession: session });
          if (!Object.prototype.hasOwnProperty.call(i, "value")) return run({}, { refusal: "bad_args" });
          const command: Record<string, unknown> = { ...base, values: { [field.propertyId]: i.value } };
          if (i.createOptions !== undefined) {
            if (!Array.isArray(i.createOptions)) return run({}, { refusal: "bad_args" });
            command.createOptions = { [field.propertyId]: i.createOptions };
          }
          return run(command, { historySession: session });
        },
        close: () => void (closed = true),
      });
    },
  };
}
