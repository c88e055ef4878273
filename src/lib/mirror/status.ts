// What the Markdown Mirror page shows of one shelf: its local copy state, the state's status
// from the shelf's last mirror pass, the status line, and the confirmation of turning it off.
// Pure; the words are the system's own.

import { formatBytes } from "../ui/byteSize";

export type LocalCopyStatus = "off" | "starting" | "up-to-date" | "working" | "held" | "waiting" | "unavailable";

export interface LocalCopyState {
  readonly available: boolean;
  readonly on: boolean;
  /// The folder's full path, or null.
  readonly folder: string | null;
  readonly status: LocalCopyStatus;
  readonly held: number;
  readonly heldFiles: readonly string[];
  readonly tooLarge: number;
  readonly tooLargeFiles: readonly string[];
  readonly leftOut: number;
  readonly leftOutFolders: readonly string[];
  readonly problem: string | null;
  /// After turning off: what was only in the folder and stayed there.
  readonly kept: readonly string[];
  /// Set only where the system's own settings must allow the mirror (never here).
  readonly fix: "systemSettings" | null;
}

export const OFF_STATE: LocalCopyState = Object.freeze({
  available: false,
  on: false,
  folder: null,
  status: "off",
  held: 0,
  heldFiles: Object.freeze([]),
  tooLarge: 0,
  tooLargeFiles: Object.freeze([]),
  leftOut: 0,
  leftOutFolders: Object.freeze([]),
  problem: null,
  kept: Object.freeze([]),
  fix: null,
});

/// How one pass of a shelf's mirror loop ended.
export type MirrorPassOutcome =
  | { readonly result: "busy" }
  | { readonly result: "acted" }
  | { readonly result: "unavailable"; readonly reason?: string }
  | { readonly result: "refused"; readonly why?: string }
  | {
      readonly result: "idle";
      readonly held?: readonly { path: string; why?: string }[];
      readonly tooLarge?: readonly string[];
      readonly leftOut?: readonly string[];
      /// Records of the shelf the folder cannot hold (their folder chain never reaches the root).
      readonly unplaced?: readonly { kind: string; id: string; title: string }[];
      /// Counts of what a pass kept aside (unreadable or too large) without naming it.
      readonly keptUnreadable?: number;
      readonly keptTooLarge?: number;
    };

/// The state fields a pass decides.
export function passFields(pass: MirrorPassOutcome | undefined): Pick<
  LocalCopyState,
  "status" | "held" | "heldFiles" | "tooLarge" | "tooLargeFiles" | "leftOut" | "leftOutFolders" | "problem"
> {
  const none = { held: 0, heldFiles: [], tooLarge: 0, tooLargeFiles: [], leftOut: 0, leftOutFolders: [], problem: null };
  if (pass === undefined) return { ...none, status: "starting" };
  switch (pass.result) {
    case "busy":
    case "acted":
      return { ...none, status: "working" };
    case "refused":
      return { ...none, status: "waiting", problem: nonEmpty(pass.why) };
    case "unavailable":
      return { ...none, status: "unavailable", problem: nonEmpty(pass.reason) };
    case "idle": {
      const heldFiles = (pass.held ?? []).map((h) => h.path);
      const tooLargeFiles = pass.tooLarge ?? [];
      const leftOutFolders = pass.leftOut ?? [];
      const held = Math.max(heldFiles.length, pass.keptUnreadable ?? 0);
      const tooLarge = Math.max(tooLargeFiles.length, pass.keptTooLarge ?? 0);
      return {
        status: held > 0 || tooLarge > 0 ? "held" : "up-to-date",
        held,
        heldFiles,
        tooLarge,
        tooLargeFiles,
        leftOut: leftOutFolders.length,
        leftOutFolders,
        problem: null,
      };
    }
  }
}

function nonEmpty(text: string | undefined): string | null {
  return typeof text === "string" && text.trim() !== "" ? text : null;
}

/// At most three paths, then " and", the count of the rest and "more".
export function listPaths(paths: readonly string[], total: number = paths.length): string {
  const shown = paths.slice(0, 3);
  const rest = Math.max(total, paths.length) - shown.length;
  const head = shown.join(", ");
  return rest > 0 ? `${head} and ${rest} more` : head;
}

function leftOutSentence(state: LocalCopyState): string {
  const one = state.leftOut === 1;
  return `${one ? "One folder is" : `${state.leftOut} folders are`} not added, since a program made ${one ? "it" : "them"}: ${listPaths(state.leftOutFolders, state.leftOut)}.`;
}

