// A planned command: its label, its argument check (which also mints the operation's new ids,
// once, so that a plan made again names the same records), and its planning step over the shelf.
//
// Pure; callable from any thread.

import type { ShelfRead } from "../read";
import type { WritePlan } from "../types";

export interface PlannedCommand<T> {
  label: string;
  /** The checked, normalised arguments; undefined for bad arguments. */
  check: (args: unknown, mint: () => string) => T | undefined;
  plan: (read: ShelfRead, args: T) => WritePlan;
  /** Committed as an archive-status change (one refusal gives its own reason). */
  archive?: boolean;
}

/** Any planned command, its argument type forgotten. */
export type AnyPlanned = PlannedCommand<never> & { check: (args: unknown, mint: () => string) => unknown; plan: (read: ShelfRead, args: never) => WritePlan };

export function planned<T>(command: PlannedCommand<T>): AnyPlanned {
  return command as unknown as AnyPlanned;
}

export const EMPTY_PLAN: Readonly<WritePlan> = Object.freeze({ writes: [], refusals: [] });

export function rejected(reason: string): WritePlan {
  return { writes: [], refusals: [], rejected: reason };
}

export function noOp(reason: string): WritePlan {
  return { writes: [], refusals: [], noOpReason: reason };
}
