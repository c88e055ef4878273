// The sync status record of a shelf, worked out from its leader's status, its pending list in
// the shelf cache, the other shelves' statuses and the page's state. The last sync time of
// each shelf is kept in local storage ("tg:syncedAt:" and the shelf id) and only ever raised, so
// a reload still says when the shelf last synced.
//
// Pure over its inputs (the store given); the page's event loop.

import { isPersonShelf } from "../../../../shared/src/marks/marks";
import type { LeaderStatus } from "../../../lib/engine/leader/status";
import type { PendingRecord } from "../../../lib/shelfCache";
import type { KeyValueStore } from "../../../lib/ui/settings";
import type { SyncState, SyncStatus } from "./types";

export const SYNCED_AT_PREFIX = "tg:syncedAt:";

export interface StatusInputs {
  readonly shelfId: string;
  readonly leader: LeaderStatus | undefined;
  /// Whether another window leads the shelf's wire (its status is heard, not made here).
  readonly pending: readonly PendingRecord[];
  /// The statuses of every shelf the page hears of, this one among them.
  readonly others: ReadonlyMap<string, LeaderStatus>;
  readonly deviceOnly: boolean;
  readonly signedOut: boolean;
  readonly browserOffline: boolean;
  readonly notUploaded: number;
  readonly deviceFull: false | string;
  readonly store: KeyValueStore | undefined;
}

/// The stored last sync time of a shelf; null when never, or unreadable.
export function readSyncedAt(store: KeyValueStore | undefined, shelfId: string): number | null {
  try {
    const text = store?.getItem(SYNCED_AT_PREFIX + shelfId);
    if (text == null) return null;
    const at = Number(text);
    return Number.isFinite(at) && at > 0 ? at : null;
  } catch {
    return null;
  }
}

/// Raises the stored last sync time; an older or equal time changes nothing.
export function raiseSyncedAt(store: KeyValueStore | undefined, shelfId: string, at: number | null | undefined): number | null {
  const was = readSyncedAt(store, shelfId);
  if (typeof at !== "number" || !Number.isFinite(at) || at <= 0 || (was !== null && at <= was)) return was;
  try {
    store?.setItem(SYNCED_AT_PREFIX + shelfId, String(at));
  } catch {
    // Only the words of the last sync are lost.
  }
  return at;
}

/// The state of a shelf by the leader's status and its pending list: the first rule that applies.
export function stateOf(leader: LeaderStatus | undefined, pending: readonly PendingRecord[], browserOffline: boolean): SyncState {
  if (leader?.catchingUp === true) return "syncing";
  if (browserOffline || leader?.offline === true) return "offline";
  if (leader?.fault !== undefined && leader.fault !== null) return "failed";
  // A failure being backed off with no fault told is a service that could not be reached.
  if (leader?.retrying === true) return "offline";
  if (pending.some((p) => p.submitted === true && p.committedSeq === undefined)) return "syncing";
  if (pending.some((p) => p.committedSeq === undefined) || (leader?.owed ?? 0) > 0) return "pending";
  return "idle";
}

function faultWords(leader: LeaderStatus | undefined): string | null {
  const fault = leader?.fault as { message?: unknown; reason?: unknown } | null | undefined;
  if (fault === null || fault === undefined) return null;
  if (typeof fault.message === "string" && fault.message !== "") return fault.message;
  if (typeof fault.reason === "string" && fault.reason !== "") return fault.reason;
  return "The server's answers left some changes without an outcome.";
}

export function syncStatusOf(inputs: StatusInputs): SyncStatus {
  const { shelfId, leader, pending } = inputs;
  const state = stateOf(leader, pending, inputs.browserOffline);
  const own = raiseSyncedAt(inputs.store, shelfId, leader?.syncedAt);
  let lastSyncAt = own;
  const background: { shelfId: string; pendingCount: number; state: SyncState }[] = [];
  let personal: SyncStatus["personal"] = { pendingCount: 0, state: "idle", problem: null };
  for (const [other, status] of inputs.others) {
    if (other === shelfId) continue;
    // The person's own shelf holds their bookmarks and visits: told apart, never "another shelf".
    if (isPersonShelf(other)) {
      const personState = stateOf(status, [], false);
      personal = { pendingCount: status.owed, state: personState, problem: personState === "failed" ? faultWords(status) : null };
      continue;
    }
    const otherAt = raiseSyncedAt(inputs.store, other, status.syncedAt);
    if (own !== null && otherAt !== null && otherAt > (lastSyncAt ?? 0)) lastSyncAt = otherAt;
    const otherState = stateOf(status, [], false);
    if (status.owed > 0 || otherState === "failed" || otherState === "syncing") background.push({ shelfId: other, pendingCount: status.owed, state: otherState });
  }
  background.sort((a, b) => (a.shelfId < b.shelfId ? -1 : 1));
  const uncommitted = pending.filter((p) => p.committedSeq === undefined);
  return {
    state,
    problem: state === "failed" ? faultWords(leader) : null,
    lastSyncAt,
    pendingCount: uncommitted.length,
    pendingUp: inputs.deviceOnly ? 0 : uncommitted.filter((p) => p.submitted === true).length,
    lastUp: 0,
    lastDown: 0,
    personal,
    background,
    uploads: { waiting: 0, failed: 0 },
    signedOut: inputs.signedOut,
    moving: null,
    stoppedImports: [],
    storageFull: leader?.storageFull ?? null,
    deviceFull: inputs.deviceFull,
    uploadsWaiting: leader?.uploadsWaiting ?? null,
    deviceOnly: inputs.deviceOnly,
    browserOffline: inputs.browserOffline,
    notUploaded: inputs.notUploaded,
  };
}
