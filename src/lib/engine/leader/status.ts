// The shelf's sync status, as the leader tells it and every window shows it, and the leader's
// errors and ports.

import type { AnswerFault } from "../../../../shared/src/engine/device/syncState";

/**
 * A shelf's sync status. The local leader (a shelf kept on this device only) fills only `owed`,
 * `refused`, `offline` (always false), `retrying` and `held`.
 */
export interface LeaderStatus {
  /** Changes not yet done. */
  owed: number;
  /** Refused changes kept for the person to see. */
  refused: number;
  /** The page says it is offline. */
  offline: boolean;
  /** A failure is being backed off. */
  retrying: boolean;
  /** The last send was held (the session or the shelf is not accepted now). */
  held: boolean;
  /** The account's storage is full: edits wait, deletions go ahead. */
  storageFull?: { used: number | null; limit: number | null } | null;
  /** Uploads of the request out wait for the day's upload budget, until then (ms). */
  uploadsWaiting?: { until: number } | null;
  /** The last exchange that left nothing owed (ms). */
  syncedAt?: number | null;
  /** A read of the log runs. */
  catchingUp?: boolean;
  /** A request keeps being answered with no fate for some change: it shows as failed. */
  fault?: AnswerFault | null;
}

/** Thrown by a leader's work once its tab no longer holds the shelf's wire (or it stopped). */
export class WireLetGo extends Error {
  constructor() {
    super("this tab no longer holds the shelf's wire");
    this.name = "WireLetGo";
  }
}

/** What the registry gives a leader. */
export interface LeaderPorts {
  /** A socket ticket for this device id from the service. */
  ticket?: (device: string) => Promise<string>;
  /** The socket's address for a ticket. */
  socketUrl?: (ticket: string) => string;
  /** Brings the engine up to the disk (another writer wrote first). */
  fresh?: () => Promise<void>;
  /** Whether this tab still holds the shelf's wire. */
  holds?: () => boolean;
}

/** An app frame the service sends on the shelf's socket. */
export interface AppFrame {
  to: "shelf" | "person";
  body: unknown;
}

/** Whether a number is one to show (a finite number), else null. */
export function numberOrNull(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}