/// The status line under a shelf's switch.
export function statusLine(state: LocalCopyState, erasing = false): string {
  switch (state.status) {
    case "off":
      if (state.problem) return state.problem;
      if (erasing) return "Erasing its folder.";
      if (state.kept.length > 0) return `Off. What was only in its folder was kept there, and no longer syncs: ${listPaths(state.kept)}.`;
      return "Off";
    case "starting":
      return "Starting.";
    case "up-to-date": {
      const base = `Up to date${state.folder ? `: ${state.folder}` : ""}`;
      return state.leftOut > 0 ? `${base}. ${leftOutSentence(state)}` : base;
    }
    case "working":
      return `Updating${state.folder ? `: ${state.folder}` : ""}`;
    case "held": {
      const parts: string[] = [];
      if (state.held > 0) {
        const count = state.held === 1 ? "One file has" : `${state.held} files have`;
        parts.push(`${count} changes the app cannot read: ${listPaths(state.heldFiles, state.held)}. Each stays as it is until it is fixed in the folder.`);
      }
      if (state.tooLarge > 0) {
        const one = state.tooLarge === 1;
        parts.push(`${one ? "One file is" : `${state.tooLarge} files are`} too large to add: ${listPaths(state.tooLargeFiles, state.tooLarge)}. ${one ? "It stays" : "They stay"} in the folder only.`);
      }
      if (state.leftOut > 0) parts.push(leftOutSentence(state));
      return parts.join(" ");
    }
    case "waiting":
      return `Waiting: ${state.problem ?? "it starts again shortly."}`;
    case "unavailable":
      return `Not available: ${state.problem ?? "the folder cannot be used."}`;
  }
}

/// What turning a shelf's mirror off would do to its folder (the shell's answer).
export interface ErasePlan {
  readonly files: number;
  readonly bytes: number;
  readonly hidden: readonly string[];
  readonly more_hidden: number;
  readonly only: number;
  readonly too_big: readonly { path: string; bytes: number }[];
}

export const EMPTY_PLAN: ErasePlan = Object.freeze({ files: 0, bytes: 0, hidden: Object.freeze([]), more_hidden: 0, only: 0, too_big: Object.freeze([]) });

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

/// An erase plan from outside data: anything out of shape reads as nothing.
export function parsePlan(value: unknown): ErasePlan {
  if (typeof value !== "object" || value === null) return EMPTY_PLAN;
  const v = value as Record<string, unknown>;
  const hidden = Array.isArray(v.hidden) ? v.hidden.filter((h): h is string => typeof h === "string") : [];
  const tooBig = Array.isArray(v.too_big)
    ? v.too_big.flatMap((t: unknown) => {
        const item = t as Record<string, unknown> | null;
        return item && typeof item.path === "string" ? [{ path: item.path, bytes: count(item.bytes) }] : [];
      })
    : [];
  return Object.freeze({ files: count(v.files), bytes: count(v.bytes), hidden, more_hidden: count(v.more_hidden), only: count(v.only), too_big: tooBig });
}

/// The name the Trash stands under here.
export const TRASH_NAME = "the Trash";

export interface EraseConfirmation {
  readonly title: string;
  readonly lines: readonly string[];
  readonly confirm: "Remove";
  /// The paths that will be deleted for good (passed on with the confirmation).
  readonly deleteForGood: readonly string[];
}

function lastPart(folder: string | null): string {
  if (!folder) return "";
  const parts = folder.split("/").filter((p) => p !== "");
  return parts[parts.length - 1] ?? "";
}

/// The confirmation of turning a shelf's mirror off, from its erase plan and its state.
export function eraseConfirmation(shelfName: string, plan: ErasePlan, state: Pick<LocalCopyState, "folder" | "heldFiles" | "tooLargeFiles">): EraseConfirmation {
  const lines = ["Your notes and files stay in Tessel Grove. The folder's copies are deleted."];
  // Hidden items are only in the folder too, even where the plan counts none of them as kept.
  if (plan.only > 0 || plan.hidden.length > 0) {
    const last = lastPart(state.folder);
    // A file both held by the loop and hidden from it is named once.
    const kept = [...new Set([...state.heldFiles, ...state.tooLargeFiles, ...plan.hidden])];
    const keptTotal = kept.length + plan.more_hidden;
    const where = last ? `, in a folder named ${last}` : ", for the shelf";
    lines.push(`What's only in the folder goes to ${TRASH_NAME}${where}${keptTotal > 0 ? `: ${listPaths(kept, keptTotal)}` : ""}.`);
  }
  const tooBig = plan.too_big;
  if (tooBig.length === 1) {
    const item = tooBig[0]!;
    lines.push(`One of them, ${item.path} (${formatBytes(item.bytes)}), is too big for ${TRASH_NAME} and will be deleted for good. Remove the folder anyway?`);
  } else if (tooBig.length > 1) {
    const listed = tooBig.map((t) => `${t.path} (${formatBytes(t.bytes)})`);
    lines.push(`Some of them are too big for ${TRASH_NAME} and will be deleted for good: ${listPaths(listed)}. Remove the folder anyway?`);
  }
  return Object.freeze({
    title: `Remove the folder for ${shelfName}?`,
    lines: Object.freeze(lines),
    confirm: "Remove",
    deleteForGood: Object.freeze(tooBig.map((t) => t.path)),
  });
}
