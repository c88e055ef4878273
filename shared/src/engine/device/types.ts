// The answers and options of the device engine's operations, shared by its files.
//
// Pure types and constants.

import type { JsonMap, Row, Touch } from "../model";
import type { Actor } from "../run";

export const CHANGES_TOLD_MAX = 50_000;
export const WORDS_RAM_MAX = 16_000_000;
/** The words budget falls back to this share of `WORDS_RAM_MAX` once passed. */
export const WORDS_RAM_KEEP = 12_000_000;

/** A row a change waits for or asks to wait for. */
export interface RowName {
  kind: string;
  id: string;
}

/** An app's write of one of its own stores. */
export type AppWrite = { store: string; key: string | number; value: unknown; del?: undefined } | { store: string; key: string | number; del: true };

export type Applied = {
  status: "applied";
  mid: string;
  touched: Touch[];
  partial?: Record<string, RowName[]>;
  annotations?: Record<string, unknown>;
  beyond?: string;
  held?: true;
};
export type Refused = { status: "refused"; mid: string; reason: string };
export type Unchanged = { status: "unchanged"; partial?: Record<string, RowName[]> };

/** What a gesture or a save did. */
export type Outcome = Applied | Refused | Unchanged;

export type GroupAnswer =
  | { status: "applied"; members: (Applied | Unchanged)[]; held?: true }
  | { status: "refused"; index: number; reason: string; mids: string[] }
  | { status: "unchanged"; members: (Applied | Unchanged)[] };

/** What an editor's draft is made from. */
export type Capture = { text: string; afterK: number } | { text: string; rev: number } | { text: string };

export interface MutateOptions {
  hold?: readonly RowName[];
  retire?: readonly number[];
  local?: JsonMap;
  app?: readonly AppWrite[];
}

export interface SaveOptions {
  sitting?: string | number;
  captured?: Capture;
  stamps?: JsonMap;
  lost?: { rev: number; hash: string };
  local?: JsonMap;
  args?: JsonMap;
  expect?: string;
  app?: readonly AppWrite[];
}

export type GroupMember =
  | { name: string; args: JsonMap; stamps?: JsonMap; local?: JsonMap; hold?: readonly RowName[]; door?: string | false; text?: undefined }
  | {
      text: { kind: string; id: string; field: string; words: string };
      args?: JsonMap;
      stamps?: JsonMap;
      local?: JsonMap;
      captured?: Capture;
      lost?: { rev: number; hash: string };
      expect?: string;
      door?: string | false;
      name?: undefined;
    };

export interface GroupOptions {
  atDoor?: boolean;
  retire?: readonly number[];
  dryRun?: boolean;
  app?: readonly AppWrite[];
}

/** A change tried over the view without being written. */
export type TryChange = { name: string; args: JsonMap; stamps?: JsonMap; text?: undefined } | { text: { kind: string; id: string; field: string; words?: string }; args?: JsonMap; stamps?: JsonMap; name?: undefined };

export type Tried =
  | { refused: string; before?: Row }
  | { touched: Touch[]; weight?: number; before?: Row; after: { row: Row | null; texts: Record<string, string> }[] };

export interface BootOptions {
  /** The app's reader of what lives outside the shelf. */
  facts?: unknown;
  /** The clock (ms since 1970). */
  now?: () => number;
  /** The source of record ids (the device id, atomic group ids). */
  newId?: () => string;
  actor?: Actor;
  /** Where a listener's exception goes: by default thrown again in a later microtask. */
  surface?: (error: unknown) => void;
}

/** A retirement asked of changes that are no longer there to retire: nothing was written. */
export class ChangesMoved extends Error {
  constructor(readonly ks: readonly number[]) {
    super("engine: changes " + ks.join(", ") + " moved before they could be retired");
    this.name = "ChangesMoved";
  }
}
